// The room's side of the voice test while the shell runs. At start it puts linus into Kestrel
// Lab's voice channel over REST and makes the fake media server's echo participant speak as
// him, then names both in <ready file>. Until the page's last report it plays a tone into the
// private microphone, records what Kestro plays out (the null sink's monitor) as the tone's
// level per 100 ms, and polls the media server's state; both go to <out file> for the checker.
// For the watching phase it follows the page's report: at "watch" the echo participant shares
// the test pattern; at "inline" it grabs the screen where the page says its stage is, at
// "popout" it finds the viewer window, grabs it and closes it as its close button would. The
// grabs go next to <out file>; after each, linus says so in the text channel, which the page
// waits for.
// Usage: voice-companion.mjs <server address> <control port> <microphone FIFO> <report file>
//                            <ready file> <out file> <kestro-test-x-look>
import { spawn } from "node:child_process";
import { closeSync, constants, existsSync, openSync, readFileSync, writeFileSync, writeSync } from "node:fs";
import { dirname } from "node:path";
import { reportLines, signIn } from "./rest.mjs";
import { barHues, closeWindow, grab, hueShares, readPpm, windows } from "./screen.mjs";
import { TONE_HZ, BLOCK_SAMPLES, RATE, toneBlock, toneLevel } from "./tone.mjs";

const [serverUrl, controlPort, fifo, reportPath, readyPath, outPath, look] = process.argv.slice(2);
const control = `http://127.0.0.1:${controlPort}`;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const linus = await signIn(serverUrl, "linus");
const guilds = await linus.call("GET", "/v1/users/@me/guilds");
const lab = guilds.find((g) => g.name === "Kestrel Lab");
const snapshot = await linus.call("GET", `/v1/guilds/${lab.id}`);
const voice = snapshot.channels.find((c) => c.kind === "voice" && c.name === "Ses");
await linus.call("POST", `/v1/channels/${voice.id}/voice/join`, { selfMute: false, selfDeaf: false });
const echo = await fetch(`${control}/echo?identity=${linus.user.id}&kinds=audio`, { method: "POST" });
if (!echo.ok) throw new Error(`echo: ${echo.status}`);

// The tone, written in real time 20 ms at a time from a block of whole periods, so that its
// phase runs on; a FIFO without room drops the slice, as a microphone would, rather than
// blocking the loop.
const mic = openSync(fifo, constants.O_WRONLY | constants.O_NONBLOCK);
const period = toneBlock(TONE_HZ, 0.3, BLOCK_SAMPLES);
const slice = (RATE / 50) * 2;
let offset = 0;
let due = Date.now();
const speak = setInterval(() => {
  const now = Date.now();
  if (now - due > 200) due = now;
  for (; due <= now; due += 20) {
    try {
      writeSync(mic, period, offset, slice);
    } catch (error) {
      if (error.code !== "EAGAIN") throw error;
    }
    offset = (offset + slice) % period.length;
  }
}, 10);

// The playout: each block's tone level, stamped with when its last bytes arrived.
const blocks = [];
const recorder = spawn("parec", ["-d", "spk.monitor", "--raw", "--format=s16le", "--rate=48000", "--channels=1", "--latency-msec=20"], {
  stdio: ["ignore", "pipe", "inherit"],
});
let pending = Buffer.alloc(0);
recorder.stdout.on("data", (data) => {
  pending = Buffer.concat([pending, data]);
  const bytes = BLOCK_SAMPLES * 2;
  while (pending.length >= bytes) {
    const samples = new Int16Array(pending.buffer.slice(pending.byteOffset, pending.byteOffset + bytes));
    blocks.push({ at: Date.now(), ...toneLevel(samples, TONE_HZ) });
    pending = pending.subarray(bytes);
  }
});

