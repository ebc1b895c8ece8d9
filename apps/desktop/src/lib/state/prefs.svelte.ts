// Window and sound preferences, kept in local storage.
import { backend, type Backend } from "../backend";
import { pageStorage, readJson, writeJson, type StorageLike } from "../storage";
import { STORAGE_KEYS, flagText, mergeStored, readText, writeText } from "./stored";

export class WindowPrefs {
  readonly #backend: Backend;
  readonly #storage: StorageLike | null;
  closeToTray = $state(true);
  notifyMentions = $state(true);

  constructor(backend: Backend, storage: StorageLike | null) {
    this.#backend = backend;
    this.#storage = storage;
    this.closeToTray = readText(storage, STORAGE_KEYS.closeToTray) !== "0";
    const notify = readText(storage, STORAGE_KEYS.notifyMentions);
    this.notifyMentions = notify === null || notify === "1";
  }

  /** Tells the shell the stored choice; the root runs it at start. */
  init(): void {
    this.#backend.setCloseToTray(this.closeToTray).catch(() => {});
  }

  setCloseToTray(on: boolean): void {
    this.closeToTray = on;
    writeText(this.#storage, STORAGE_KEYS.closeToTray, flagText(on));
    this.#backend.setCloseToTray(on).catch(() => {});
  }

  setNotifyMentions(on: boolean): void {
    this.notifyMentions = on;
    writeText(this.#storage, STORAGE_KEYS.notifyMentions, flagText(on));
  }
}

export type SoundEffect = "join" | "leave" | "userJoin" | "userLeave" | "mute" | "unmute" | "message" | "nudge";

export interface SoundSwitches {
  voice: boolean;
  toggles: boolean;
  messages: boolean;
}

const DEFAULT_SOUNDS: Readonly<SoundSwitches> = { voice: true, toggles: true, messages: true };
const MESSAGE_SPACING_MS = 1500;

function switchOf(sound: SoundEffect): keyof SoundSwitches {
  if (sound === "message") return "messages";
  if (sound === "mute" || sound === "unmute") return "toggles";
  return "voice";
}

export class SoundPrefs {
  readonly #backend: Backend;
  readonly #storage: StorageLike | null;
  prefs = $state.raw<SoundSwitches>({ ...DEFAULT_SOUNDS });
  #lastMessageAt: number | null = null;

  constructor(backend: Backend, storage: StorageLike | null) {
    this.#backend = backend;
    this.#storage = storage;
    this.prefs = mergeStored(DEFAULT_SOUNDS, readJson(storage, STORAGE_KEYS.sounds));
  }

  set(name: keyof SoundSwitches, on: boolean): void {
    this.prefs = { ...this.prefs, [name]: on };
    writeJson(this.#storage, STORAGE_KEYS.sounds, this.prefs);
  }

  /** Plays a sound if its switch is on; message sounds are spaced so that a
   *  burst of messages chimes once. */
  play(sound: SoundEffect): void {
    if (!this.prefs[switchOf(sound)]) return;
    if (sound === "message") {
      const now = Date.now();
      if (this.#lastMessageAt !== null && now - this.#lastMessageAt < MESSAGE_SPACING_MS) return;
      this.#lastMessageAt = now;
    }
    this.preview(sound);
  }

  /** Plays regardless of the switches (the settings page's try button). */
  preview(sound: SoundEffect): void {
    this.#backend.playSound(sound).catch(() => {});
  }
}

export const windowPrefs = new WindowPrefs(backend, pageStorage());
export const soundPrefs = new SoundPrefs(backend, pageStorage());
