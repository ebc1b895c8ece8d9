// A thin Svelte binding of the virtual-list core: the options are read from a
// getter so they follow the component's state, the core's changes bump one
// reactive counter, and the core hears about every drawn update, as its other
// bindings do. Rows attach `measure` to be sized once drawn.
import {
  Virtualizer,
  elementScroll,
  observeElementOffset,
  observeElementRect,
  type VirtualItem,
  type VirtualizerOptions,
} from "@tanstack/virtual-core";
import { untrack } from "svelte";

export type ListOptions = Omit<
  VirtualizerOptions<HTMLElement, HTMLElement>,
  "observeElementRect" | "observeElementOffset" | "scrollToFn" | "onChange"
>;

export interface VirtualList {
  readonly items: VirtualItem[];
  readonly totalSize: number;
  readonly core: Virtualizer<HTMLElement, HTMLElement>;
  measure: (node: HTMLElement) => void;
}

/** Must be called while a component initialises. `prepare` runs right before
 *  the core hears of new options, to hand it what the caller knows. */
export function createVirtualList(
  options: () => ListOptions,
  prepare: (core: Virtualizer<HTMLElement, HTMLElement>) => void = () => {},
): VirtualList {
  let version = $state(0);
  const resolve = (): VirtualizerOptions<HTMLElement, HTMLElement> => ({
    observeElementRect,
    observeElementOffset,
    scrollToFn: elementScroll,
    ...options(),
    onChange: () => {
      version++;
    },
  });
  const core = new Virtualizer<HTMLElement, HTMLElement>(resolve());

  // New options before drawing, so the core can keep the visible row in place
  // when rows come in above it.
  $effect.pre(() => {
    const next = resolve();
    untrack(() => {
      prepare(core);
      core.setOptions(next);
      version++;
    });
  });
  $effect(() => core._didMount());
  // After every drawn change, and once the scroll element is there.
  $effect(() => {
    void version;
    options().getScrollElement();
    untrack(() => core._willUpdate());
  });

  return {
    get items() {
      void version;
      return core.getVirtualItems();
    },
    get totalSize() {
      void version;
      return core.getTotalSize();
    },
    core,
    measure: (node: HTMLElement) => {
      core.measureElement(node);
    },
  };
}
