// A thin Svelte wrapper around the virtualiser: the visible window of a long
// list as reactive state, for lists that draw only the rows in view.
import {
  Virtualizer,
  elementScroll,
  observeElementOffset,
  observeElementRect,
  type VirtualItem,
} from "@tanstack/virtual-core";

export interface VirtualListOptions {
  count: number;
  estimateSize: (index: number) => number;
  getItemKey: (index: number) => string | number;
  overscan: number;
  paddingStart?: number;
  paddingEnd?: number;
}

export class VirtualList {
  items = $state.raw<VirtualItem[]>([]);
  totalSize = $state(0);
  readonly #virtualizer: Virtualizer<HTMLElement, HTMLElement>;
  #scrollElement: HTMLElement | null = null;

  constructor(options: VirtualListOptions) {
    this.#virtualizer = new Virtualizer<HTMLElement, HTMLElement>(this.#full(options));
  }

  #full(options: VirtualListOptions) {
    return {
      ...options,
      getScrollElement: () => this.#scrollElement,
      scrollToFn: elementScroll,
      observeElementRect,
      observeElementOffset,
      onChange: () => this.#publish(),
    };
  }

  #publish(): void {
    this.items = this.#virtualizer.getVirtualItems();
    this.totalSize = this.#virtualizer.getTotalSize();
  }

  /** New entries or sizes: call whenever the list's data changes. */
  update(options: VirtualListOptions): void {
    this.#virtualizer.setOptions({ ...this.#virtualizer.options, ...this.#full(options) });
    this.#virtualizer._willUpdate();
    this.#publish();
  }

  /** Attach to the scrolling element. */
  readonly scroller = (element: HTMLElement) => {
    this.#scrollElement = element;
    const cleanup = this.#virtualizer._didMount();
    this.#virtualizer._willUpdate();
    this.#publish();
    return () => {
      cleanup();
      this.#scrollElement = null;
    };
  };

  /** Attach to each drawn row (carrying data-index) so its real height counts. */
  readonly row = (element: HTMLElement) => {
    this.#virtualizer.measureElement(element);
  };
}
