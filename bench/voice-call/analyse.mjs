// Reads one run of the voice call bench back (the folder call.mjs wrote) and prints its figures;
// writes them to <folder>/figures.json too.
//
// speech: the listener's recording lined up with the speech file by cross-correlation, phrase
// by phrase; per phrase the share of its active 10 ms frames (within 30 dB of the loudest
// frame of the speech) that arrived audible (the received frame, less the run's overall gain,
// at most 10 dB under the spoken one), the holes (runs of active frames that did not, frames
// under the activity threshold between them not ending a run) and the longest of them, the
// samples at 32000 or more in magnitude, and with the speakers coupled the echo left: what
// Kestro sent in the pause while the phrase's return plays alone there, against the return's
// level in the microphone.
// clicks: each burst found in the microphone's recording and in the listener's; the difference
// of the two arrival times, before and after Kestro's process was stopped.
//
// Usage: analyse.mjs <folder> [headphones|speakers]
import { join } from "node:path";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { align, bestLag, burst, clock, decimate, energy, FRAME, frameDb, RATE, toFloat } from "./signal.mjs";
import { rtpStreams } from "./wire.mjs";

const [dir, kind = "headphones"] = process.argv.slice(2);
const raw = (name) => {
  const bytes = readFileSync(join(dir, `${name}.raw`));
  return new Int16Array(bytes.buffer, bytes.byteOffset, Math.floor(bytes.length / 2));
};
const stream = (name) => {
  const int = raw(name);
  return { int, x: toFloat(int), clock: clock(JSON.parse(readFileSync(join(dir, `${name}.idx.json`), "utf8"))) };
};
const call = JSON.parse(readFileSync(join(dir, "call.json"), "utf8"));
const event = (what) => call.events.find((e) => e.what === what);
const mic = stream("mic");
const listener = stream("listener");
const spk = stream("spk");
const median = (values) => {
  const v = [...values].sort((a, b) => a - b);
  return v.length ? (v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2) : NaN;
};
const round = (v, digits = 1) => (Number.isFinite(v) ? Number(v.toFixed(digits)) : null);
const ms = (samples) => (samples / RATE) * 1000;
const coarse = (x) => ({ x, d: decimate(x, 12) });
const micC = coarse(mic.x);
const listenerC = coarse(listener.x);

// Where sample `a` of `ref` lies in `sig`, near `guess`, within `from`..`to` samples of it.
const find = (ref, refC, a, b, sig, sigC, guess, from, to) =>
  align(ref, a, b, sig.x, guess + from, guess + to, { ref: refC, sig: sigC.d });

const figures = { dir, kind, scenario: call.scenario };
if (call.scenario === "speech") speech();
else clicks();
writeFileSync(join(dir, "figures.json"), JSON.stringify(figures, null, 1) + "\n");