// The server's view of every track, with packets forwarded so far.
const states = [];
const poll = async () => {
  try {
    const reply = await fetch(`${control}/state`);
    const state = await reply.json();
    const tracks = [];
    for (const room of state.rooms)
      for (const p of room.participants)
        for (const t of p.tracks) tracks.push({ identity: p.identity, echo: p.echo, kind: t.kind, name: t.name, source: t.source, muted: t.muted, packets: t.packets });
    states.push({ at: Date.now(), tracks });
  } catch (error) {
    states.push({ at: Date.now(), error: String(error) });
  }
};

const ada = snapshot.members.find((m) => m.user.username === "ada");
writeFileSync(readyPath, JSON.stringify({ linusId: linus.user.id, meId: ada.user.id, guildId: lab.id, channelId: voice.id }) + "\n");

// The watching phase's steps, each once, in the order the page reports them.
const text = snapshot.channels.find((c) => c.kind === "text");
const shots = dirname(outPath);
const watch = {};
const say = (content) => linus.call("POST", `/v1/channels/${text.id}/messages`, { content });
// Grabs `rect` until the pattern's bars show there (the first frames may still be on their way)
// or `ms` ran out; keeps the last grab in <name>.ppm.
const grabPattern = async (rect, name, ms) => {
  const file = `${shots}/${name}.ppm`;
  const from = Date.now();
  let shot;
  do {
    shot = { at: Date.now(), rect: grab(look, rect, file) };
    shot.hues = barHues(hueShares(readPpm(file)));
    if (shot.hues.length >= 5) break;
    await sleep(500);
  } while (Date.now() - from < ms);
  return { ...shot, file };
};
const waitFor = async (find, ms) => {
  for (const from = Date.now(); Date.now() - from < ms; await sleep(200)) {
    const found = find();
    if (found) return found;
  }
  return find();
};
const steps = {
  watch: async () => {
    const reply = await fetch(`${control}/share-pattern?on=1`, { method: "POST" });
    watch.pattern = { status: reply.status, body: await reply.json() };
  },
  // The page's rectangles are the web view's. The main window draws its own frame around it
  // (its title bar is empty), as wide left, right and below: what the window is larger than the
  // view by, the rest above.
  inline: async (line) => {
    const main = windows(look).find((w) => w.name === "Kestro");
    watch.mainWindow = main;
    const side = Math.round((main.width - line.view.width) / 2);
    const top = main.height - line.view.height - side;
    const at = (r) => ({ x: main.x + side + r.x, y: main.y + top + r.y, width: r.width, height: r.height });
    watch.inline = await grabPattern(at(line.stageRect), "inline", 15000);
    watch.inline.badge = { rect: at(line.badgeRect), colour: line.badgeColour };
    await say("inline grabbed");
  },
  popout: async (line) => {
    watch.popoutWindow = await waitFor(() => windows(look).find((w) => w.name === line.title), 20000);
    if (watch.popoutWindow) {
      watch.popout = await grabPattern(watch.popoutWindow, "popout", 15000);
      closeWindow(look, watch.popoutWindow.id);
      await waitFor(() => !windows(look).some((w) => w.id === watch.popoutWindow.id), 10000);
      watch.popoutGone = !windows(look).some((w) => w.id === watch.popoutWindow.id);
    }
    await say("popout closed");
  },
};
const done = new Set();
let stepping = Promise.resolve();
const ended = () => {
  const lines = existsSync(reportPath) ? reportLines(readFileSync(reportPath, "utf8")) : [];
  for (const line of lines) {
    const step = steps[line.stage];
    if (!step || done.has(line.stage)) continue;
    done.add(line.stage);
    stepping = stepping.then(() => step(line)).catch((error) => {
      watch[`${line.stage}Error`] = String(error);
    });
  }
  return lines.some((line) => line.stage === "done" || line.error !== undefined);
};
let stopping = false;
const finish = () => {
  clearInterval(speak);
  closeSync(mic);
  recorder.kill();
  writeFileSync(outPath, JSON.stringify({ blocks, states, watch }) + "\n");
};
// The shell ends with its report; a runner whose shell died first stops this process instead.
process.on("SIGTERM", () => {
  stopping = true;
});
while (!stopping && !ended()) {
  await poll();
  await sleep(200);
}
finish();
