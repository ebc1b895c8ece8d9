// A part of the page whose code loads when it is first wanted, so that the first screen
// waits for no more script than its own. Once loaded it is there at once, every time.
import type { Component } from "svelte";

// Any props: each part has its own.
type AnyComponent = Component<any>;

export class Lazy<C extends AnyComponent> {
  #loaded = $state<C | null>(null);
  #failed = $state(false);
  #loading: Promise<C> | null = null;
  readonly #load: () => Promise<{ default: C }>;

  constructor(load: () => Promise<{ default: C }>) {
    this.#load = load;
  }

  /** The component once its code is in, else null; asking starts the loading, unless the last
   *  one failed (reading this while rendering never repeats a failing load). Safe to ask while
   *  rendering: the component arrives later, as a change of state. */
  get component(): C | null {
    if (this.#loaded === null && !this.#failed) void this.load().catch(() => {});
    return this.#loaded;
  }

  /** Whether the last load failed and none runs now: the part shows its error until asked again. */
  get failed(): boolean {
    return this.#failed;
  }

  /** Loads the code (once; after a failure, again on the next call). */
  load(): Promise<C> {
    if (this.#loading === null) {
      if (this.#failed) this.#failed = false;
      this.#loading = this.#load().then(
        (module) => (this.#loaded = module.default),
        (error: unknown) => {
          this.#loading = null;
          this.#failed = true;
          throw error;
        },
      );
    }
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