function speech() {
  const phrases = JSON.parse(readFileSync(join(dir, "phrases.json"), "utf8"));
  const srcInt = raw("speech");
  const src = toFloat(srcInt);
  const srcD = decimate(src, 12);
  // The microphone: where each phrase lies in it, the first near the time the player began,
  // each next one at most 0.5 s later than the one before (a player that ran dry puts silence
  // into the microphone), with how exactly the recording holds it (the rest, in dB under it).
  let micAt = mic.clock.sampleAt(event("play").at);
  const micLags = phrases.map((p, i) => {
    const got = find(src, srcD, p.start, p.end, mic, micC, micAt, i ? -0.02 * RATE : -0.2 * RATE, i ? 0.5 * RATE : 1.0 * RATE);
    micAt = got.lag;
    let rest = 0, whole = 0;
    for (let n = p.start; n < p.end; n++) {
      rest += (mic.x[n + got.lag] - src[n]) ** 2;
      whole += src[n] ** 2;
    }
    return { lag: got.lag, restDb: 10 * Math.log10(Math.max(rest, 1e-12) / whole) };
  });
  figures.micAlign = micLags.map((m) => round(m.restDb));

  // The listener: each phrase near its place by the two recordings' clocks, then within 60 ms of
  // the run's median delay, so that a phrase that mostly did not arrive takes the others' place.
  const guessLag = (p, i) => listener.clock.sampleAt(mic.clock.timeOf(p.start + micLags[i].lag)) - p.start;
  const wide = phrases.map((p, i) => find(src, srcD, p.start, p.end, listener, listenerC, guessLag(p, i), -0.3 * RATE, 0.6 * RATE));
  const good = wide.filter((w) => w.score > 0.5).map((w, i) => w.lag - guessLag(phrases[i], i));
  const centre = median(good.length ? good : wide.map((w, i) => w.lag - guessLag(phrases[i], i)));
  const lags = phrases.map((p, i) => {
    if (wide[i].score > 0.5) return wide[i];
    const near = find(src, srcD, p.start, p.end, listener, listenerC, guessLag(p, i) + centre, -0.06 * RATE, 0.06 * RATE);
    return near.score > 0.3 ? near : { lag: guessLag(p, i) + centre, score: near.score, fallback: true };
  });
  // The delay from the microphone to the listener, by the clocks of the two recordings.
  const delayOf = (i) => listener.clock.timeOf(phrases[i].start + lags[i].lag) - mic.clock.timeOf(phrases[i].start + micLags[i].lag);

  const frames = (p) => {
    const out = [];
    for (let s = p.start; s + FRAME <= p.end; s += FRAME) out.push(s);
    return out;
  };
  let loudest = -150;
  for (const p of phrases) for (const s of frames(p)) loudest = Math.max(loudest, frameDb(src, s));
  const threshold = loudest - 30;
  const diffs = [];
  const per = phrases.map((p, i) => frames(p).map((s) => {
    const spoken = frameDb(src, s);
    const heard = frameDb(listener.x, s + lags[i].lag);
    if (spoken >= threshold) diffs.push(heard - spoken);
    return { s, spoken, heard, active: spoken >= threshold };
  }));
  const gain = median(diffs);
  figures.gainDb = round(gain);
  figures.phrases = phrases.map((p, i) => {
    const fs = per[i];
    const active = fs.filter((f) => f.active);
    const audible = (f) => f.heard - gain >= f.spoken - 10;
    let holes = 0, longest = 0, open = null;
    for (const f of fs) {
      if (!f.active) continue;
      if (!audible(f)) {
        if (open === null) { open = f.s; holes++; }
        longest = Math.max(longest, ms(f.s + FRAME - open));
      } else open = null;
    }
    const lag = lags[i].lag;
    let clipped = 0, peak = 0;
    for (let n = p.start + lag; n < Math.min(listener.int.length, p.end + lag + 0.3 * RATE); n++) {
      const v = Math.abs(listener.int[n]);
      if (v >= 32000) clipped++;
      peak = Math.max(peak, v);
    }
    return {
      phrase: i + 1,
      ms: round(ms(p.end - p.start), 0),
      audiblePct: round((100 * active.filter(audible).length) / active.length),
      holes,
      longestMs: round(longest, 0),
      clipped,
      peakDbfs: round(20 * Math.log10(Math.max(1, peak) / 32768)),
      gainDb: round(median(active.map((f) => f.heard - f.spoken))),
      delayMs: round(delayOf(i)),
      micRestDb: round(micLags[i].restDb),
      alignScore: round(lags[i].score, 2),
      ...(lags[i].fallback ? { lagFallback: true } : {}),
    };
  });

  if (kind === "speakers") echoLeft(phrases, src, micLags, lags);
  packets(phrases, micLags);
  print();
}

