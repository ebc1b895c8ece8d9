// The room's side of the voice test while the shell runs. At start it puts linus into Kestrel
// Lab's voice channel over REST and makes the fake media server's echo participant speak as
// him, then names both in <ready file>. Until the page's last report it plays a tone into the
// private microphone, records what Kestro plays out (the null sink's monitor) as the tone's
// level per 100 ms, and polls the media server's state; both go to <out file> for the checker.
// Usage: voice-companion.mjs <server address> <control port> <microphone FIFO> <report file>
//                            <ready file> <out file>
import { spawn } from "node:child_process";
import { closeSync, constants, existsSync, openSync, readFileSync, writeFileSync, writeSync } from "node:fs";
import { reportLines, signIn } from "./rest.mjs";
import { TONE_HZ, BLOCK_SAMPLES, RATE, toneBlock, toneLevel } from "./tone.mjs";

const [serverUrl, controlPort, fifo, reportPath, readyPath, outPath] = process.argv.slice(2);
const control = `http://127.0.0.1:${controlPort}`;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const linus = await signIn(serverUrl, "linus");
const guilds = await linus.call("GET", "/v1/users/@me/guilds");
const lab = guilds.find((g) => g.name === "Kestrel Lab");
const snapshot = await linus.call("GET", `/v1/guilds/${lab.id}`);
const voice = snapshot.channels.find((c) => c.kind === "voice" && c.name === "Voice");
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
        for (const t of p.tracks) tracks.push({ identity: p.identity, echo: p.echo, kind: t.kind, muted: t.muted, packets: t.packets });
    states.push({ at: Date.now(), tracks });
  } catch (error) {
    states.push({ at: Date.now(), error: String(error) });
  }
};

const ada = snapshot.members.find((m) => m.user.username === "ada");
writeFileSync(readyPath, JSON.stringify({ linusId: linus.user.id, meId: ada.user.id, guildId: lab.id, channelId: voice.id }) + "\n");

const ended = () => {
  const lines = existsSync(reportPath) ? reportLines(readFileSync(reportPath, "utf8")) : [];
  return lines.some((line) => line.stage === "done" || line.error !== undefined);
};
let stopping = false;
const finish = () => {
  clearInterval(speak);
  closeSync(mic);
  recorder.kill();
  writeFileSync(outPath, JSON.stringify({ blocks, states }) + "\n");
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
