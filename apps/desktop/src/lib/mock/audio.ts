// Simulated microphone levels and connection statistics.
import type { Random } from "./random";
import { between, chance } from "./random";
import type { AudioLevels, AudioSettings, NoiseSuppression, VoiceStats } from "../types";

export const DEFAULT_AUDIO_SETTINGS: AudioSettings = {
  inputDevice: null,
  outputDevice: null,
  echoCancellation: true,
  noiseSuppression: "standard",
  autoGain: true,
  highPass: true,
  gate: { mode: "auto" },
  inputGain: 1,
  outputVolume: 1,
  effectsVolume: 1,
};

const NOISE_SHIFT: Record<NoiseSuppression, number> = { off: 6, light: 3, standard: 0, strong: -3 };
const AUTO_THRESHOLD_DB = -46;
const GATE_HOLD_MS = 220;

const clamp = (value: number, min: number, max: number) => Math.min(max, Math.max(min, value));

export interface GateInput {
  settings: AudioSettings;
  muted: boolean;
  deafened: boolean;
  pttPressed: boolean;
  /** When the push-to-talk key was last released, or -Infinity. */
  pttReleasedAt: number;
}

/** One microphone: talk bursts alternating with silence, and the voice gate. */
export class LevelSimulator {
  #speech = false;
  #burstEnds = 0;
  #phase = 0;
  #gateOpenUntil = -Infinity;
  readonly #random: Random;

  constructor(random: Random) {
    this.#random = random;
  }

  tick(now: number, input: GateInput): AudioLevels {
    const r = this.#random;
    if (now >= this.#burstEnds) {
      this.#speech = !this.#speech;
      this.#burstEnds = now + (this.#speech ? between(r, 700, 2600) : between(r, 900, 3200));
    }
    const { settings } = input;
    this.#phase += between(r, 0.6, 1.4);
    let level = this.#speech
      ? -22 + 8 * Math.sin(this.#phase) + between(r, -4, 4)
      : -60 + between(r, -2, 2) + (NOISE_SHIFT[settings.noiseSuppression] ?? 0);
    level += settings.inputGain > 0 ? 20 * Math.log10(settings.inputGain) : -100;
    const inputDb = clamp(level, -100, 0);

    let open: boolean;
    if (settings.gate.mode === "pushToTalk") {
      open = input.pttPressed || now - input.pttReleasedAt <= settings.gate.releaseMs;
    } else {
      const threshold = settings.gate.mode === "manual" ? settings.gate.thresholdDb : AUTO_THRESHOLD_DB;
      if (inputDb > threshold) this.#gateOpenUntil = now + GATE_HOLD_MS;
      open = now < this.#gateOpenUntil;
    }
    const speaking = open && !input.muted && !input.deafened;
    return { inputDb, voiceDb: speaking ? Math.min(0, inputDb + 3) : -100, speaking };
  }
}

export interface StatsInput {
  speakingRemotes: number;
  watchedStreams: number;
  selfSpeaking: boolean;
  sharing: boolean;
}

/** One sample a second, with occasional loss spikes of 2 to 4.5 s. */
export class StatsSimulator {
  #spikeUntil = -Infinity;
  readonly #random: Random;

  constructor(random: Random) {
    this.#random = random;
  }

  sample(now: number, input: StatsInput): VoiceStats {
    const r = this.#random;
    if (now >= this.#spikeUntil && chance(r, 0.04)) this.#spikeUntil = now + between(r, 2000, 4500);
    const spike = now < this.#spikeUntil;
    let rtt = between(r, 7, 10);
    if (chance(r, 0.15)) rtt += between(r, 1, 3);
    if (spike) rtt += between(r, 6, 25);
    const lossIn = spike ? Math.round(between(r, 1.5, 8) * 10) / 10 : chance(r, 0.1) ? 0.2 : 0;
    const lossOut = spike && chance(r, 0.5) ? between(r, 0.5, 4) : 0;
    let inKbps = between(r, 18, 28);
    for (let i = 0; i < input.speakingRemotes; i++) inKbps += between(r, 22, 34);
    for (let i = 0; i < input.watchedStreams; i++) inKbps += between(r, 2400, 3800);
    let outKbps = input.selfSpeaking ? between(r, 25, 40) : between(r, 3, 8);
    if (input.sharing) outKbps += between(r, 2500, 4500);
    let jitter = between(r, 1, 4);
    if (spike) jitter += between(r, 5, 20);
    let buffer = between(r, 20, 32);
    if (spike) buffer += between(r, 10, 30);
    const rttMs = Math.round(rtt);
    const jitterBufferMs = Math.round(buffer);
    return {
      rttMs,
      lossInPct: lossIn,
      lossOutPct: Math.round(lossOut * 10) / 10,
      inKbps: Math.round(inKbps),
      outKbps: Math.round(outKbps),
      jitterMs: Math.round(jitter),
      jitterBufferMs,
      estimatedLatencyMs: 24 + rttMs + jitterBufferMs,
      shareOut: null,
      streamIn: null,
    };
  }
}
