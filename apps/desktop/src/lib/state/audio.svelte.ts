// The shell's audio settings, devices and push-to-talk binding as the
// settings page edits them. Slider moves are saved once they come to rest.
import { backend, type Backend } from "../backend";
import { pageStorage, readJson, type StorageLike } from "../storage";
import { errorText, texts } from "../texts";
import { normalizeError } from "../errors";
import { trUpper } from "../formats";
import { STORAGE_KEYS, removeKey } from "./stored";
import { toastState, type ToastState } from "./toast.svelte";
import type { AudioDevices, AudioSettings, GateSetting, PttBinding } from "../types";

export type GateMode = GateSetting["mode"];

export type LoadState = "idle" | "loading" | "ready" | "error";

export const SAVE_DELAY_MS = 150;
export const THRESHOLD_MIN = -80;
export const THRESHOLD_MAX = 0;
export const RELEASE_MIN = 0;
export const RELEASE_MAX = 2000;

const clamp = (value: number, min: number, max: number) => Math.min(max, Math.max(min, value));

function isBinding(value: unknown): value is PttBinding {
  if (value === null || typeof value !== "object") return false;
  const v = value as Record<string, unknown>;
  return typeof v.code === "string" && typeof v.label === "string";
}

const KEY_LABELS: Readonly<Record<string, string>> = {
  Space: "Boşluk",
  CapsLock: "Caps Lock",
  Backquote: "\u0060",
  Tab: "Tab",
  ShiftLeft: "Sol Shift",
  ShiftRight: "Sağ Shift",
  ControlLeft: "Sol Ctrl",
  ControlRight: "Sağ Ctrl",
  AltLeft: "Sol Alt",
  AltRight: "Alt Gr",
  MetaLeft: "Sol Win",
  MetaRight: "Sağ Win",
  Enter: "Enter",
  Insert: "Insert",
  Delete: "Delete",
  Home: "Home",
  End: "End",
  PageUp: "Page Up",
  PageDown: "Page Down",
  ArrowUp: "Yukarı ok",
  ArrowDown: "Aşağı ok",
  ArrowLeft: "Sol ok",
  ArrowRight: "Sağ ok",
};

/** The label shown for a push-to-talk key, from a key event's code and key. */
export function pttKeyLabel(code: string, key = ""): string {
  if (Object.hasOwn(KEY_LABELS, code)) return KEY_LABELS[code]!;
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1]!;
  m = /^Digit([0-9])$/.exec(code);
  if (m) return m[1]!;
  m = /^Numpad(.+)$/.exec(code);
  if (m) return "Num " + m[1];
  if (/^F[0-9]+$/.test(code)) return code;
  if (Array.from(key).length === 1) return trUpper(key);
  return code;
}

export class AudioSettingsState {
  readonly #backend: Backend;
  readonly #toasts: ToastState;
  readonly #storage: StorageLike | null;
  settings = $state.raw<AudioSettings | null>(null);
  devices = $state.raw<AudioDevices>({ inputs: [], outputs: [] });
  loadState = $state<LoadState>("idle");
  /** The device lists could not be read (as while the sound server is away): they are empty,
   *  the rest of the settings works, and the lists are read again on `load` and `refreshDevices`. */
  devicesFailed = $state(false);
  micTest = $state(false);
  pttBinding = $state.raw<PttBinding | null>(null);
  gateMode = $derived<GateMode>(this.settings?.gate.mode ?? "auto");
  lastThresholdDb = -50;
  lastReleaseMs = 200;
  #saveTimer: ReturnType<typeof setTimeout> | null = null;
  #pttDown = false;

  constructor(backend: Backend, toasts: ToastState, storage: StorageLike | null) {
    this.#backend = backend;
    this.#toasts = toasts;
    this.#storage = storage;
  }

