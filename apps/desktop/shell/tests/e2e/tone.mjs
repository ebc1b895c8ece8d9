// The voice test's signal: a sine written into the private microphone, and its level in what
// the shell plays out, found with the Goertzel filter at the tone's own frequency.

export const RATE = 48000;
// 1130 Hz: a whole number of periods in a 100 ms block, and no note of the interface sounds.
export const TONE_HZ = 1130;
export const BLOCK_SAMPLES = RATE / 10;

/** `samples` samples of a sine of `amplitude` (full scale 1) as 16-bit little-endian PCM. */
export function toneBlock(hz, amplitude, samples) {
  const out = Buffer.alloc(samples * 2);
  for (let i = 0; i < samples; i++) out.writeInt16LE(Math.round(amplitude * 32767 * Math.sin((2 * Math.PI * hz * i) / RATE)), i * 2);
  return out;
}

/**
 * The amplitude of the `hz` component of a block of 16-bit samples (full scale 1), and the
 * block's RMS: a sine of amplitude A alone gives {tone: A, rms: A / √2}.
 */
export function toneLevel(samples, hz) {
  const coeff = 2 * Math.cos((2 * Math.PI * hz) / RATE);
  let s1 = 0, s2 = 0, energy = 0;
  for (let i = 0; i < samples.length; i++) {
    const x = samples[i] / 32768;
    energy += x * x;
    const s0 = x + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return { tone: (2 * Math.sqrt(Math.max(0, power))) / samples.length, rms: Math.sqrt(energy / samples.length) };
}
