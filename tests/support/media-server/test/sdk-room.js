// What the SDK test files share: the fake media server started for the file, the SDK rooms and
// tracks its cases open (all closed before the SDK's native side is torn down), and the tone's
// measure.
import assert from 'node:assert/strict';
import { after, before } from 'node:test';
import { Room, RoomEvent, TrackKind, dispose } from '@livekit/rtc-node';
import { startServer, token, waitFor } from './harness.js';
import * as media from './media.js';
import { dominantFrequency, rms } from './media.js';

if (process.env.KESTRO_SDK_LOG) await import('./sdk-logs.js');

// node's test runner tells of an error that comes after the last case by its message alone, and
// of a process that then ends badly by 'test failed' (test/file-status.js says how it ended):
// the error and where it came from go to stderr too.
process.on('unhandledRejection', (error) => console.error('unhandled rejection:', error));
process.on('uncaughtExceptionMonitor', (error, origin) => console.error(`${origin}:`, error));
process.on('exit', (code) => code && console.error(`the process exits with status ${code}`));

export let server;
// What the cases open, all closed before the SDK's native side is torn down: a room still
// open, or a track or source still alive, would be torn down under the SDK's own threads.
export const rooms = [];
const published = [];
let roomCount = 0;

before(async () => {
  server = await startServer(['--echo', 'echo']);
});

after(async () => {
  await Promise.allSettled(rooms.map((r) => r.disconnect()));
  await Promise.allSettled(published.map((p) => p.close()));
  await server?.stop();
  await dispose();
});

export const publishTone = async (...args) => {
  const tone = await media.publishTone(...args);
  published.push(tone);
  return tone;
};
export const publishVideo = async (...args) => {
  const video = await media.publishVideo(...args);
  published.push(video);
  return video;
};

export const freshRoom = () => `room-${++roomCount}`;

export async function join(identity, roomName, options = {}) {
  const room = new Room();
  rooms.push(room);
  await room.connect(server.url, await token(identity, roomName), { autoSubscribe: true, dynacast: false, ...options });
  return room;
}

// The opening the tone cases share: alice and bob in a fresh room, alice's tone published and
// bob listening to it. `close` stops the listening (`heard`, also when a case replaced it) and
// the tone and leaves the room.
export async function toneFromAliceToBob() {
  const name = freshRoom();
  const alice = await join('alice', name);
  const bob = await join('bob', name);
  const arriving = nextTrack(bob, 'alice', TrackKind.KIND_AUDIO);
  const tone = await publishTone(alice);
  const call = { name, alice, bob, tone, heard: media.listen(await arriving) };
  call.close = async () => {
    call.heard.stop();
    await tone.stop();
    await alice.disconnect();
    await bob.disconnect();
  };
  return call;
}

// The next remote track of `kind` published by `identity`.
export function nextTrack(room, identity, kind) {
  return new Promise((resolve) => {
    const onSub = (track, _pub, participant) => {
      if (participant.identity === identity && track.kind === kind) {
        room.off(RoomEvent.TrackSubscribed, onSub);
        resolve(track);
      }
    };
    room.on(RoomEvent.TrackSubscribed, onSub);
  });
}

// Waits until the tone is coming through, lets the receiver's jitter buffer settle (it stretches
// and squeezes the first second of a stream), then measures windows of `ms` and returns the
// cleanest of three.
export async function hearTone(heard, { ms = 500, timeout = 15000 } = {}) {
  await waitFor(() => rms(heard.last(100)) > 0.1, { timeout, what: 'the tone to arrive' });
  await new Promise((r) => setTimeout(r, 1000));
  let best = null;
  for (let i = 0; i < 3 && !(best?.share > 0.95); i++) {
    await new Promise((r) => setTimeout(r, ms + 50));
    const window = heard.last(ms);
    const per10ms = [];
    for (let j = 0; j < window.length; j += 480) per10ms.push(rms(window.subarray(j, j + 480)).toFixed(2));
    const m = { ...dominantFrequency(window), level: rms(window), profile: per10ms.join(' ') };
    if (!best || m.share > best.share) best = m;
  }
  return best;
}

// A 0.5 amplitude sine has an RMS of 0.354; Opus keeps it within a dB or two.
export const assertTone = (m, hz = 440) => {
  assert.ok(Math.abs(m.hz - hz) <= 3, `heard ${m.hz} Hz, expected ${hz}`);
  assert.ok(m.share > 0.8, `only ${(m.share * 100).toFixed(0)}% of the power is the tone (10 ms levels ${m.profile})`);
  assert.ok(m.level > 0.28 && m.level < 0.43, `level ${m.level.toFixed(3)} is not that of the tone`);
};