  #errorToast(error: unknown): void {
    this.#toasts.error(errorText(normalizeError(error)));
  }

  async load(force = false): Promise<void> {
    if (this.loadState === "loading") return;
    if (this.loadState === "ready" && !force) {
      if (this.devicesFailed) await this.refreshDevices();
      return;
    }
    this.loadState = "loading";
    try {
      const [settings, devices, binding] = await Promise.all([
        this.#backend.getAudioSettings() as Promise<AudioSettings>,
        this.#readDevices(),
        this.#backend.getPttBinding() as Promise<PttBinding | null>,
      ]);
      this.settings = settings;
      if (devices) this.devices = devices;
      // A binding kept by earlier versions of the page moves to the shell once.
      const stored = readJson(this.#storage, STORAGE_KEYS.pttBinding);
      removeKey(this.#storage, STORAGE_KEYS.pttBinding);
      if (!binding && isBinding(stored)) await this.setPttBinding({ code: stored.code, label: stored.label });
      else this.pttBinding = binding ?? null;
      const gate = settings.gate;
      if (gate.mode === "manual") this.lastThresholdDb = gate.thresholdDb;
      if (gate.mode === "pushToTalk") this.lastReleaseMs = gate.releaseMs;
      this.loadState = "ready";
    } catch (error) {
      this.loadState = "error";
      this.#toasts.error(texts.audio.loadFailed, errorText(normalizeError(error)));
    }
  }

  async refreshDevices(): Promise<void> {
    const devices = await this.#readDevices();
    if (devices) this.devices = devices;
  }

  /** The lists, or null when they cannot be read; either way `devicesFailed` says which. The
   *  settings page shows why (the sound server's notice covers its absence), so no toast. */
  async #readDevices(): Promise<AudioDevices | null> {
    try {
      const devices = (await this.#backend.listAudioDevices()) as AudioDevices;
      this.devicesFailed = false;
      return devices;
    } catch {
      this.devicesFailed = true;
      return null;
    }
  }

  update(patch: Partial<AudioSettings>, immediate = false): void {
    if (!this.settings) return;
    this.settings = { ...this.settings, ...patch };
    if (this.#saveTimer !== null) clearTimeout(this.#saveTimer);
    this.#saveTimer = null;
    if (immediate) this.#save();
    else
      this.#saveTimer = setTimeout(() => {
        this.#saveTimer = null;
        this.#save();
      }, SAVE_DELAY_MS);
  }

  #save(): void {
    if (!this.settings) return;
    const copy = JSON.parse(JSON.stringify(this.settings)) as AudioSettings;
    this.#backend.setAudioSettings(copy).catch((error) => this.#errorToast(error));
  }

  setGateMode(mode: string): void {
    const gate: GateSetting =
      mode === "manual"
        ? { mode: "manual", thresholdDb: this.lastThresholdDb }
        : mode === "pushToTalk"
          ? { mode: "pushToTalk", releaseMs: this.lastReleaseMs }
          : { mode: "auto" };
    this.update({ gate }, true);
  }

  setThreshold(db: number): void {
    const thresholdDb = clamp(Math.round(db), THRESHOLD_MIN, THRESHOLD_MAX);
    this.lastThresholdDb = thresholdDb;
    this.update({ gate: { mode: "manual", thresholdDb } });
  }

  setReleaseMs(ms: number): void {
    const releaseMs = clamp(Math.round(ms), RELEASE_MIN, RELEASE_MAX);
    this.lastReleaseMs = releaseMs;
    this.update({ gate: { mode: "pushToTalk", releaseMs } });
  }

  async setMicTest(on: boolean): Promise<void> {
    this.micTest = on;
    try {
      await this.#backend.setMicTest(on);
    } catch (error) {
      this.micTest = false;
      this.#errorToast(error);
    }
  }

  subscribeLevels(on: boolean): void {
    this.#backend.subscribeAudioLevels(on).catch(() => {});
  }

  async setPttBinding(binding: PttBinding | null): Promise<void> {
    const previous = this.pttBinding;
    this.pttBinding = binding;
    try {
      await this.#backend.setPttBinding(binding);
    } catch (error) {
      this.pttBinding = previous;
      this.#errorToast(error);
    }
  }

  /** True when the key is the page's own push-to-talk key and was consumed. */
  handlePttKey(code: string, down: boolean): boolean {
    if (this.#backend.nativePushToTalk) return false;
    if (this.gateMode !== "pushToTalk" || !this.pttBinding || code !== this.pttBinding.code) return false;
    if (down !== this.#pttDown) {
      this.#pttDown = down;
      this.#backend.setPushToTalk(down).catch(() => {});
    }
    return true;
  }

  releasePtt(): void {
    if (!this.#pttDown) return;
    this.#pttDown = false;
    this.#backend.setPushToTalk(false).catch(() => {});
  }
}

export const audioSettingsState = new AudioSettingsState(backend, toastState, pageStorage());
