// Audio devices and settings, the microphone test and the level ticks.
import { readJson, writeJson } from "../../storage";
import type { AudioSettings } from "../../types";
import { DEFAULT_AUDIO_SETTINGS, LevelSimulator } from "../audio";
import { INPUT_DEVICES, OUTPUT_DEVICES } from "../content";
import { ClientErrorCode } from "../../errors";
import { STORAGE_KEYS, type MockContext } from "../context";
import { apiError } from "../failures";
import type { VoiceRoom } from "../room";

export class AudioArea {
  readonly #ctx: MockContext;
  readonly #room: VoiceRoom;
  readonly #levels: LevelSimulator;
  #micTest = false;
  #levelSubscription = false;
  #levelTimer: ReturnType<typeof setInterval> | null = null;
  /** The chosen microphone is the unplugged one: choosing another brings the input back. */
  #inputFailed = false;
  /** No sound server runs (the machine's state: it outlasts sign-outs). */
  #serverAway = false;

  constructor(ctx: MockContext, room: VoiceRoom) {
    this.#ctx = ctx;
    this.#room = room;
    this.#levels = new LevelSimulator(ctx.random);
    ctx.onRunEnd(() => {
      if (this.#levelTimer !== null) clearInterval(this.#levelTimer);
      this.#levelTimer = null;
      this.#micTest = false;
      this.#levelSubscription = false;
      this.#inputFailed = false;
    });
  }

  /** Stops or starts the sound server (the console hook). */
  setSoundServer(answering: boolean): void {
    this.#serverAway = !answering;
    this.syncLevels();
  }

  listAudioDevices() {
    return this.#ctx.reply(120, () => {
      if (this.#serverAway) throw apiError(ClientErrorCode.AUDIO, "audio: audio device error: the sound server does not answer");
      return this.#devices();
    });
  }

  #devices() {
    return {
      inputs: INPUT_DEVICES.map((d, i) => ({ id: d.id, name: d.name, isDefault: i === 0 })),
      outputs: OUTPUT_DEVICES.map((d, i) => ({ id: d.id, name: d.name, isDefault: i === 0 })),
    };
  }

  #audioSettings(): AudioSettings {
    const stored = readJson(this.#ctx.storage, STORAGE_KEYS.audio);
    if (!stored || typeof stored !== "object" || Array.isArray(stored)) return structuredClone(DEFAULT_AUDIO_SETTINGS);
    return { ...structuredClone(DEFAULT_AUDIO_SETTINGS), ...(stored as Partial<AudioSettings>) };
  }

  getAudioSettings() {
    return this.#ctx.reply(60, () => this.#audioSettings());
  }

  setAudioSettings(settings: object) {
    const ctx = this.#ctx;
    return ctx.reply(20, () => {
      const next = { ...structuredClone(DEFAULT_AUDIO_SETTINGS), ...(settings as Partial<AudioSettings>) };
      writeJson(ctx.storage, STORAGE_KEYS.audio, next);
      const device = INPUT_DEVICES.find((d) => d.id === next.inputDevice);
      const failed = device !== undefined && !device.connected;
      if (failed) {
        ctx.after(350, () => ctx.emit("deviceError", { input: true, message: "device not available" }));
      } else if (this.#inputFailed) {
        ctx.after(350, () => ctx.emit("deviceRecovered", { input: true }));
      }
      this.#inputFailed = failed;
      return null;
    });
  }

  async setMicTest(enabled: boolean) {
    this.#micTest = enabled;
    this.syncLevels();
    return null;
  }

  async subscribeAudioLevels(enabled: boolean) {
    this.#levelSubscription = enabled;
    this.syncLevels();
    return null;
  }

  /** Runs the level ticks exactly while something listens to them, and says what the core's
   *  engine would of the sound server: lost while it runs without one, and no longer once it
   *  answers or the engine is released. */
  syncLevels(): void {
    const ctx = this.#ctx;
    const engine = this.#micTest || this.#levelSubscription || ctx.voice.state !== "idle";
    const lost = engine && this.#serverAway;
    if (lost !== ctx.soundServerLost) {
      ctx.soundServerLost = lost;
      ctx.emit("soundServer", { answering: !lost });
    }
    const wanted = this.#micTest || this.#levelSubscription || ctx.voice.state === "connected";
    if (wanted && this.#levelTimer === null) {
      this.#levelTimer = setInterval(() => this.#levelTick(), 50);
    } else if (!wanted && this.#levelTimer !== null) {
      clearInterval(this.#levelTimer);
      this.#levelTimer = null;
    }
  }

  #levelTick(): void {
    const ctx = this.#ctx;
    const room = this.#room;
    // Nothing is captured while the server is away.
    const levels = this.#serverAway
      ? { inputDb: -100, voiceDb: -100, speaking: false }
      : this.#levels.tick(ctx.now(), {
          settings: this.#audioSettings(),
          muted: ctx.voice.selfMute,
          deafened: ctx.voice.selfDeaf,
          pttPressed: room.pttPressed,
          pttReleasedAt: room.pttReleasedAt,
        });
    ctx.emit("audioLevels", levels);
    if (ctx.voice.state === "connected" && ctx.me && levels.speaking !== room.selfSpeaking) {
      room.selfSpeaking = levels.speaking;
      ctx.emit("speaking", { userId: ctx.me.id, speaking: levels.speaking });
    }
  }
}
