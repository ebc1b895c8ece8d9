// Whether nudges are accepted, and what a nudge does when one arrives.
import { backend, type Backend, type Unsubscribe } from "../backend";
import { memberDisplayName } from "../rules";
import { pageStorage, type StorageLike } from "../storage";
import { texts } from "../texts";
import type { ClientEvent, Member, Snowflake, User } from "../types";
import { appState } from "./app.svelte";
import { STORAGE_KEYS, flagText, readText, writeText } from "./stored";
import { toastState, type ToastState } from "./toast.svelte";

export const NUDGE_TOAST_MS = 10_000;

export interface Nudge {
  guildId: Snowflake;
  from: User;
}

export class NudgeState {
  readonly #backend: Backend;
  readonly #storage: StorageLike | null;
  readonly #toasts: ToastState;
  readonly #memberOf: (guildId: Snowflake, userId: Snowflake) => Member | null;
  allowed = $state(true);
  #subscription: Promise<Unsubscribe> | null = null;

  constructor(
    backend: Backend,
    storage: StorageLike | null,
    toasts: ToastState,
    memberOf: (guildId: Snowflake, userId: Snowflake) => Member | null,
  ) {
    this.#backend = backend;
    this.#storage = storage;
    this.#toasts = toasts;
    this.#memberOf = memberOf;
    this.allowed = readText(storage, STORAGE_KEYS.allowNudges) !== "0";
  }

  setAllowed(on: boolean): void {
    this.allowed = on;
    writeText(this.#storage, STORAGE_KEYS.allowNudges, flagText(on));
  }

  /** Listens for nudges itself, once. */
  init(): Promise<Unsubscribe> {
    this.#subscription ??= this.#backend.onEvent((payload) => {
      const event = payload as ClientEvent;
      if (event.type === "gateway" && event.data.t === "nudge") this.receive(event.data.d);
    });
    return this.#subscription;
  }

  receive(nudge: Nudge): void {
    if (!this.allowed) return;
    this.#backend.playSound("nudge").catch(() => {});
    this.#backend.requestAttention().catch(() => {});
    const name = memberDisplayName(nudge.from, this.#memberOf(nudge.guildId, nudge.from.id));
    this.#toasts.push("info", texts.nudge.received(name), undefined, NUDGE_TOAST_MS);
  }
}

export const nudgeState = new NudgeState(
  backend,
  pageStorage(),
  toastState,
  (guildId, userId) => appState.member(guildId, userId)?.member ?? null,
);