// What reached the microphone from the speakers is the microphone's recording less the speech
// (the null sink mixes them, the speech unchanged). In each pause, the frames where the return
// plays alone: its level there and what Kestro sent in the same frames.
function echoLeft(phrases, src, micLags, lags) {
  // Each phrase and the pause after it at that phrase's place in the microphone.
  const echo = new Float32Array(src.length);
  phrases.forEach((p, i) => {
    const micLag = micLags[i].lag;
    const to = phrases[i + 1]?.start ?? src.length;
    for (let s = i ? p.start : 0; s < to && s + micLag < mic.x.length; s++) echo[s] = mic.x[s + micLag] - src[s];
  });
  let loudest = -150;
  for (let s = 0; s + FRAME <= echo.length; s += FRAME) loudest = Math.max(loudest, frameDb(echo, s));
  figures.echoPeakFrameDbfs = round(loudest);
  figures.echo = phrases.map((p, i) => {
    const next = phrases[i + 1]?.start ?? src.length;
    const lag = lags[i + 1] && !lags[i + 1].fallback ? Math.round((lags[i].lag + lags[i + 1].lag) / 2) : lags[i].lag;
    let e = 0, sent = 0, n = 0;
    for (let s = p.end; s + FRAME <= next; s += FRAME) {
      if (frameDb(src, s) > -120 || frameDb(echo, s) < loudest - 30) continue;
      e += energy(echo, s, FRAME);
      sent += energy(listener.x, s + lag, FRAME);
      n++;
    }
    return {
      ret: i + 1,
      aloneMs: n * 10,
      echoDbfs: n ? round(10 * Math.log10(e / (n * FRAME))) : null,
      sentDbfs: n ? round(10 * Math.log10(Math.max(sent, 1e-15) / (n * FRAME))) : null,
      leftDb: n ? round(10 * Math.log10(Math.max(sent, 1e-15) / e)) : null,
    };
  });
  // The coupling as measured and the loopback's delay, per return: 1.2 s of what reached the
  // microphone from 0.3 s after the phrase (mostly the return) found in the speakers' recording
  // near its place by the two clocks.
  const delays = phrases.map((p, i) => {
    const from = p.end + Math.round(0.3 * RATE), to = Math.min(echo.length, from + Math.round(1.2 * RATE));
    const piece = echo.subarray(from, to);
    const at = spk.clock.sampleAt(mic.clock.timeOf(from + micLags[i].lag));
    const found = bestLag(piece, 0, piece.length, spk.x, at - Math.round(0.5 * RATE), at + Math.round(0.05 * RATE));
    let ee = 0, se = 0;
    for (let n = 0; n < piece.length; n++) {
      ee += piece[n] ** 2;
      se += spk.x[n + found.lag] ** 2;
    }
    return { delayMs: round(ms(at - found.lag)), score: round(found.score, 3), couplingDb: round(10 * Math.log10(ee / se)) };
  });
  figures.echo.forEach((e, i) => Object.assign(e, { loopbackMs: delays[i].delayMs, loopbackMatch: delays[i].score, couplingDb: delays[i].couplingDb }));
}

// The media server's count of ada's audio packets: the rate while a phrase is spoken (from
// 50 ms after it starts to its end) and in the pauses (from 300 ms after a phrase to the next).
function packets(phrases, micLags) {
  const micLag = micLags[0].lag;
  const where = (t) => mic.clock.sampleAt(t) - micLag;
  const within = (s, from, to) => phrases.some((p) => s >= p.start + from && s < p.end + to);
  const pause = (s) => phrases.some((p, i) => s >= p.end + 0.3 * RATE && s < (phrases[i + 1]?.start ?? p.end + 2 * RATE));
  const speaking = [], quiet = [];
  const audio = call.states.filter((st) => st.tracks).map((st) => ({ at: st.at, packets: st.tracks.filter((t) => t.kind === "audio").reduce((n, t) => n + t.packets, 0) }));
  for (let k = 1; k < audio.length; k++) {
    const s0 = where(audio[k - 1].at), s1 = where(audio[k].at);
    const rate = ((audio[k].packets - audio[k - 1].packets) * 1000) / (audio[k].at - audio[k - 1].at);
    if (within(s0, 0.05 * RATE, 0) && within(s1, 0.05 * RATE, 0)) speaking.push(rate);
    else if (pause(s0) && pause(s1)) quiet.push(rate);
  }
  const mean = (v) => v.reduce((a, b) => a + b, 0) / v.length;
  figures.packetsPerSecond = { speaking: round(mean(speaking), 0), pauses: round(mean(quiet), 0), polls: [speaking.length, quiet.length] };
}

