// Sound and picture for the tests: a tone published through an SDK participant, the audio a
// remote track delivers, and what that audio measures.
import {
  AudioFrame,
  AudioSource,
  AudioStream,
  LocalAudioTrack,
  LocalVideoTrack,
  TrackPublishOptions,
  TrackSource,
  VideoBufferType,
  VideoFrame,
  VideoSource,
  VideoStream,
} from '@livekit/rtc-node';

import { createRequire } from 'node:module';
import { LocalTrackMuteRequest } from '@livekit/rtc-ffi-bindings';

export const RATE = 48000;

// rtc-node 1.1 offers no mute on a local track; the FFI underneath it does. Its client is a
// process-wide singleton, so this one is the SDK's own.
const { FfiClient } = createRequire(import.meta.url)('../node_modules/@livekit/rtc-node/dist/ffi_client.cjs');
export function muteLocalTrack(track, mute) {
  FfiClient.instance.request({
    message: { case: 'localTrackMute', value: new LocalTrackMuteRequest({ trackHandle: track.ffi_handle.handle, mute }) },
  });
}

// Publishes a sine tone of `hz` at `amplitude` (of full scale) until stop() is called.
export async function publishTone(room, { hz = 440, amplitude = 0.5, name = 'tone' } = {}) {
  const source = new AudioSource(RATE, 1);
  const track = LocalAudioTrack.createAudioTrack(name, source);
  const options = new TrackPublishOptions();
  options.source = TrackSource.SOURCE_MICROPHONE;
  const publication = await room.localParticipant.publishTrack(track, options);
  let running = true;
  let phase = 0;
  const loop = (async () => {
    while (running) {
      const frame = AudioFrame.create(RATE, 1, RATE / 100);
      for (let i = 0; i < frame.samplesPerChannel; i++) {
        frame.data[i] = Math.round(amplitude * 32767 * Math.sin((2 * Math.PI * hz * phase++) / RATE));
      }
      await source.captureFrame(frame);
    }
  })();
  // rtc-node 1.1 frees a source's queue before stopping the task that plays it out every 10 ms:
  // a source freed with audio still queued can have that task write into freed memory, which
  // corrupts the heap (a malloc abort or std::bad_alloc later, anywhere). Stopping empties the
  // queue, so the source holds nothing however it is freed; no capture is in flight by then,
  // the loop having awaited its last one.
  const stop = async () => {
    running = false;
    await loop.catch(() => {});
    if (!source.closed) source.clearQueue();
  };
  let closed = null;
  return {
    publication,
    track,
    stop,
    // Stops, and frees the track and its source in the SDK's native side.
    close: () => (closed ??= stop().then(() => track.close())),
  };
}

// Reads a remote audio track into a growing list of mono samples.
export function listen(track) {
  const stream = new AudioStream(track, { sampleRate: RATE, numChannels: 1 });
  const reader = stream.getReader();
  const heard = { chunks: [], frames: 0, closed: false };
  (async () => {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      heard.chunks.push(Int16Array.from(value.data));
      heard.frames++;
    }
  })()
    .catch(() => {})
    .finally(() => (heard.closed = true));
  heard.stop = () => reader.cancel().catch(() => {});
  // The last `ms` of what arrived, as floats in [-1, 1].
  heard.last = (ms) => {
    const want = (RATE * ms) / 1000;
    const out = new Float64Array(want);
    let n = 0;
    for (let i = heard.chunks.length - 1; i >= 0 && n < want; i--) {
      const c = heard.chunks[i];
      for (let j = c.length - 1; j >= 0 && n < want; j--) out[want - 1 - n++] = c[j] / 32768;
    }
    return out.subarray(want - n);
  };
  return heard;
}

export function rms(samples) {
  let s = 0;
  for (const v of samples) s += v * v;
  return Math.sqrt(s / Math.max(1, samples.length));
}

// Power at one frequency (Goertzel), normalised so a full sine of amplitude A gives A²/2.
function powerAt(samples, hz) {
  const w = (2 * Math.PI * hz) / RATE;
  const c = 2 * Math.cos(w);
  let s1 = 0;
  let s2 = 0;
  for (const x of samples) {
    const s0 = x + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const p = s1 * s1 + s2 * s2 - c * s1 * s2;
  return (2 * p) / (samples.length * samples.length);
}

// The strongest frequency between lo and hi Hz (1 Hz steps), and the share of the signal's
// power it holds.
export function dominantFrequency(samples, lo = 100, hi = 2000) {
  let best = { hz: 0, power: 0 };
  for (let hz = lo; hz <= hi; hz++) {
    const p = powerAt(samples, hz);
    if (p > best.power) best = { hz, power: p };
  }
  const total = rms(samples) ** 2;
  return { hz: best.hz, share: total > 0 ? best.power / total : 0 };
}

// Publishes a video track of solid frames of the given size until stop().
export async function publishVideo(room, { width = 640, height = 360, fps = 15, simulcast = false } = {}) {
  const source = new VideoSource(width, height);
  const track = LocalVideoTrack.createVideoTrack('camera', source);
  const options = new TrackPublishOptions();
  options.source = TrackSource.SOURCE_CAMERA;
  options.simulcast = simulcast;
  const publication = await room.localParticipant.publishTrack(track, options);
  const data = new Uint8Array(width * height * 4);
  let running = true;
  let n = 0;
  const timer = setInterval(() => {
    if (!running) return;
    // A moving bar, so the encoder has something to send.
    for (let y = 0; y < height; y++) {
      for (let x = 0; x < width; x++) {
        const i = (y * width + x) * 4;
        const on = ((x + n * 8) % width) < width / 4;
        data[i] = on ? 250 : 20;
        data[i + 1] = 128;
        data[i + 2] = on ? 20 : 250;
        data[i + 3] = 255;
      }
    }
    n++;
    source.captureFrame(new VideoFrame(data, width, height, VideoBufferType.RGBA));
  }, 1000 / fps);
  const stop = async () => {
    running = false;
    clearInterval(timer);
  };
  let closed = null;
  return {
    publication,
    stop,
    close: () => (closed ??= stop().then(() => track.close())),
  };
}

// Collects the sizes of decoded frames of a remote video track.
export function watch(track) {
  const reader = new VideoStream(track).getReader();
  const seen = { sizes: [] };
  (async () => {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      seen.sizes.push([value.frame.width, value.frame.height]);
    }
  })().catch(() => {});
  seen.stop = () => reader.cancel().catch(() => {});
  return seen;
}
