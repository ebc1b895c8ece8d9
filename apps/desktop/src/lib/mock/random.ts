// Randomness of the demo backend. The product draws from Math.random; tests
// pass a seed so that every delay, id and simulated choice repeats exactly.

export interface Random {
  /** Uniform in [0, 1). */
  next(): number;
}

export const systemRandom: Random = { next: () => Math.random() };

/** mulberry32: tiny, fast and good enough for demo data. */
export function seededRandom(seed: number): Random {
  let state = seed >>> 0;
  return {
    next() {
      state = (state + 0x6d2b79f5) >>> 0;
      let t = state;
      t = Math.imul(t ^ (t >>> 15), t | 1);
      t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
      return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    },
  };
}

/** Uniform in [min, max]. */
export function between(random: Random, min: number, max: number): number {
  return min + (max - min) * random.next();
}

/** Whole number uniform in [min, max]. */
export function intBetween(random: Random, min: number, max: number): number {
  return Math.floor(min + (max - min + 1) * random.next());
}

export function pick<T>(random: Random, items: readonly T[]): T {
  return items[Math.floor(random.next() * items.length)] as T;
}

export function chance(random: Random, probability: number): boolean {
  return random.next() < probability;
}

const CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

/** 26 characters: ten of the time in Crockford base 32, sixteen random ones. */
export function ulidText(random: Random, now: number): string {
  let time = Math.max(0, Math.floor(now));
  let head = "";
  for (let i = 0; i < 10; i++) {
    head = CROCKFORD[time % 32] + head;
    time = Math.floor(time / 32);
  }
  let tail = "";
  for (let i = 0; i < 16; i++) tail += CROCKFORD[Math.floor(random.next() * 32)];
  return head + tail;
}

export function randomText(random: Random, alphabet: string, length: number): string {
  let text = "";
  for (let i = 0; i < length; i++) text += alphabet[Math.floor(random.next() * alphabet.length)];
  return text;
}
