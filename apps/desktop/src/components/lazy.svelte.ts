// A part of the page whose code loads when it is first wanted, so that the first screen
// waits for no more script than its own. Once loaded it is there at once, every time.
import type { Component } from "svelte";

// Any props: each part has its own.
type AnyComponent = Component<any>;

export class Lazy<C extends AnyComponent> {
  #loaded = $state<C | null>(null);
  #loading: Promise<C> | null = null;
  readonly #load: () => Promise<{ default: C }>;

  constructor(load: () => Promise<{ default: C }>) {
    this.#load = load;
  }

  /** The component once its code is in, else null; asking starts the loading. Safe to ask
   *  while rendering: the component arrives later, as a change of state. */
  get component(): C | null {
    if (this.#loaded === null) void this.load().catch(() => {});
    return this.#loaded;
  }

  /** Loads the code (once; a failed load is tried again on the next ask). */
  load(): Promise<C> {
    this.#loading ??= this.#load().then(
      (module) => (this.#loaded = module.default),
      (error: unknown) => {
        this.#loading = null;
        throw error;
      },
    );
    return this.#loading;
  }
}

/** Loads the given parts once the page has painted and is idle, so that they are in before
 *  they are wanted without delaying what is on screen now. */
export function loadWhenIdle(parts: Array<{ load(): Promise<unknown> }>): () => void {
  let cancelled = false;
  const start = () => {
    if (cancelled) return;
    for (const part of parts) void part.load().catch(() => {});
  };
  // Once the next frame is on screen (a frame's callbacks run before it is painted: the
  // second one's after), then when nothing else waits (or a second later at most).
  let frame = requestAnimationFrame(() => {
    frame = requestAnimationFrame(() => {
      if (typeof requestIdleCallback === "function") requestIdleCallback(start, { timeout: 1000 });
      else setTimeout(start, 0);
    });
  });
  return () => {
    cancelled = true;
    cancelAnimationFrame(frame);
  };
}