function clicks() {
  const template = toFloat(burst());
  const templateD = decimate(template, 12);
  const stop = event("stop").at;
  const cont = event("continued").at;
  // The bursts in the microphone: onsets after a quiet stretch, each refined by correlation.
  const onsets = [];
  let quiet = 0;
  for (let n = 0; n < mic.x.length; n++) {
    if (Math.abs(mic.x[n]) > 0.01) {
      if (quiet > 0.3 * RATE) onsets.push(n);
      quiet = 0;
    } else quiet++;
  }
  const rows = [];
  let delay = null;
  for (const onset of onsets) {
    const m = bestLag(template, 0, template.length, mic.x, onset - 200, onset + 200).lag;
    const played = mic.clock.timeOf(m);
    const guess = listener.clock.sampleAt(played + (delay ?? 0));
    const [from, to] = delay === null ? [-0.1 * RATE, 1.0 * RATE] : [-0.15 * RATE, 0.3 * RATE];
    if (guess + from < 0 || guess + to + template.length > listener.x.length) continue;
    const got = align(template, 0, template.length, listener.x, guess + from, guess + to, { ref: templateD, sig: listenerC.d });
    // The sender's high-pass filter takes the burst's fundamental away: about 0.5 is a match.
    if (got.score < 0.3) {
      rows.push({ played, found: false });
      continue;
    }
    const d = listener.clock.timeOf(got.lag) - played;
    if (delay === null || Math.abs(d - delay) < 250) delay = d;
    rows.push({ played, found: true, delay: d, score: got.score });
  }
  const found = rows.filter((r) => r.found);
  const before = found.filter((r) => r.played < stop && r.played > stop - 10000).map((r) => r.delay);
  const base = median(before);
  const after = (t) => found.filter((r) => Math.abs(r.played - cont - t * 1000) <= 500).map((r) => r.delay - base);
  figures.clicks = {
    found: found.length,
    missed: rows.length - found.length,
    freezeMs: round(cont - stop, 0),
    baseMs: round(base),
    beforeSpreadMs: [round(Math.min(...before)), round(Math.max(...before))],
    firstSecondMaxMs: round(Math.max(...found.filter((r) => r.played >= stop && r.played <= cont + 1000).map((r) => r.delay - base))),
    changeMs: Object.fromEntries([1, 2, 5, 10, 20, 40, 60].map((t) => [`${t}s`, round(median(after(t)))])),
  };
  figures.trace = found.map((r) => [round((r.played - cont) / 1000, 2), round(r.delay - base)]);
  if (existsSync(join(dir, "wire.pcap"))) onTheWire(rows.map((r) => r.played), stop, cont);
  print();
}

// The same bursts on the wire: in Kestro's Opus stream, the first packet whose audio level says
// sound (-40 dBov or more) after a quiet one (-55 dBov or less) or a gap of 150 ms; its time
// less the burst's time in the microphone. Kestro's stream is the one whose onsets follow the
// bursts soonest; the media server's copy of it to the listener (the same number of packets,
// the n-th sent just after the n-th came in) gives the same packets' times on the way out. A
// packet holds 10 or 20 ms, so a single figure is that coarse; the medians of a few are not.
function onTheWire(played, stop, cont) {
  const streams = rtpStreams(join(dir, "wire.pcap"));
  const wall = (t) => t + call.epochOffset;
  const onsetsOf = (packets) => {
    const out = [];
    for (let k = 1; k < packets.length; k++) {
      const p = packets[k], q = packets[k - 1];
      if (p.level !== null && p.level <= 40 && (q.level === null || q.level >= 55 || p.at - q.at > 150)) out.push(k);
    }
    return out;
  };
  const timed = streams.map(({ key, packets }) => {
    const onsets = onsetsOf(packets);
    const index = played.map((t) => {
      const k = onsets.find((o) => packets[o].at >= wall(t) - 20 && packets[o].at <= wall(t) + 400);
      return k === undefined ? null : k;
    });
    const got = index.filter((k) => k !== null).map((k, i) => packets[k].at);
    const delays = played.map((t, i) => (index[i] === null ? null : packets[index[i]].at - wall(t)));
    return { key, packets, index, matched: got.length, median: median(delays.filter((d) => d !== null)) };
  }).filter((l) => l.matched >= played.length / 2).sort((a, b) => a.median - b.median);
  if (!timed.length) return;
  const up = timed[0];
  const legs = [{ name: "fromKestro", stream: up.key, times: up.index.map((k) => (k === null ? null : up.packets[k].at)) }];
  const copy = streams.filter((s) => s.key !== up.key && Math.abs(s.packets.length - up.packets.length) <= 2)
    .map((s) => ({ s, gap: median(s.packets.slice(0, up.packets.length).map((p, k) => p.at - up.packets[k].at)) }))
    .filter((c) => c.gap > 0 && c.gap < 100).sort((a, b) => a.gap - b.gap)[0];
  if (copy) legs.push({ name: "toListener", stream: copy.s.key, times: up.index.map((k) => (k === null || !copy.s.packets[k] ? null : copy.s.packets[k].at)) });
  figures.wire = {};
  for (const leg of legs) {
    const rows = played.map((t, k) => ({ t, d: leg.times[k] === null ? null : leg.times[k] - wall(t) })).filter((r) => r.d !== null);
    const base = median(rows.filter((r) => r.t < stop && r.t > stop - 10000).map((r) => r.d));
    const after = (x) => rows.filter((r) => Math.abs(r.t - cont - x * 1000) <= 500).map((r) => r.d - base);
    figures.wire[leg.name] = {
      stream: leg.stream, matched: rows.length, baseMs: round(base),
      firstSecondMaxMs: round(Math.max(...rows.filter((r) => r.t >= stop && r.t <= cont + 1000).map((r) => r.d - base))),
      changeMs: Object.fromEntries([1, 2, 5, 10, 20, 40, 60].map((x) => [`${x}s`, round(median(after(x)))])),
      trace: rows.map((r) => [round((r.t - cont) / 1000, 2), round(r.d - base)]),
    };
  }
}

