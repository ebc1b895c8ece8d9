// What the voice call bench plays into the microphone and how it reads the recordings back:
// levels of 10 ms frames, alignment by cross-correlation, and the clock of a recording's blocks.
export const RATE = 48000;
export const FRAME = RATE / 100;

// The "click" of the delay scenario: 100 ms of a voiced sound (160 Hz and its harmonics, a 3 ms
// rise and a 20 ms fall, peaks at -12 dBFS), which the voice gate lets through as it would a
// syllable, where a bare click of a millisecond may not open it.
export function burst() {
  const n = RATE / 10;
  const out = new Int16Array(n);
  const wave = new Float64Array(n);
  let peak = 0;
  for (let i = 0; i < n; i++) {
    let v = 0;
    for (let k = 1; k <= 15; k++) v += Math.sin((2 * Math.PI * 160 * k * i) / RATE + k * k) / k;
    const t = i / RATE;
    wave[i] = v * Math.min(1, t / 0.003, (0.1 - t) / 0.02);
    peak = Math.max(peak, Math.abs(wave[i]));
  }
  const scale = (10 ** (-12 / 20) * 32767) / peak;
  for (let i = 0; i < n; i++) out[i] = Math.round(wave[i] * scale);
  return out;
}

export function toFloat(int16) {
  const out = new Float32Array(int16.length);
  for (let i = 0; i < int16.length; i++) out[i] = int16[i] / 32768;
  return out;
}

// The level of the frame of `FRAME` samples at `start` in dBFS (a sine at full scale: -3 dB);
// -150 for digital silence or outside the signal.
export function frameDb(x, start, length = FRAME) {
  let sum = 0;
  for (let i = Math.max(0, start); i < Math.min(x.length, start + length); i++) sum += x[i] * x[i];
  return sum > 0 ? 10 * Math.log10(sum / length) : -150;
}
export function energy(x, start, length) {
  let sum = 0;
  for (let i = Math.max(0, start); i < Math.min(x.length, start + length); i++) sum += x[i] * x[i];
  return sum;
}

// Mean of blocks of `factor` samples: the signal at a lower rate, for coarse alignment.
export function decimate(x, factor) {
  const out = new Float32Array(Math.floor(x.length / factor));
  for (let i = 0; i < out.length; i++) {
    let s = 0;
    for (let k = 0; k < factor; k++) s += x[i * factor + k];
    out[i] = s / factor;
  }
  return out;
}

// The lag L in [from, to] that best lines ref[a..b) up with sig[a+L..b+L): normalised
// cross-correlation, computed directly.
export function bestLag(ref, a, b, sig, from, to) {
  let refEnergy = 0;
  for (let i = a; i < b; i++) refEnergy += ref[i] * ref[i];
  let best = { lag: from, score: -Infinity };
  for (let lag = from; lag <= to; lag++) {
    let dot = 0, e = 0;
    for (let i = a; i < b; i++) {
      const j = i + lag;
      if (j < 0 || j >= sig.length) continue;
      dot += ref[i] * sig[j];
      e += sig[j] * sig[j];
    }
    const score = e > 0 ? dot / Math.sqrt(refEnergy * e) : -Infinity;
    if (score > best.score) best = { lag, score };
  }
  return best;
}

// Lines ref[a..b) up with sig within lags [from, to] (samples at RATE): first on signals
// decimated by 12 (4 kHz), then on the full signals within one coarse step of the best.
export function align(ref, a, b, sig, from, to, coarse) {
  const f = 12;
  const r = coarse?.ref ?? decimate(ref, f);
  const s = coarse?.sig ?? decimate(sig, f);
  const rough = bestLag(r, Math.floor(a / f), Math.floor(b / f), s, Math.floor(from / f), Math.ceil(to / f));
  const fine = bestLag(ref, a, b, sig, rough.lag * f - 2 * f, rough.lag * f + 2 * f);
  return { lag: fine.lag, score: fine.score, rough: rough.score };
}

// The clock of a recording from its index ([ms, samples so far] per block): the time at which
// sample n was captured or arrived, taking each block's earliest plausible time (its arrival
// less the samples it ended with), the least of those within a second either side, which
// leaves out blocks the reading process took late.
export function clock(index) {
  const offsets = index.map(([at, end]) => at - (end / RATE) * 1000);
  const ends = index.map(([, end]) => end);
  const windowBlocks = (n) => {
    let lo = 0, hi = ends.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (ends[mid] < n) lo = mid + 1;
      else hi = mid;
    }
    return Math.min(lo, ends.length - 1);
  };
  const timeOf = (n) => {
    const at = windowBlocks(n);
    const span = RATE;
    let best = Infinity;
    for (let k = at; k >= 0 && ends[k] >= n - span; k--) best = Math.min(best, offsets[k]);
    for (let k = at; k < ends.length && ends[k] <= n + span; k++) best = Math.min(best, offsets[k]);
    return best + (n / RATE) * 1000;
  };
  const sampleAt = (ms) => {
    // timeOf is increasing in n up to the window's changes; a bisection finds the sample.
    let lo = 0, hi = ends[ends.length - 1];
    while (hi - lo > 1) {
      const mid = (lo + hi) >> 1;
      if (timeOf(mid) < ms) lo = mid;
      else hi = mid;
    }
    return lo;
  };
  return { timeOf, sampleAt };
}
