// The fake media server against LiveKit's own Node SDK: if these pass, the server speaks the
// protocol the real clients speak. Run inside tests/support/netns-run (see CMakeLists.txt).
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { ConnectionState, Room, RoomEvent, TrackKind, dispose } from '@livekit/rtc-node';
import WebSocket from 'ws';
import { startServer, token, waitFor } from './harness.js';
import { dominantFrequency, listen, muteLocalTrack, publishTone, publishVideo, rms, watch } from './media.js';

let server;
const rooms = [];
let roomCount = 0;

before(async () => {
  server = await startServer(['--echo', 'echo']);
});

after(async () => {
  await Promise.allSettled(rooms.map((r) => r.disconnect()));
  await server?.stop();
  await dispose();
});

const freshRoom = () => `room-${++roomCount}`;

async function join(identity, roomName, options = {}) {
  const room = new Room();
  rooms.push(room);
  await room.connect(server.url, await token(identity, roomName), { autoSubscribe: true, dynacast: false, ...options });
  return room;
}

// The next remote track of `kind` published by `identity`.
function nextTrack(room, identity, kind) {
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

// Waits until the listener has heard `ms` of sound above the noise floor, then measures it.
async function hearTone(heard, { ms = 500, timeout = 15000 } = {}) {
  await waitFor(() => rms(heard.last(ms)) > 0.05 && heard.last(ms).length >= (48000 * ms) / 1000, {
    timeout,
    what: 'the tone to arrive',
  });
  // A little more, so that the window holds only steady tone.
  await new Promise((r) => setTimeout(r, 300));
  const window = heard.last(ms);
  return { ...dominantFrequency(window), level: rms(window) };
}

// A 0.5 amplitude sine has an RMS of 0.354; Opus keeps it within a dB or two.
const assertTone = (m, hz = 440) => {
  assert.ok(Math.abs(m.hz - hz) <= 3, `heard ${m.hz} Hz, expected ${hz}`);
  assert.ok(m.share > 0.8, `only ${(m.share * 100).toFixed(0)}% of the power is the tone`);
  assert.ok(m.level > 0.28 && m.level < 0.43, `level ${m.level.toFixed(3)} is not that of the tone`);
};

describe('two SDK participants', () => {
  test('a 440 Hz tone published by one arrives at 440 Hz and at its level at the other', async () => {
    const name = freshRoom();
    const alice = await join('alice', name);
    const bob = await join('bob', name);
    assert.deepEqual([...bob.remoteParticipants.keys()].filter((i) => i !== 'echo'), ['alice']);
    const arriving = nextTrack(bob, 'alice', TrackKind.KIND_AUDIO);
    const tone = await publishTone(alice);
    const heard = listen(await arriving);
    try {
      assertTone(await hearTone(heard));
      const state = await server.control('/state', 'GET');
      const room = state.rooms.find((r) => r.name === name);
      const a = room.participants.find((p) => p.identity === 'alice');
      assert.equal(a.tracks.length, 1);
      assert.equal(a.tracks[0].kind, 'audio');
    } finally {
      heard.stop();
      await tone.stop();
      await alice.disconnect();
      await bob.disconnect();
    }
  });

  test('a video track arrives as decoded frames of the sent size', async () => {
    const name = freshRoom();
    const alice = await join('alice', name);
    const bob = await join('bob', name);
    const arriving = nextTrack(bob, 'alice', TrackKind.KIND_VIDEO);
    const video = await publishVideo(alice, { width: 640, height: 360 });
    const seen = watch(await arriving);
    try {
      await waitFor(() => seen.sizes.length >= 10, { what: 'ten decoded frames' });
      const last = seen.sizes.slice(-5);
      assert.deepEqual(last, Array(5).fill([640, 360]), `frame sizes ${JSON.stringify(last)}`);
    } finally {
      seen.stop();
      await video.stop();
      await alice.disconnect();
      await bob.disconnect();
    }
  });

  test('mute, speaking and leaving reach the other participant', async () => {
    const name = freshRoom();
    const alice = await join('alice', name);
    const bob = await join('bob', name);
    const arriving = nextTrack(bob, 'alice', TrackKind.KIND_AUDIO);
    const speaking = new Promise((resolve) =>
      bob.on(RoomEvent.ActiveSpeakersChanged, (speakers) => {
        if (speakers.some((s) => s.identity === 'alice')) resolve();
      }),
    );
    const tone = await publishTone(alice);
    await arriving;
    try {
      await speaking;
      const muted = new Promise((resolve) =>
        bob.on(RoomEvent.TrackMuted, (pub, participant) => participant.identity === 'alice' && resolve(pub)),
      );
      muteLocalTrack(tone.track, true);
      assert.equal((await muted).muted, true);
      const gone = new Promise((resolve) =>
        bob.on(RoomEvent.ParticipantDisconnected, (p) => p.identity === 'alice' && resolve()),
      );
      await tone.stop();
      await alice.disconnect();
      await gone;
      assert.ok(!bob.remoteParticipants.has('alice'));
    } finally {
      await tone.stop();
      await bob.disconnect();
    }
  });
});

describe('the echo participant', () => {
  test('plays back the tone a participant publishes', async () => {
    const name = freshRoom();
    const alice = await join('alice', name);
    assert.ok(alice.remoteParticipants.has('echo'), 'the echo participant is in the room');
    const arriving = nextTrack(alice, 'echo', TrackKind.KIND_AUDIO);
    const tone = await publishTone(alice, { hz: 660 });
    const heard = listen(await arriving);
    try {
      assertTone(await hearTone(heard), 660);
    } finally {
      heard.stop();
      await tone.stop();
      await alice.disconnect();
    }
  });
});

describe('faults', () => {
  test('a dropped WebSocket resumes and the tone keeps flowing', async () => {
    const name = freshRoom();
    const alice = await join('alice', name);
    const bob = await join('bob', name);
    const arriving = nextTrack(bob, 'alice', TrackKind.KIND_AUDIO);
    const tone = await publishTone(alice);
    const heard = listen(await arriving);
    try {
      assertTone(await hearTone(heard));
      const states = [];
      alice.on(RoomEvent.ConnectionStateChanged, (s) => states.push(s));
      const sidBefore = alice.localParticipant.sid;
      const { dropped } = await server.control(`/drop-signal?identity=alice&room=${name}`);
      assert.equal(dropped, 1);
      await waitFor(() => states.includes(ConnectionState.CONN_RECONNECTING), { what: 'alice to notice' });
      await waitFor(() => alice.connectionState === ConnectionState.CONN_CONNECTED, {
        timeout: 20000,
        what: 'alice to resume',
      });
      // A resume keeps the session: same participant, same track, nobody rejoined.
      assert.equal(alice.localParticipant.sid, sidBefore);
      const state = await server.control('/state', 'GET');
      const a = state.rooms.find((r) => r.name === name).participants.find((p) => p.identity === 'alice');
      assert.equal(a.signal_connected, true);
      assert.equal(a.tracks.length, 1);
      heard.chunks.length = 0;
      assertTone(await hearTone(heard));
    } finally {
      heard.stop();
      await tone.stop();
      await alice.disconnect();
      await bob.disconnect();
    }
  });

  test('refused tokens: the WebSocket is refused with 401 and the SDK cannot connect', async () => {
    const name = freshRoom();
    const refusedUpgrade = (jwt) =>
      new Promise((resolve) => {
        const ws = new WebSocket(`${server.url}/rtc?access_token=${jwt}&protocol=16`);
        ws.on('unexpected-response', (_req, res) => {
          let body = '';
          res.on('data', (d) => (body += d));
          res.on('end', () => resolve({ status: res.statusCode, body }));
        });
        ws.on('open', () => {
          ws.close();
          resolve({ status: 101 });
        });
        ws.on('error', () => {});
      });
    const forged = (await token('mallory', name)).replace(/.{4}$/, 'AAAA');
    const bad = await refusedUpgrade(forged);
    assert.equal(bad.status, 401);
    assert.match(bad.body, /invalid token/);

    await server.control('/refuse-tokens?on=1');
    try {
      const good = await token('alice', name);
      assert.equal((await refusedUpgrade(good)).status, 401);
      const room = new Room();
      await assert.rejects(room.connect(server.url, good, { autoSubscribe: true, dynacast: false }));
    } finally {
      await server.control('/refuse-tokens?on=0');
    }
    assert.equal((await refusedUpgrade(await token('alice', name))).status, 101);
  });
});
