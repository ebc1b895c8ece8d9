// The far side of the voice session's share test: the fake media server and a participant on
// LiveKit's own Node SDK that publishes a screen share, driven by one JSON command per line on
// stdin and answering one JSON line each, starting with "@@ ".
//
//   node share_peer.mjs <media-server folder>
//
// Commands: {"cmd":"start","args":[...]} → {"url"}; {"cmd":"token","identity","room"} →
// {"token"}; {"cmd":"join","identity","room"}; {"cmd":"share","width","height"} publishes a
// screen share of solid frames of that size; {"cmd":"quit"}.
import { createInterface } from 'node:readline';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const folder = process.argv[2];
const load = (p) => import(pathToFileURL(join(folder, p)).href);
const harness = await load('test/harness.js');
const sdk = await load('node_modules/@livekit/rtc-node/dist/index.js');
const { Room, VideoSource, LocalVideoTrack, TrackPublishOptions, TrackSource, VideoFrame, VideoBufferType, dispose } = sdk;

let server = null;
let room = null;
let timer = null;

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
      await room.connect(server.url, await harness.token(c.identity, c.room), {
        autoSubscribe: false,
        dynacast: false,
      });
      return { joined: true };
    case 'share':
      await share(c.width, c.height);
      return { published: true };
    case 'quit':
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
