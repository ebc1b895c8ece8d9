// The echo participant's test pattern, watched through LiveKit's own Node SDK: a screen share
// whose decoded frames have the pattern's size and picture and move, switched on and off by the
// control port and reported by the webhook. Run inside tests/support/netns-run. With
// KESTRO_PATTERN_PUBLISHER naming kestro-pattern-publisher, that program publishes the pattern in
// place of the SDK, as scripts/run has it.
import assert from 'node:assert/strict';
import { after, describe, test } from 'node:test';
import { Room, RoomEvent, TrackSource, VideoBufferType, VideoStream, dispose } from '@livekit/rtc-node';
import { BARS, barsHeight } from '../lib/pattern.js';
import { startServer, token, waitFor, webhookSink } from './harness.js';

if (process.env.KESTRO_SDK_LOG) await import('./sdk-logs.js');

const publisher = process.env.KESTRO_PATTERN_PUBLISHER ? ['--pattern-publisher', process.env.KESTRO_PATTERN_PUBLISHER] : [];
const cleanups = [];
after(async () => {
  for (const c of cleanups.reverse()) await c().catch(() => {});
  await dispose();
});

async function join(server, identity, roomName) {
  const room = new Room();
  cleanups.push(() => room.disconnect());
  await room.connect(server.url, await token(identity, roomName), { autoSubscribe: false, dynacast: false });
  return room;
}

const screenOf = (room, identity) =>
  [...(room.remoteParticipants.get(identity)?.trackPublications.values() ?? [])].find(
    (t) => t.source === TrackSource.SOURCE_SCREENSHARE,
  );

// Keeps the latest decoded frames of a track as I420.
function frames(track) {
  const reader = new VideoStream(track).getReader();
  const seen = { count: 0, last: null, sizes: [] };
  (async () => {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      const f = value.frame.type === VideoBufferType.I420 ? value.frame : value.frame.convert(VideoBufferType.I420);
      seen.count++;
      seen.sizes.push([f.width, f.height]);
      seen.last = { width: f.width, height: f.height, y: Uint8Array.from(f.data.subarray(0, f.width * f.height)) };
    }
  })().catch(() => {});
  cleanups.push(() => reader.cancel());
  return seen;
}

// The runs of one luma row: [value, length] of neighbouring pixels within 12 of each other.
function runs(row) {
  const out = [];
  let start = 0;
  for (let x = 1; x <= row.length; x++) {
    if (x === row.length || Math.abs(row[x] - row[start]) > 12) {
      out.push([row[start + ((x - start) >> 1)], x - start]);
      start = x;
    }
  }
  return out;
}

