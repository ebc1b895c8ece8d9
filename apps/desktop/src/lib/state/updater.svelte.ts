// The self-updater's status as the shell reports it, and the user's answers.
import { backend, type Backend } from "../backend";
import { normalizeError } from "../errors";
import { errorText, texts } from "../texts";
import type { UpdateStatus } from "../types";
import { appState } from "./app.svelte";
import { confirmState, type ConfirmState } from "./confirm.svelte";
import { toastState, type ToastState } from "./toast.svelte";

export class UpdaterState {
  readonly #backend: Backend;
  readonly #toasts: ToastState;
  readonly #confirm: ConfirmState;
  readonly #inVoice: () => boolean;
  status = $state.raw<UpdateStatus>({ state: "idle" });
  version = $state("");

  constructor(backend: Backend, toasts: ToastState, confirm: ConfirmState, inVoice: () => boolean) {
    this.#backend = backend;
    this.#toasts = toasts;
    this.#confirm = confirm;
    this.#inVoice = inVoice;
  }

  async init(): Promise<void> {
    await this.#backend.onUpdateStatus((status) => (this.status = status as UpdateStatus)).catch(() => {});
    // A pushed status may be among the events the shell dropped for a page that fell behind.
    await this.#backend.onResync(() => void this.#readStatus()).catch(() => {});
    await this.#readStatus();
    try {
      this.version = await this.#backend.appVersion();
    } catch {
      // Shown without a version.
    }
  }

  async #readStatus(): Promise<void> {
    try {
      this.status = (await this.#backend.getUpdateStatus()) as UpdateStatus;
    } catch {
      // The pushed status arrives anyway.
    }
  }

  async check(): Promise<void> {
    try {
      await this.#backend.checkForUpdates();
    } catch (error) {
      this.#toasts.error(errorText(normalizeError(error)));
    }
  }

  defer(): void {
    this.status = { ...this.status, restartIn: null };
    this.#backend.deferUpdate().catch(() => {});
  }

  async install(): Promise<void> {
    if (this.status.state !== "ready") return;
    if (this.#inVoice()) {
      const restart = await this.#confirm.ask({
        title: texts.updates.restartTitle,
        body: texts.updates.restartInVoice,
        confirmLabel: texts.updates.restart,
      });
      if (!restart) return;
    }
    try {
      await this.#backend.installUpdate();
    } catch (error) {
      this.#toasts.error(errorText(normalizeError(error)));
    }
  }
}

export const updaterState = new UpdaterState(backend, toastState, confirmState, () => appState.voice.state !== "idle");
