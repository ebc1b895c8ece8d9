import { describe, expect, it, vi } from "vitest";
import type { Component } from "svelte";
import { Lazy } from "../../../src/components/lazy.svelte";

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

  it("tries a failed load again on the next ask", async () => {
    const load = vi
      .fn<() => Promise<{ default: Component }>>()
      .mockRejectedValueOnce(new Error("the part did not load"))
      .mockResolvedValue({ default: part });
    const lazy = new Lazy(load);
    await expect(lazy.load()).rejects.toThrow("the part did not load");
    expect(lazy.component).toBeNull();
    await vi.waitFor(() => expect(lazy.component).toBe(part));
    expect(load).toHaveBeenCalledTimes(2);
  });
});
