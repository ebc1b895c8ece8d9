// The fake media server against LiveKit's own Node SDK: a client whose peer connections drop and
// whose resume is refused joins again. In a process of its own: rtc-node 1.1 goes on tearing
// down the first session on its own threads after the rejoin, and a later case in the same
// process has been seen to crash in there (SIGSEGV, std::bad_alloc) under load.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { RoomEvent, TrackKind } from '@livekit/rtc-node';
import { listen } from './media.js';
import { assertTone, hearTone, nextTrack, server, toneFromAliceToBob } from './sdk-room.js';

describe('faults', () => {
  test('dropped peer connections: the resume is refused, the client joins again and the tone returns', async () => {
    const call = await toneFromAliceToBob();
    const { name, alice, bob } = call;
    try {
      assertTone(await hearTone(call.heard));
      const serverSid = async () => {
        const state = await server.control('/state', 'GET');
        return state.rooms.find((r) => r.name === name).participants.filter((p) => p.identity === 'alice');
      };
      const [before] = await serverSid();
      const reconnected = new Promise((resolve) => alice.once(RoomEvent.Reconnected, resolve));
      const arriving = nextTrack(bob, 'alice', TrackKind.KIND_AUDIO);
      const { dropped } = await server.control(`/drop-peers?identity=alice&room=${name}`);
      assert.equal(dropped, 1);
      // The client notices only when ICE consent runs out, which takes libwebrtc some 15 s.
      await reconnected;
      call.heard.stop();
      call.heard = listen(await arriving);
      assertTone(await hearTone(call.heard));
      const after = await serverSid();
      assert.equal(after.length, 1, 'the old session is gone');
      assert.notEqual(after[0].sid, before.sid, 'a new session, not a resume');
      assert.equal(after[0].tracks.length, 1);
    } finally {
      await call.close();
    }
  });
});
