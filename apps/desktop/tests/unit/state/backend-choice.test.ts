import { describe, expect, it, vi } from "vitest";
import { createBackend, DesktopBackend, type Backend } from "../../../src/lib/backend";
import { MockBackend } from "../../../src/lib/mock/backend";
import { fakeBridge } from "../fixtures/bridge";

describe("choosing the backend", () => {
  it.each([
    ["the shell's flag", { __KESTRO_DESKTOP__: true }, "desktop"],
    ["no flag", {}, "demo"],
    ["a flag that is not exactly true", { __KESTRO_DESKTOP__: "true" }, "demo"],
    ["a false flag", { __KESTRO_DESKTOP__: false }, "demo"],
  ])("with %s makes the %s backend and asks only for that one", async (_, global, expected) => {
    const { bridge } = fakeBridge(async () => "from the shell");
    const demo = { kind: "mock" } as unknown as Backend;
    const desktopBridge = vi.fn(() => bridge);
    const makeDemo = vi.fn(() => demo);
    const chosen = createBackend({ global, desktopBridge, demo: makeDemo });
    if (expected === "desktop") {
      expect(chosen).toBeInstanceOf(DesktopBackend);
      expect(makeDemo).not.toHaveBeenCalled();
      await expect(chosen.getSnapshot()).resolves.toBe("from the shell");
      expect(bridge.invoke).toHaveBeenCalledWith("get_snapshot", {});
    } else {
      expect(chosen).toBe(demo);
      expect(desktopBridge).not.toHaveBeenCalled();
    }
  });

  it("falls back to the demo backend outside the shell", () => {
    const chosen = createBackend({ global: {} });
    expect(chosen).toBeInstanceOf(MockBackend);
    expect(chosen.kind).toBe("mock");
    expect(chosen.nativePushToTalk).toBe(false);
  });
});
