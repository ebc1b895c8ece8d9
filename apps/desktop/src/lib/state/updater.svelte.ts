// The self-updater's status as the shell reports it, and the user's answers.
import { backend, type Backend } from "../backend";
import { normalizeError } from "../errors";
import { errorText, texts } from "../texts";
import type { UpdateCause, UpdateStatus } from "../types";
import { appState } from "./app.svelte";
import { confirmState, type ConfirmState } from "./confirm.svelte";
import { toastState, type ToastState } from "./toast.svelte";

/** What a failed step says: a check the server did not answer, answered unreadably or that this
 *  build cannot make, a download that did not come whole or failed its signature check, or an
 *  installation, with what could not be done where it is known. */
export function updateErrorText(status: UpdateStatus): { text: string; cause?: string } {
  const t = texts.updates;
  if (status.failure === "download") return { text: status.cause === "signature" ? t.failed.signature : t.failed.download };
  if (status.failure !== "install") {
    if (status.cause === "unreadable") return { text: t.failed.unreadable };
    if (status.cause === "noKey") return { text: t.failed.noKey };
    return { text: t.state.error };
  }
  const causes: Partial<Record<UpdateCause, string>> = t.cause;
  const cause = status.cause ? causes[status.cause] : undefined;
  return cause ? { text: t.failed.install, cause } : { text: t.failed.install };
}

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
    await this.#backend.onUpdateStatus((status) => this.#take(status as UpdateStatus)).catch(() => {});
    // A pushed status may be among the events the shell dropped for a page that fell behind.
    await this.#backend.onResync(() => void this.#readStatus()).catch(() => {});
    await this.#readStatus();
    try {
      this.version = await this.#backend.appVersion();
    } catch {
      // Shown without a version.
    }
  }

  #take(status: UpdateStatus): void {
    const wasInstalling = this.status.state === "installing";
    this.status = status;
    // The program goes on after an installation that failed: the user, who may have asked for
    // it anywhere, is told until they dismiss it. A check that finds the program cannot be
    // replaced shows only in the settings.
    if (wasInstalling && status.state === "error" && status.failure === "install") {
      const error = updateErrorText(status);
      this.#toasts.show({ kind: "error", text: error.text, ...(error.cause ? { detail: error.cause } : {}) });
    }
  }

  async #readStatus(): Promise<void> {
    try {
      this.#take((await this.#backend.getUpdateStatus()) as UpdateStatus);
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
