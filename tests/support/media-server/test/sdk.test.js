// The fake media server against LiveKit's own Node SDK: if these pass, the server speaks the
// protocol the real clients speak. Run inside tests/support/netns-run (see CMakeLists.txt).
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { ConnectionQuality, ConnectionState, Room, RoomEvent, TrackKind, dispose } from '@livekit/rtc-node';
import WebSocket from 'ws';
import { startServer, token, waitFor } from './harness.js';
import * as media from './media.js';
import { dominantFrequency, listen, muteLocalTrack, rms, watch } from './media.js';

if (process.env.KESTRO_SDK_LOG) await import('./sdk-logs.js');

// node's test runner tells of an error that comes after the last case by its message alone, and
// of a process that then ends badly by 'test failed' (test/file-status.js says how it ended):
// the error and where it came from go to stderr too.
process.on('unhandledRejection', (error) => console.error('unhandled rejection:', error));
process.on('uncaughtExceptionMonitor', (error, origin) => console.error(`${origin}:`, error));
process.on('exit', (code) => code && console.error(`the process exits with status ${code}`));

let server;
// What the cases open, all closed before the SDK's native side is torn down: a room still
// open, or a track or source still alive, would be torn down under the SDK's own threads.
const rooms = [];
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

const publishTone = async (...args) => {
  const tone = await media.publishTone(...args);
  published.push(tone);
  return tone;
};
const publishVideo = async (...args) => {
  const video = await media.publishVideo(...args);
  published.push(video);
  return video;
};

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

