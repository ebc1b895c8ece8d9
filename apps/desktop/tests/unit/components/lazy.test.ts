import { describe, expect, it, vi } from "vitest";
import { flushSync, type Component } from "svelte";
import { Lazy, loadWhenIdle } from "../../../src/components/lazy.svelte";
import { texts } from "../../../src/lib/texts";
import LazyHost from "./fixtures/LazyHost.svelte";
import LoadedPart from "./fixtures/LoadedPart.svelte";
import { mountedComponent } from "./fixtures/mounted";

const part = (() => {}) as unknown as Component;

describe("a part loaded when wanted", () => {
  it("is absent until its code is in, is loaded once however often it is asked for, then is there at once", async () => {
    let arrive: (module: { default: Component }) => void = () => {};
    const load = vi.fn(() => new Promise<{ default: Component }>((resolve) => (arrive = resolve)));
    const lazy = new Lazy(load);
    expect(lazy.component).toBeNull();
    expect(lazy.component).toBeNull();
    const loading = lazy.load();
    expect(load).toHaveBeenCalledTimes(1);
    arrive({ default: part });
    await expect(loading).resolves.toBe(part);
    expect(lazy.component).toBe(part);
    await lazy.load();
    expect(load).toHaveBeenCalledTimes(1);
  });

  it("after a failed load, stays failed however often it is read, and loads again when asked", async () => {
    const load = vi
      .fn<() => Promise<{ default: Component }>>()
      .mockRejectedValueOnce(new Error("the part did not load"))
      .mockResolvedValue({ default: part });
    const lazy = new Lazy(load);
    await expect(lazy.load()).rejects.toThrow("the part did not load");
    expect(lazy.failed).toBe(true);
    expect(lazy.component).toBeNull();
    expect(lazy.component).toBeNull();
    expect(load).toHaveBeenCalledTimes(1);
    const again = lazy.load();
    expect(lazy.failed).toBe(false);
    await expect(again).resolves.toBe(part);
    expect(lazy.component).toBe(part);
    expect(load).toHaveBeenCalledTimes(2);
  });
});

describe("a part that failed to load, inside the {#if} that opens it", () => {
  const show = mountedComponent();
  const text = () => document.body.textContent ?? "";
  const button = (label: string) => [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === label)!;

  it("shows the error with a retry, and loads again when retried or opened again", async () => {
    const load = vi
      .fn<() => Promise<{ default: Component }>>()
      .mockRejectedValueOnce(new Error("offline"))
      .mockRejectedValueOnce(new Error("offline"))
      .mockResolvedValue({ default: LoadedPart });
    show(LazyHost, { part: new Lazy(load) });
    await vi.waitFor(() => expect(text()).toContain(texts.errors.generic));
    expect(load).toHaveBeenCalledTimes(1);

    button(texts.app.retry).click();
    await vi.waitFor(() => expect(load).toHaveBeenCalledTimes(2));
    await vi.waitFor(() => expect(text()).toContain(texts.errors.generic));

    button(texts.app.close).click();
    flushSync();
    expect(text()).not.toContain(texts.errors.generic);
    button("Ayarlar").click();
    await vi.waitFor(() => expect(document.querySelector("[data-loaded-part]")).not.toBeNull());
    expect(load).toHaveBeenCalledTimes(3);
    expect(text()).not.toContain(texts.errors.generic);
  });
});

describe("parts loaded once the screen is painted", () => {
  // Frames and idle periods the test hands out one at a time.
  function drivenPage() {
    let frames: FrameRequestCallback[] = [];
    let idle: IdleRequestCallback[] = [];
    vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) => frames.push(callback));
    vi.stubGlobal("cancelAnimationFrame", (id: number) => {
      frames = frames.map((callback, i) => (i + 1 === id ? () => {} : callback));
    });
    vi.stubGlobal("requestIdleCallback", (callback: IdleRequestCallback) => idle.push(callback));
    return {
      frame() {
        const due = frames;
        frames = [];
        for (const callback of due) callback(0);
      },
      idle() {
        const due = idle;
        idle = [];
        for (const callback of due) callback({ didTimeout: false, timeRemaining: () => 50 });
      },
    };
  }

  // [what happens, whether the part is asked for]
  const cases: Array<[string, Array<"frame" | "idle" | "cancel">, boolean]> = [
    ["one frame and an idle period: the frame is not on screen yet", ["frame", "idle"], false],
    ["two frames, nothing idle", ["frame", "frame"], false],
    ["two frames, then idle", ["frame", "frame", "idle"], true],
    ["cancelled before the first frame", ["cancel", "frame", "frame", "idle"], false],
    ["cancelled between the frames", ["frame", "cancel", "frame", "idle"], false],
    ["cancelled before the idle period", ["frame", "frame", "cancel", "idle"], false],
  ];
  it.each(cases)("%s", (_, steps, asked) => {
    const page = drivenPage();
    try {
      const load = vi.fn(() => Promise.resolve());
      const cancel = loadWhenIdle([{ load }]);
      for (const step of steps) {
        if (step === "cancel") cancel();
        else page[step]();
      }
      expect(load).toHaveBeenCalledTimes(asked ? 1 : 0);
    } finally {
      vi.unstubAllGlobals();
    }
  });
});
