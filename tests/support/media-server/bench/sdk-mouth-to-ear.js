// Mouth-to-ear delay between two LiveKit Node SDK participants through the fake media server: the
// figure Kestro's own client is compared with. One participant publishes silence with a click
// every 500 ms; the other finds each click in the audio its remote track delivers. The delay of a
// click is the time from handing its frame to the audio source to receiving the frame holding it,
// corrected by the click's place in each frame.
//
//   tests/support/netns-run node tests/support/media-server/bench/sdk-mouth-to-ear.js [CLICKS]
//
// Prints one JSON line: {"clicks":N,"found":N,"median_ms":…,"p90_ms":…,"min_ms":…,"max_ms":…}.
import { AudioFrame, AudioSource, AudioStream, LocalAudioTrack, Room, RoomEvent, TrackPublishOptions, TrackSource, dispose } from '@livekit/rtc-node';
import { startServer, token } from '../test/harness.js';

const RATE = 48000;
const FRAME = RATE / 100; // 10 ms
const CLICKS = Number(process.argv[2] ?? 40);
const EVERY = 50; // frames between clicks
const CLICK_AT = 240; // sample of the click within its frame

const server = await startServer(['--quiet']);
const sender = new Room();
const receiver = new Room();
try {
  await sender.connect(server.url, await token('mouth', 'bench'), { autoSubscribe: true, dynacast: false });
  await receiver.connect(server.url, await token('ear', 'bench'), { autoSubscribe: true, dynacast: false });
  const arriving = new Promise((resolve) => receiver.once(RoomEvent.TrackSubscribed, resolve));

  // A short source queue, so that a frame is handed over about when it is sent.
  const source = new AudioSource(RATE, 1, 20);
  const options = new TrackPublishOptions();
  options.source = TrackSource.SOURCE_MICROPHONE;
  await sender.localParticipant.publishTrack(LocalAudioTrack.createAudioTrack('mouth', source), options);

  const sent = []; // time (ms) at which each click's sample was handed over
  const heard = []; // time (ms) at which each click's sample arrived
  let running = true;
  const mouth = (async () => {
    // A second of silence first, so that the connection and the receiver settle.
    for (let n = 0; running; n++) {
      const frame = AudioFrame.create(RATE, 1, FRAME);
      const click = n >= 100 && (n - 100) % EVERY === 0 && sent.length < CLICKS;
      if (click) for (let i = CLICK_AT; i < CLICK_AT + 48; i++) frame.data[i] = i % 2 ? 30000 : -30000;
      const before = performance.now();
      await source.captureFrame(frame);
      if (click) sent.push(before + (CLICK_AT / RATE) * 1000);
    }
  })();

  const stream = new AudioStream(await arriving, { sampleRate: RATE, numChannels: 1 });
  const reader = stream.getReader();
  let quietUntil = 0;
  const deadline = performance.now() + 5000 + (CLICKS * EVERY * 10) + 5000;
  while (heard.length < CLICKS && performance.now() < deadline) {
    const { done, value } = await reader.read();
    if (done) break;
    const now = performance.now();
    if (now < quietUntil) continue;
    const i = value.data.findIndex((v) => Math.abs(v) > 8000);
    if (i < 0) continue;
    // The frame is complete on arrival: its sample i played (value.samplesPerChannel - i) earlier.
    heard.push(now - ((value.samplesPerChannel - i) / RATE) * 1000);
    quietUntil = now + 250;
  }
  running = false;
  await mouth.catch(() => {});
  // A source freed with audio still queued can corrupt the heap (see publishTone in
  // test/media.js); dispose() frees this one.
  source.clearQueue();
  await reader.cancel().catch(() => {});

  // Pair each heard click with the latest click sent before it.
  const delays = heard
    .map((t) => {
      const s = sent.filter((x) => x <= t).at(-1);
      return s === undefined ? null : t - s;
    })
    .filter((d) => d !== null && d < 1000)
    .sort((a, b) => a - b);
  const at = (q) => delays[Math.min(delays.length - 1, Math.floor(q * delays.length))];
  const round = (x) => (x === undefined ? null : Math.round(x * 10) / 10);
  console.log(
    JSON.stringify({
      clicks: sent.length,
      found: delays.length,
      median_ms: round(at(0.5)),
      p90_ms: round(at(0.9)),
      min_ms: round(delays[0]),
      max_ms: round(delays.at(-1)),
    }),
  );
} finally {
  await sender.disconnect().catch(() => {});
  await receiver.disconnect().catch(() => {});
  await server.stop();
  await dispose();
}
