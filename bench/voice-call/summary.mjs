// The figures of several runs of one setup side by side (each run's figures.json, written by
// analyse.mjs): per phrase the values of every run, in the order given.
//
// Usage: summary.mjs <run folder>...
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";

const runs = process.argv.slice(2).filter((d) => existsSync(join(d, "figures.json")))
  .map((d) => JSON.parse(readFileSync(join(d, "figures.json"), "utf8")));
const speech = runs.filter((r) => r.phrases);
if (speech.length) {
  const all = (f) => speech.map(f).join(" / ");
  console.log(`${speech.length} runs (${[...new Set(speech.map((r) => r.kind))].join(", ")}); each cell: run 1 / run 2 / ...`);
  const echo = speech.every((r) => r.echo);
  console.log(`| phrase | audible % | holes | longest hole ms | samples >= 32000 |${echo ? " echo left in its return, dB |" : ""}`);
  console.log(`|--:|--:|--:|--:|--:|${echo ? "--:|" : ""}`);
  speech[0].phrases.forEach((_, i) => {
    const cells = [all((r) => r.phrases[i].audiblePct), all((r) => r.phrases[i].holes), all((r) => r.phrases[i].longestMs), all((r) => r.phrases[i].clipped)];
    if (echo) cells.push(all((r) => r.echo[i].leftDb ?? "–"));
    console.log(`| ${i + 1} | ${cells.join(" | ")} |`);
  });
  console.log(`packets/s speaking / pauses: ${speech.map((r) => `${r.packetsPerSecond.speaking}/${r.packetsPerSecond.pauses}`).join(", ")}`);
  console.log(`mouth to ear (microphone to listener), median of the phrases: ${speech.map((r) => {
    const d = r.phrases.map((p) => p.delayMs).sort((a, b) => a - b);
    return d[Math.floor(d.length / 2)];
  }).join(", ")} ms`);
}
for (const r of runs.filter((x) => x.clicks)) {
  const row = (name, c) => `| ${name} | ${c.baseMs} | +${c.firstSecondMaxMs} | ${Object.values(c.changeMs).join(" | ")} |`;
  console.log(`${r.dir}: stopped ${r.clicks.freezeMs} ms`);
  console.log("| where | before, ms | first second, most | " + Object.keys(r.clicks.changeMs).join(" | ") + " |");
  console.log("|--|--:|--:|" + Object.keys(r.clicks.changeMs).map(() => "--:").join("|") + "|");
  console.log(row("listener (ear)", r.clicks));
  for (const [name, w] of Object.entries(r.wire ?? {})) console.log(row(name === "fromKestro" ? "wire, from Kestro" : "wire, to the listener", w));
}