// Waits until the tone is coming through, lets the receiver's jitter buffer settle (it stretches
// and squeezes the first second of a stream), then measures windows of `ms` and returns the
// cleanest of three.
async function hearTone(heard, { ms = 500, timeout = 15000 } = {}) {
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
const assertTone = (m, hz = 440) => {
  assert.ok(Math.abs(m.hz - hz) <= 3, `heard ${m.hz} Hz, expected ${hz}`);
  assert.ok(m.share > 0.8, `only ${(m.share * 100).toFixed(0)}% of the power is the tone (10 ms levels ${m.profile})`);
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

  // A simulcast publisher is forwarded from its full layer.
  for (const c of [
    { width: 640, height: 360, simulcast: false },
    { width: 1280, height: 720, simulcast: true },
  ]) {
    test(`a ${c.width}x${c.height} video track (simulcast ${c.simulcast}) arrives as decoded frames of that size`, async () => {
      const name = freshRoom();
      const alice = await join('alice', name);
      const bob = await join('bob', name);
      const arriving = nextTrack(bob, 'alice', TrackKind.KIND_VIDEO);
      const video = await publishVideo(alice, c);
      const seen = watch(await arriving);
      try {
        await waitFor(() => seen.sizes.length >= 10, { what: 'ten decoded frames' });
        const last = seen.sizes.slice(-5);
        assert.deepEqual(last, Array(5).fill([c.width, c.height]), `frame sizes ${JSON.stringify(last)}`);
      } finally {
        seen.stop();
        await video.stop();
        await alice.disconnect();
        await bob.disconnect();
      }
    });
  }

  test('mute, speaking, connection quality and leaving reach the other participant', async () => {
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
      const poor = new Promise((resolve) =>
        bob.on(RoomEvent.ConnectionQualityChanged, (quality, participant) => {
          if (participant.identity === 'alice' && quality === ConnectionQuality.QUALITY_POOR) resolve();
        }),
      );
      await server.control(`/quality?identity=alice&room=${name}&value=poor`);
      await poor;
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

describe('subscriptions', () => {
  test('unsubscribing stops the track and subscribing again brings the tone back', async () => {
    const name = freshRoom();
    const alice = await join('alice', name);
    const bob = await join('bob', name);
    let arriving = nextTrack(bob, 'alice', TrackKind.KIND_AUDIO);
    const tone = await publishTone(alice);
    let heard = listen(await arriving);
    try {
      assertTone(await hearTone(heard));
      const publication = [...bob.remoteParticipants.get('alice').trackPublications.values()][0];
      const unsubscribed = new Promise((resolve) => bob.once(RoomEvent.TrackUnsubscribed, resolve));
      publication.setSubscribed(false);
      await unsubscribed;
      await waitFor(
        async () => {
          const state = await server.control('/state', 'GET');
          const b = state.rooms.find((r) => r.name === name).participants.find((p) => p.identity === 'bob');
          return !b.subscriptions.includes(publication.sid);
        },
        { what: 'the server to drop the subscription' },
      );
      heard.stop();
      arriving = nextTrack(bob, 'alice', TrackKind.KIND_AUDIO);
      publication.setSubscribed(true);
      heard = listen(await arriving);
      assertTone(await hearTone(heard));
    } finally {
      heard.stop();
      await tone.stop();
      await alice.disconnect();
      await bob.disconnect();
    }
  });
});

describe('unpublishing', () => {
  test('an unpublished track leaves the other participant and the server', async () => {
    const name = freshRoom();
    const alice = await join('alice', name);
    const bob = await join('bob', name);
    const arriving = nextTrack(bob, 'alice', TrackKind.KIND_AUDIO);
    const tone = await publishTone(alice);
    await arriving;
    try {
      const unpublished = new Promise((resolve) =>
        bob.on(RoomEvent.TrackUnpublished, (pub, participant) => participant.identity === 'alice' && resolve(pub)),
      );
      await tone.stop();
      await alice.localParticipant.unpublishTrack(tone.publication.sid);
      assert.equal((await unpublished).sid, tone.publication.sid);
      const state = await server.control('/state', 'GET');
      const a = state.rooms.find((r) => r.name === name).participants.find((p) => p.identity === 'alice');
      assert.deepEqual(a.tracks, []);
    } finally {
      await tone.stop();
      await alice.disconnect();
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

  test('dropped peer connections: the resume is refused, the client joins again and the tone returns', async () => {
    const name = freshRoom();
    const alice = await join('alice', name);
    const bob = await join('bob', name);
    let arriving = nextTrack(bob, 'alice', TrackKind.KIND_AUDIO);
    const tone = await publishTone(alice);
    let heard = listen(await arriving);
    try {
      assertTone(await hearTone(heard));
      const serverSid = async () => {
        const state = await server.control('/state', 'GET');
        return state.rooms.find((r) => r.name === name).participants.filter((p) => p.identity === 'alice');
      };
      const [before] = await serverSid();
      const reconnected = new Promise((resolve) => alice.once(RoomEvent.Reconnected, resolve));
      arriving = nextTrack(bob, 'alice', TrackKind.KIND_AUDIO);
      const { dropped } = await server.control(`/drop-peers?identity=alice&room=${name}`);
      assert.equal(dropped, 1);
      // The client notices only when ICE consent runs out, which takes libwebrtc some 15 s.
      await reconnected;
      heard.stop();
      heard = listen(await arriving);
      assertTone(await hearTone(heard));
      const after = await serverSid();
      assert.equal(after.length, 1, 'the old session is gone');
      assert.notEqual(after[0].sid, before.sid, 'a new session, not a resume');
      assert.equal(after[0].tracks.length, 1);
    } finally {
      heard.stop();
      await tone.stop();
      await alice.disconnect();
      await bob.disconnect();
    }
  });

  test('unanswered ICE checks: both clients resume with an ICE restart, keep their sessions and hear the tone', async () => {
    const name = freshRoom();
    const alice = await join('alice', name);
    const bob = await join('bob', name);
    const arriving = nextTrack(bob, 'alice', TrackKind.KIND_AUDIO);
    const tone = await publishTone(alice);
    const heard = listen(await arriving);
    try {
      assertTone(await hearTone(heard));
      const sids = async () => {
        const state = await server.control('/state', 'GET');
        return state.rooms.find((r) => r.name === name).participants.map((p) => `${p.identity} ${p.sid}`).sort();
      };
      const before = await sids();
      const resumed = [alice, bob].map((r) => new Promise((resolve) => r.once(RoomEvent.Reconnected, resolve)));
      assert.equal((await server.control(`/break-ice?room=${name}`)).broken, 2);
      // Both notice when ICE consent runs out, some 15 s later.
      await Promise.all(resumed);
      assert.deepEqual(await sids(), before, 'the same sessions, resumed');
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
      rooms.push(room);
      await assert.rejects(room.connect(server.url, good, { autoSubscribe: true, dynacast: false }));
    } finally {
      await server.control('/refuse-tokens?on=0');
    }
    assert.equal((await refusedUpgrade(await token('alice', name))).status, 101);
  });
});