function print() {
  if (figures.phrases) {
    console.log(`listener's overall gain against the speech: ${figures.gainDb} dB`);
    console.log("| phrase | ms | audible % | holes | longest hole ms | samples >= 32000 | peak dBFS | gain dB | delay ms | mic rest dB |");
    console.log("|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|");
    for (const p of figures.phrases)
      console.log(`| ${p.phrase} | ${p.ms} | ${p.audiblePct} | ${p.holes} | ${p.longestMs} | ${p.clipped} | ${p.peakDbfs} | ${p.gainDb} | ${p.delayMs}${p.lagFallback ? " (run's)" : ""} | ${p.micRestDb} |`);
  }
  if (figures.echo) {
    console.log("| return | alone ms | echo at the mic dBFS | sent dBFS | echo left dB | speakers to mic ms | coupling dB |");
    console.log("|--:|--:|--:|--:|--:|--:|--:|");
    for (const e of figures.echo)
      console.log(`| ${e.ret} | ${e.aloneMs} | ${e.echoDbfs} | ${e.sentDbfs} | ${e.leftDb} | ${e.loopbackMs}${e.loopbackMatch < 0.9 ? ` (match ${e.loopbackMatch})` : ""} | ${e.couplingDb} |`);
  }
  if (figures.packetsPerSecond) {
    const p = figures.packetsPerSecond;
    console.log(`packets/s at the media server: ${p.speaking} while speaking, ${p.pauses} in the pauses`);
  }
  if (figures.clicks) {
    const c = figures.clicks;
    console.log(`bursts: ${c.found} found, ${c.missed} missed; Kestro stopped for ${c.freezeMs} ms`);
    console.log(`mouth to ear before the stop: ${c.baseMs} ms (last 10 s: ${c.beforeSpreadMs[0]} to ${c.beforeSpreadMs[1]}; offsets of the recorders included)`);
    console.log(`change at the listener, most in the first second: +${c.firstSecondMaxMs} ms`);
    console.log("| after | " + Object.keys(c.changeMs).join(" | ") + " |");
    console.log("|--|" + Object.keys(c.changeMs).map(() => "--:").join("|") + "|");
    console.log("| at the listener, change ms | " + Object.values(c.changeMs).join(" | ") + " |");
    for (const [name, w] of Object.entries(figures.wire ?? {}))
      console.log(`| ${name === "fromKestro" ? "on the wire from Kestro" : "on the wire to the listener"} (base ${w.baseMs} ms, first second max +${w.firstSecondMaxMs}) | ` + Object.values(w.changeMs).join(" | ") + " |");
  }
}
