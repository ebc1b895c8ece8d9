// The far side of the room client's tests: the fake media server and a participant on LiveKit's
// own Node SDK, driven by one JSON command per line on stdin and answering one JSON line each.
//
//   node sdk_peer.mjs <media-server folder>
//
// Commands: {"cmd":"start", "args":[...]} starts the server → {"url","control_port"};
// {"cmd":"token","identity","room"} → {"token"}; {"cmd":"join","identity","room"} joins the SDK
// participant; {"cmd":"tone","hz","amplitude"} publishes a tone; {"cmd":"video","width","height"};
// {"cmd":"heard","identity","ms"} → {"hz","share","rms","frames"} of what the SDK hears from that
// participant; {"cmd":"control","path","method"} → the server's answer; {"cmd":"quit"}. Each
// reply is one line starting with "@@ ".
import { createInterface } from 'node:readline';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const folder = process.argv[2];
const load = (p) => import(pathToFileURL(join(folder, p)).href);
const harness = await load('test/harness.js');
const media = await load('test/media.js');
const { Room, RoomEvent, TrackKind, dispose } = await load('node_modules/@livekit/rtc-node/dist/index.js');

let server = null;
let room = null;
const published = [];
const heard = new Map(); // identity → listener

async function handle(c) {
  switch (c.cmd) {
    case 'start':
      server = await harness.startServer(c.args ?? []);
      return { url: server.url, control_port: server.control_port };
    case 'token':
      return { token: await harness.token(c.identity, c.room) };
    case 'join': {
      room = new Room();
      room.on(RoomEvent.TrackSubscribed, (track, _pub, participant) => {
        if (track.kind === TrackKind.KIND_AUDIO) heard.set(participant.identity, media.listen(track));
      });
      await room.connect(server.url, await harness.token(c.identity, c.room), {
        autoSubscribe: true,
        dynacast: false,
      });
      return { joined: true };
    }
    case 'tone':
      published.push(await media.publishTone(room, { hz: c.hz ?? 440, amplitude: c.amplitude ?? 0.5 }));
      return { published: true };
    case 'video':
      published.push(await media.publishVideo(room, { width: c.width, height: c.height }));
      return { published: true };
    case 'heard': {
      const h = heard.get(c.identity);
      if (!h) return { frames: 0 };
      const last = h.last(c.ms ?? 1000);
      const { hz, share } = media.dominantFrequency(last);
      return { frames: h.frames, hz, share, rms: media.rms(last) };
    }
    case 'control':
      return server.control(c.path, c.method ?? 'POST');
    case 'quit':
      for (const p of published) await p.stop().catch(() => {});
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
    reply = { error: String(e?.message ?? e) };
  }
  // The SDK writes log lines of its own to stdout: replies carry a mark.
  process.stdout.write('@@ ' + JSON.stringify(reply) + '\n');
  if (reply.bye) break;
}
process.exit(0);