describe('the test pattern', () => {
  test('the echo participant shares it as "screen", and a subscriber decodes moving bars at 1280x720', async () => {
    const server = await startServer(['--echo', 'linus', '--share-pattern', ...publisher]);
    cleanups.push(() => server.stop());
    const ada = await join(server, 'ada', 'r-watch');
    const pub = await waitFor(() => screenOf(ada, 'linus'), { what: "linus's screen share" });
    assert.equal(pub.name, 'screen');
    const subscribed = new Promise((resolve) => ada.on(RoomEvent.TrackSubscribed, (track) => resolve(track)));
    pub.setSubscribed(true);
    const seen = frames(await subscribed);

    await waitFor(() => seen.count >= 10, { timeout: 20000, what: 'ten decoded frames' });
    assert.deepEqual(seen.sizes.slice(-5), Array(5).fill([1280, 720]));

    // A row through the bars shows all eight, each about an eighth of the width wide (the two
    // ends of a bar cut by the scroll count as one).
    const mid = barsHeight(720) >> 1;
    const rowAt = (f, y) => f.y.subarray(y * f.width, (y + 1) * f.width);
    const first = seen.last;
    const wide = runs(rowAt(first, mid)).filter(([, n]) => n >= 20);
    for (const [luma] of BARS) {
      const width = wide.filter(([v]) => Math.abs(v - luma) <= 12).reduce((sum, [, n]) => sum + n, 0);
      assert.ok(Math.abs(width - 160) <= 24, `the bar of luma ${luma} is ${width} px wide (runs ${JSON.stringify(wide)})`);
    }
    // The band holds the counter's ink on grey.
    const band = rowAt(first, barsHeight(720) + 50);
    assert.ok(band.some((v) => v > 200) && band.some((v) => v < 60), 'the band shows the counter');

    // A second later the bars have scrolled.
    const before = first;
    await waitFor(() => seen.last !== before, { what: 'a newer frame' });
    await new Promise((r) => setTimeout(r, 1000));
    const later = rowAt(seen.last, mid);
    const moved = rowAt(before, mid).reduce((n, v, x) => n + (Math.abs(v - later[x]) > 30 ? 1 : 0), 0);
    assert.ok(moved > 100, `only ${moved} pixels of the row changed in a second`);
  });

  test('the control port turns it on in an open room and off again, and the webhook reports it', async () => {
    const { received, url, close } = await webhookSink();
    cleanups.push(async () => close());
    const server = await startServer(['--echo', 'linus', '--webhook', url, ...publisher]);
    cleanups.push(() => server.stop());
    const ada = await join(server, 'ada', 'r-switch');
    assert.equal(screenOf(ada, 'linus'), undefined, 'no pattern before it is asked for');

    const refused = await server.control('/share-pattern?on=1&width=641&height=360');
    assert.match(refused.error, /even/);
    const on = await server.control('/share-pattern?on=1&width=640&height=360&fps=10');
    assert.deepEqual(on.pattern, { width: 640, height: 360, fps: 10, published: false });
    await waitFor(() => screenOf(ada, 'linus'), { what: 'the pattern in the open room' });
    const state = await server.control('/state', 'GET');
    assert.deepEqual(state.rooms.map((r) => r.name), ['r-switch'], 'the source room stays hidden');
    const linus = state.rooms[0].participants.find((p) => p.identity === 'linus');
    assert.deepEqual(linus.tracks.map((t) => [t.name, t.kind]), [['screen', 'video']]);

    const gone = new Promise((resolve) => ada.on(RoomEvent.TrackUnpublished, (pub, p) => p.identity === 'linus' && resolve(pub)));
    assert.equal((await server.control('/share-pattern?on=0')).pattern, null);
    assert.equal((await gone).source, TrackSource.SOURCE_SCREENSHARE);

    await ada.disconnect();
    await waitFor(() => received.some((e) => e.event === 'room_finished'), { what: 'the room to finish' });
    assert.deepEqual(
      received.map((e) => [e.event, e.room?.name, e.participant?.identity ?? '', e.track?.name ?? '']),
      [
        ['room_started', 'r-switch', '', ''],
        ['participant_joined', 'r-switch', 'linus', ''],
        ['participant_joined', 'r-switch', 'ada', ''],
        ['track_published', 'r-switch', 'linus', 'screen'],
        ['track_unpublished', 'r-switch', 'linus', 'screen'],
        ['participant_left', 'r-switch', 'ada', ''],
        ['participant_left', 'r-switch', 'linus', ''],
        ['room_finished', 'r-switch', '', ''],
      ],
    );
    const published = received.find((e) => e.event === 'track_published');
    assert.equal(published.track.source, 3 /* SCREEN_SHARE */);
  });

  test('switched on, off and on again at once, it ends as one share of the last size, its sources out of sight', async () => {
    const { received, url, close } = await webhookSink();
    cleanups.push(async () => close());
    const server = await startServer(['--echo', 'linus', '--webhook', url, ...publisher]);
    cleanups.push(() => server.stop());
    const ada = await join(server, 'ada', 'r-twice');
    const replies = await Promise.all([
      server.control('/share-pattern?on=1&width=320&height=180'),
      server.control('/share-pattern?on=0'),
      server.control('/share-pattern?on=1&width=640&height=360'),
    ]);
    assert.equal(replies[2].pattern.width, 640);
    await waitFor(async () => (await server.control('/state', 'GET')).pattern?.published, { what: 'the pattern' });
    // The feeders replaced meanwhile may still join: their rooms stay hidden, their tracks unused.
    await new Promise((r) => setTimeout(r, 3000));
    const state = await server.control('/state', 'GET');
    assert.deepEqual(state.pattern, { width: 640, height: 360, fps: 15, published: true });
    assert.deepEqual(state.rooms.map((r) => r.name), ['r-twice']);
    const linus = state.rooms[0].participants.find((p) => p.identity === 'linus');
    assert.deepEqual(linus.tracks.map((t) => t.name), ['screen']);
    const pub = screenOf(ada, 'linus');
    assert.deepEqual([pub.name, pub.width, pub.height], ['screen', 640, 360]);
    assert.deepEqual([...new Set(received.map((e) => e.room?.name))], ['r-twice'], 'no webhook for a source room');
  });
});
