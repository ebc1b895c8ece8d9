// The same mouth-to-ear path between two @livekit/rtc-node participants, for comparison: A
// publishes a click every 500 ms, B listens; prints {"median_ms","p90_ms","clicks"} as JSON.
//
//   node sdk_pair.mjs <media-server folder> <url> <token A> <token B> [clicks]
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [folder, url, tokenA, tokenB, clicksArg] = process.argv.slice(2);
const sdk = await import(pathToFileURL(join(folder, 'node_modules/@livekit/rtc-node/dist/index.js')).href);
const { AudioFrame, AudioSource, AudioStream, LocalAudioTrack, Room, RoomEvent, TrackKind,
        TrackPublishOptions, TrackSource, dispose } = sdk;
const RATE = 48000;
const clicks = Number(clicksArg ?? 20);

const a = new Room();
const b = new Room();
const heard = new Promise((resolve) =>
  b.on(RoomEvent.TrackSubscribed, (track) => {
    if (track.kind === TrackKind.KIND_AUDIO) resolve(track);
  }));
await b.connect(url, tokenB, { autoSubscribe: true, dynacast: false });
await a.connect(url, tokenA, { autoSubscribe: true, dynacast: false });

// The smallest queue the source takes, so that it adds as little as ours (no queue).
const source = new AudioSource(RATE, 1, 10);
const track = LocalAudioTrack.createAudioTrack('microphone', source);
const options = new TrackPublishOptions();
options.source = TrackSource.SOURCE_MICROPHONE;
await a.localParticipant.publishTrack(track, options);

const sent = [];
let running = true;
const sender = (async () => {
  let n = 0;
  const start = performance.now();
  while (running) {
    const frame = AudioFrame.create(RATE, 1, RATE / 100);
    const click = n % 50 === 0;
    if (click) {
      for (let i = 0; i < frame.samplesPerChannel; i++)
        frame.data[i] = Math.round(0.8 * 32767 * Math.sin((2 * Math.PI * 1000 * i) / RATE));
      sent.push(performance.now());
    }
    await source.captureFrame(frame);
    n++;
    const next = start + n * 10;
    const wait = next - performance.now();
    if (wait > 0) await new Promise((r) => setTimeout(r, wait));
  }
})();

const remote = await heard;
const reader = new AudioStream(remote, { sampleRate: RATE, numChannels: 1 }).getReader();
const latencies = [];
let last = -1e9;
while (latencies.length < clicks + 2) {
  const { done, value } = await reader.read();
  if (done) break;
  let peak = 0;
  for (const v of value.data) peak = Math.max(peak, Math.abs(v) / 32768);
  const now = performance.now();
  if (peak > 0.2 && now - last > 250) {
    last = now;
    const at = sent.filter((t) => t <= now).pop();
    if (at !== undefined) latencies.push(now - at);
  }
}
running = false;
await sender;
const kept = latencies.slice(2).sort((x, y) => x - y);
const pick = (q) => kept[Math.min(kept.length - 1, Math.floor(q * kept.length))];
console.log('@@ ' + JSON.stringify({ median_ms: pick(0.5), p90_ms: pick(0.9), clicks: kept.length }));
await a.disconnect();
await b.disconnect();
await dispose();
process.exit(0);
