// The far side of the voice session's share test: the fake media server and a participant on
// LiveKit's own Node SDK that publishes a screen share, driven by one JSON command per line on
// stdin and answering one JSON line each, starting with "@@ ".
//
//   node share_peer.mjs <media-server folder>
//
// Commands: {"cmd":"start","args":[...]} → {"url"}; {"cmd":"token","identity","room"} →
// {"token"}; {"cmd":"join","identity","room"}; {"cmd":"share","width","height"} publishes a
// screen share of solid frames of that size; {"cmd":"watch","identity"} subscribes to that
// participant's screen share and its audio once both are published → {"tracks"};
// {"cmd":"watched","ms"} → {"frames","width","height","audioFrames","hz","share"} of what came,
// the audio's loudest frequency over its last `ms`; {"cmd":"control","path"} posts to the
// server's control port → {"reply"}; {"cmd":"quit"}.
import { createInterface } from 'node:readline';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const folder = process.argv[2];
const load = (p) => import(pathToFileURL(join(folder, p)).href);
const harness = await load('test/harness.js');
const media = await load('test/media.js');
const sdk = await load('node_modules/@livekit/rtc-node/dist/index.js');
const { Room, RoomEvent, VideoSource, LocalVideoTrack, TrackPublishOptions, TrackSource, VideoFrame, VideoBufferType, dispose } = sdk;

let server = null;
let room = null;
let timer = null;
let seen = null; // the watched share's video sizes
let heard = null; // the watched share's audio
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Subscribes to the participant's screen share and screen-share audio once the SDK knows both.
async function watchShare(identity) {
  const wanted = [TrackSource.SOURCE_SCREENSHARE, TrackSource.SOURCE_SCREENSHARE_AUDIO];
  for (let i = 0; i < 200; i++) {
    const p = room.remoteParticipants.get(identity);
    const pubs = p ? [...p.trackPublications.values()].filter((t) => wanted.includes(t.source)) : [];
    if (pubs.length === wanted.length) {
      // One at a time: the fake server's subscriber connection fails when a second offer comes
      // while the first is still connecting.
      for (const pub of pubs) {
        pub.setSubscribed(true);
        for (let j = 0; j < 200 && !pub.track; j++) await sleep(50);
      }
      return { tracks: pubs.map((t) => t.name).sort() };
    }
    await sleep(50);
  }
  throw new Error(`${identity} shares no screen with audio`);
}

async function share(width, height) {
  const source = new VideoSource(width, height);
  const track = LocalVideoTrack.createVideoTrack('screen', source);
  const options = new TrackPublishOptions();
  options.source = TrackSource.SOURCE_SCREENSHARE;
  options.simulcast = false;
  await room.localParticipant.publishTrack(track, options);
  const data = new Uint8Array(width * height * 4);
  let n = 0;
  timer = setInterval(() => {
    // A moving bar, so the encoder has something to send.
    for (let y = 0; y < height; y++) {
      for (let x = 0; x < width; x++) {
        const i = (y * width + x) * 4;
        const on = (x + n * 8) % width < width / 4;
        data[i] = on ? 250 : 20;
        data[i + 1] = 128;
        data[i + 2] = on ? 20 : 250;
        data[i + 3] = 255;
      }
    }
    n++;
    source.captureFrame(new VideoFrame(data, width, height, VideoBufferType.RGBA));
  }, 1000 / 15);
}

async function handle(c) {
  switch (c.cmd) {
    case 'start':
      server = await harness.startServer(c.args ?? []);
      return { url: server.url };
    case 'token':
      return { token: await harness.token(c.identity, c.room) };
    case 'join':
      room = new Room();
      room.on(RoomEvent.TrackSubscribed, (track, pub) => {
        if (pub.source === TrackSource.SOURCE_SCREENSHARE) seen = media.watch(track);
        if (pub.source === TrackSource.SOURCE_SCREENSHARE_AUDIO) heard = media.listen(track);
      });
      await room.connect(server.url, await harness.token(c.identity, c.room), {
        autoSubscribe: false,
        dynacast: false,
      });
      return { joined: true };
    case 'share':
      await share(c.width, c.height);
      return { published: true };
    case 'watch':
      return await watchShare(c.identity);
    case 'watched': {
      const sizes = seen ? seen.sizes : [];
      const [width, height] = sizes.length ? sizes[sizes.length - 1] : [0, 0];
      const last = heard ? heard.last(c.ms ?? 500) : [];
      const { hz, share } = last.length ? media.dominantFrequency(last) : { hz: 0, share: 0 };
      return { frames: sizes.length, width, height, audioFrames: heard ? heard.frames : 0, hz, share };
    }
    case 'control':
      return { reply: await server.control(c.path) };
    case 'quit':
      seen?.stop();
      heard?.stop();
      if (timer) clearInterval(timer);
      if (room) await room.disconnect().catch(() => {});
      if (server) await server.stop();
      await dispose().catch(() => {});
      return { bye: true };
  }
  throw new Error(`unknown command ${c.cmd}`);
}

const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
  let reply;
  try {
    reply = await handle(JSON.parse(line));
  } catch (e) {
    reply = { error: String(e?.stack ?? e) };
  }
  // The SDK writes log lines of its own to stdout: replies carry a mark.
  process.stdout.write(`@@ ${JSON.stringify(reply)}\n`);
  if (reply.bye) break;
}
process.exit(0);
