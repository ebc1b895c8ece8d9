// The fake media server against LiveKit's own Node SDK: if these pass, the server speaks the
// protocol the real clients speak. Run inside tests/support/netns-run (see CMakeLists.txt); the
// rejoin after dropped peer connections is in sdk-rejoin.test.js.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { ConnectionQuality, ConnectionState, Room, RoomEvent, TrackKind } from '@livekit/rtc-node';
import WebSocket from 'ws';
import { token, waitFor } from './harness.js';
import { listen, muteLocalTrack, rms, watch } from './media.js';
import {
  assertTone,
  freshRoom,
  hearTone,
  join,
  nextTrack,
  publishTone,
  publishVideo,
  rooms,
  server,
  toneFromAliceToBob,
} from './sdk-room.js';

describe('two SDK participants', () => {
  test('a 440 Hz tone published by one arrives at 440 Hz and at its level at the other', async () => {
    const call = await toneFromAliceToBob();
    try {
      assert.deepEqual([...call.bob.remoteParticipants.keys()].filter((i) => i !== 'echo'), ['alice']);
      assertTone(await hearTone(call.heard));
      const state = await server.control('/state', 'GET');
      const room = state.rooms.find((r) => r.name === call.name);
      const a = room.participants.find((p) => p.identity === 'alice');
      assert.equal(a.tracks.length, 1);
      assert.equal(a.tracks[0].kind, 'audio');
    } finally {
      await call.close();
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
    const call = await toneFromAliceToBob();
    const { name, bob } = call;
    try {
      assertTone(await hearTone(call.heard));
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
      call.heard.stop();
      const arriving = nextTrack(bob, 'alice', TrackKind.KIND_AUDIO);
      publication.setSubscribed(true);
      call.heard = listen(await arriving);
      assertTone(await hearTone(call.heard));
    } finally {
      await call.close();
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
    const call = await toneFromAliceToBob();
    const { name, alice, heard } = call;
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
      await call.close();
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
      // One client at a time: when both of one process's clients lost ICE in the same second,
      // rtc-node 1.1 was seen to join again with one of them instead of resuming, and a run crashed
      // in its native code at that moment.
      for (const [identity, room] of [['alice', alice], ['bob', bob]]) {
        const resumed = new Promise((resolve) => room.once(RoomEvent.Reconnected, resolve));
        assert.equal((await server.control(`/break-ice?room=${name}&identity=${identity}`)).broken, 1);
        // It notices when ICE consent runs out, some 15 s later.
        await resumed;
      }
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
