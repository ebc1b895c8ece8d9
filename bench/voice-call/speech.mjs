// The speech of the voice call bench: ten Turkish sentences from espeak-ng (1.8 to 2.4 s each,
// their silence trimmed, peaks at -6 dBFS), 1 s of silence before the first and between each two,
// written as one 48 kHz s16le mono file with the phrases' places beside it.
//
// Usage: speech.mjs <out folder>   (writes speech.raw and phrases.json)
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { RATE } from "./signal.mjs";

const sentences = [
  "Bugün hava çok güzel, dışarı çıkalım.",
  "Toplantı saat üçte başlayacak.",
  "Kahvemi şekersiz içmeyi severim.",
  "Yarın sabah erkenden yola çıkıyoruz.",
  "Bu kitabı geçen hafta bitirdim.",
  "Kapıyı kapatmayı unutma lütfen.",
  "Akşam yemeğinde balık pişirdik.",
  "Yeni bilgisayarım çok hızlı çalışıyor.",
  "Kediler bütün gün güneşte uyudu.",
  "Trenin kalkmasına on dakika var.",
];
const out = process.argv[2];
const work = mkdtempSync(join(tmpdir(), "voice-call-speech-"));
const run = (program, args) => {
  const r = spawnSync(program, args, { encoding: "utf8" });
  if (r.status !== 0) throw new Error(`${program} ${args.join(" ")}: ${r.stderr}`);
};
const pause = RATE;
const parts = [new Int16Array(pause)];
const phrases = [];
let at = pause;
sentences.forEach((sentence, i) => {
  const wav = join(work, `p${i}.wav`);
  const raw = join(work, `p${i}.raw`);
  run("espeak-ng", ["-v", "tr", "-s", "200", "-w", wav, sentence]);
  run("sox", [wav, "-r", String(RATE), "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw", raw,
    "silence", "1", "0.005", "0.3%", "reverse", "silence", "1", "0.005", "0.3%", "reverse", "norm", "-6"]);
  const bytes = readFileSync(raw);
  const samples = new Int16Array(bytes.buffer, bytes.byteOffset, bytes.length / 2);
  parts.push(samples, new Int16Array(pause));
  phrases.push({ text: sentence, start: at, end: at + samples.length });
  at += samples.length + pause;
});
parts.push(new Int16Array(2 * RATE));
const all = Buffer.concat(parts.map((p) => Buffer.from(p.buffer, p.byteOffset, p.byteLength)));
writeFileSync(join(out, "speech.raw"), all);
writeFileSync(join(out, "phrases.json"), JSON.stringify(phrases, null, 1) + "\n");
rmSync(work, { recursive: true });
