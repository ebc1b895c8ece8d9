// The room's side of the voice call bench while Kestro (ada) is in Kestrel Lab's voice channel.
// At start it puts linus into the channel over REST and makes the media server's echo
// participant speak as him, returning each of ada's phrases once she paused (`phrase` mode);
// grace joins over REST too and listens with LiveKit's Node SDK: she subscribes to ada's
// microphone track and writes what arrives, as 48 kHz mono PCM, to <out>/listener.raw. Once the
// page reports that ada joined, and her track arrives, it plays the scenario into the private
// microphone (the null sink `micsink`, whose monitor is the default source) and records that
// source (mic.raw) and Kestro's speakers (spk.raw, the null sink's monitor) beside it. Each
// recording has an index of when its blocks arrived (<name>.idx.json: [milliseconds of this
// process's clock, samples so far]), so that the analysis can put the streams on one clock.
// The media server's count of ada's packets is polled every 200 ms (state.json).
//
// Scenarios:
//   speech: plays <out>/speech.raw (48 kHz s16le mono) once, then 5 s more of recording;
//   clicks: a burst every 500 ms for `--clicks-seconds`, no echo participant; after `--freeze-at` seconds, Kestro's
//           process is stopped for `--freeze-ms` (SIGSTOP, then SIGCONT), as a scheduler that
//           holds it would, so that its capture takes one large chunk.
// At the end linus says "voice-call bench done" in the text channel, on which the page leaves.
//
// Usage: call.mjs <media-server folder> <server address> <control port> <report file>
//                 <ready file> <out folder> speech|clicks [--freeze-at S] [--freeze-ms MS]
//                 [--clicks-seconds S]
import { spawn, spawnSync } from "node:child_process";
import { createWriteStream, existsSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { reportLines, signIn } from "../../apps/desktop/shell/tests/e2e/rest.mjs";
import { burst, RATE } from "./signal.mjs";

const [mediaDir, serverUrl, controlPort, reportPath, readyPath, out, scenario, ...rest] = process.argv.slice(2);
const option = (name, fallback) => {
  const at = rest.indexOf(name);
  return at >= 0 ? Number(rest[at + 1]) : fallback;
};
const freezeAt = option("--freeze-at", 15);
const freezeMs = option("--freeze-ms", 85);
const clicksSeconds = option("--clicks-seconds", 90);
const control = `http://127.0.0.1:${controlPort}`;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const now = () => performance.now();
const events = [];
const mark = (what, extra) => events.push({ at: now(), what, ...extra });

const sdk = await import(pathToFileURL(join(mediaDir, "node_modules/@livekit/rtc-node/dist/index.js")).href);
const { AudioStream, Room, RoomEvent, TrackKind, dispose } = sdk;

const linus = await signIn(serverUrl, "linus");
const grace = await signIn(serverUrl, "grace");
const guilds = await linus.call("GET", "/v1/users/@me/guilds");
const lab = guilds.find((g) => g.name === "Kestrel Lab");
const snapshot = await linus.call("GET", `/v1/guilds/${lab.id}`);
const voice = snapshot.channels.find((c) => c.kind === "voice" && c.name === "Ses");
const text = snapshot.channels.find((c) => c.kind === "text");
const ada = snapshot.members.find((m) => m.user.username === "ada").user;
await linus.call("POST", `/v1/channels/${voice.id}/voice/join`, { selfMute: false, selfDeaf: false });
// The delay scenario has no echo: a return of the bursts over the next ones would be double talk.
const echo = await fetch(scenario === "speech" ? `${control}/echo?identity=${linus.user.id}&kinds=audio&mode=phrase` : `${control}/echo`, { method: "POST" });
if (!echo.ok) throw new Error(`echo: ${echo.status}`);

// A raw 16-bit recording with its arrival index.
const recording = (name) => {
  const file = createWriteStream(join(out, `${name}.raw`));
  const index = [];
  let samples = 0;
  let odd = null;
  let open = true;
  return {
    index,
    write(bytes) {
      if (!open) return;
      if (odd) {
        bytes = Buffer.concat([odd, bytes]);
        odd = null;
      }
      if (bytes.length % 2) {
        odd = bytes.subarray(bytes.length - 1);
        bytes = bytes.subarray(0, bytes.length - 1);
      }
      file.write(bytes);
      samples += bytes.length / 2;
      index.push([now(), samples]);
    },
    end: () => new Promise((resolve) => {
      open = false;
      file.end(() => {
        writeFileSync(join(out, `${name}.idx.json`), JSON.stringify(index));
        resolve();
      });
    }),
  };
};
const parec = (device, name) => {
  const rec = recording(name);
  const child = spawn("parec", ["-d", device, "--raw", "--format=s16le", `--rate=${RATE}`, "--channels=1", "--latency-msec=10"], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  child.stdout.on("data", (data) => rec.write(data));
  return { rec, stop: () => new Promise((resolve) => { child.on("close", resolve); child.kill(); }) };
};

// The listener: grace in the same room, ada's microphone into listener.raw.
const voiceJoin = await grace.call("POST", `/v1/channels/${voice.id}/voice/join`, { selfMute: true, selfDeaf: false });
const listener = recording("listener");
const room = new Room();
let adaTrack = null;
let listening = null;
room.on(RoomEvent.TrackSubscribed, (track, publication, participant) => {
  if (track.kind !== TrackKind.KIND_AUDIO || participant.identity !== ada.id || adaTrack) return;
  adaTrack = track;
  mark("subscribed", { track: publication.sid });
  listening = (async () => {
    const reader = new AudioStream(track, { sampleRate: RATE, numChannels: 1 }).getReader();
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      const data = value.data;
      listener.write(Buffer.from(data.buffer, data.byteOffset, value.samplesPerChannel * 2));
    }
  })();
});
await room.connect(voiceJoin.url, voiceJoin.token, { autoSubscribe: true, dynacast: false });
mark("listener connected");

const mic = parec("mic", "mic");
const spk = parec("spk.monitor", "spk");

// The media server's count of packets it received on ada's tracks.
const states = [];
let polling = true;
const poller = (async () => {
  while (polling) {
    try {
      const state = await (await fetch(`${control}/state`)).json();
      const tracks = [];
      for (const r of state.rooms)
        for (const p of r.participants)
          for (const t of p.tracks) if (p.identity === ada.id) tracks.push({ kind: t.kind, source: t.source, packets: t.packets });
      states.push({ at: now(), tracks });
    } catch (error) {
      states.push({ at: now(), error: String(error) });
    }
    await sleep(200);
  }
})();

writeFileSync(readyPath, JSON.stringify({
  adaId: ada.id, linusId: linus.user.id, guildId: lab.id, channelId: voice.id, textChannelId: text.id,
}) + "\n");

const pageSaid = (stage) => existsSync(reportPath) && reportLines(readFileSync(reportPath, "utf8")).some((l) => l.stage === stage);
const pageEnded = () => existsSync(reportPath) && reportLines(readFileSync(reportPath, "utf8")).some((l) => l.stage === "done" || l.error !== undefined);
const waitFor = async (what, test, ms) => {
  for (const from = now(); now() - from < ms; await sleep(50)) if (test()) return;
  throw new Error(`timed out waiting for ${what}`);
};
await waitFor("the page's join", () => pageSaid("joined") || pageEnded(), 120000);
if (pageEnded()) throw new Error("the page ended before it joined");
mark("page joined");
await waitFor("ada's track at the listener", () => listener.index.length > 0, 30000);
mark("listener hears");
// The join's sounds and the first packets' settling are not part of the call.
await sleep(4000);

// Plays raw PCM into the microphone sink from the sound server's sample cache, so that no
// player of this process can run dry under load and put gaps into the microphone; resolves
// once it has played.
const play = async (bytes, name) => {
  const raw = join(out, `${name}.play.raw`), wav = join(out, `${name}.play.wav`);
  writeFileSync(raw, bytes);
  const run = (program, args) => {
    const r = spawnSync(program, args, { encoding: "utf8" });
    if (r.status !== 0) throw new Error(`${program} ${args.join(" ")}: ${r.stderr}`);
  };
  run("sox", ["-t", "raw", "-r", String(RATE), "-c", "1", "-b", "16", "-e", "signed-integer", raw, wav]);
  run("pactl", ["upload-sample", wav, name]);
  rmSync(raw);
  rmSync(wav);
  mark("play");
  run("pactl", ["play-sample", name, "micsink"]);
  await sleep((bytes.length / 2 / RATE) * 1000 + 200);
};

// Kestro's own process: the one of this run (its report file) named after the test build.
const kestroPid = () => {
  for (const pid of readdirSync("/proc").filter((n) => /^\d+$/.test(n))) {
    try {
      const comm = readFileSync(`/proc/${pid}/comm`, "utf8").trim();
      if (!comm.startsWith("kestro-gui-test")) continue;
      if (readFileSync(`/proc/${pid}/environ`, "utf8").split("\0").includes(`KESTRO_TEST_REPORT=${reportPath}`)) return Number(pid);
    } catch {}
  }
  return null;
};

if (scenario === "speech") {
  await play(readFileSync(join(out, "speech.raw")), "speech");
  mark("played");
  await sleep(5000);
} else if (scenario === "clicks") {
  const pid = kestroPid();
  if (!pid) throw new Error("Kestro's process was not found");
  // One burst every 500 ms from the sample cache (a sample is at most a few seconds); the
  // microphone's recording says when each one played.
  await play(Buffer.from(burst().buffer), "burst");
  const first = now();
  const count = Math.round(clicksSeconds * 2);
  let frozen = false;
  for (let k = 1; k < count; k++) {
    await sleep(first + k * 500 - now());
    spawnSync("pactl", ["play-sample", "burst", "micsink"]);
    // The stop falls between two bursts.
    if (!frozen && now() - first >= freezeAt * 1000) {
      frozen = true;
      await sleep(first + k * 500 + 250 - now());
      // This process sleeps through the stop itself, so that nothing of its own lengthens it.
      mark("stop", { pid });
      process.kill(pid, "SIGSTOP");
      Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, freezeMs);
      process.kill(pid, "SIGCONT");
      mark("continued");
    }
  }
  mark("played");
  await sleep(3000);
} else {
  throw new Error(`unknown scenario ${scenario}`);
}

// The loopback's own report of its latency, when the run couples the speakers in.
const loopback = spawnSync("pactl", ["list", "sink-inputs"], { encoding: "utf8" }).stdout;
const sources = spawnSync("pactl", ["list", "source-outputs"], { encoding: "utf8" }).stdout;

polling = false;
await poller;
await mic.stop();
await spk.stop();
await mic.rec.end();
await spk.rec.end();
await listener.end();
await linus.call("POST", `/v1/channels/${text.id}/messages`, { content: "voice-call bench done" });
await waitFor("the page's end", pageEnded, 60000).catch((error) => mark("page", { error: String(error) }));
await room.disconnect();
await Promise.race([listening?.catch(() => {}), sleep(2000)]);
// This process's clock against the wall clock, which the packet capture's times are on.
const epochOffset = Date.now() - now();
writeFileSync(join(out, "call.json"), JSON.stringify({ scenario, freezeMs, epochOffset, events, states, pactl: { loopback, sources } }) + "\n");
await dispose();
process.exit(0);
