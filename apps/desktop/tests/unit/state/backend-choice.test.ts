import { describe, expect, it, vi } from "vitest";
import { createBackend, DesktopBackend, type Backend, type InvokeBridge } from "../../../src/lib/backend";
import { MockBackend } from "../../../src/lib/mock/backend";

function fakeBridge(): InvokeBridge {
  return {
    invoke: vi.fn(async () => "from the shell"),
    invokeRaw: vi.fn(async () => null),
    listen: vi.fn(async () => () => {}),
    window: {
      minimize: vi.fn(async () => {}),
      toggleMaximize: vi.fn(async () => {}),
      close: vi.fn(async () => {}),
      startDragging: vi.fn(async () => {}),
      isMaximized: vi.fn(async () => false),
      onResized: vi.fn(async () => () => {}),
    },
    appVersion: vi.fn(async () => "0.1.21"),
  };
}

describe("choosing the backend", () => {
  it.each([
    ["the shell's flag", { __KESTRO_DESKTOP__: true }, "desktop"],
    ["no flag", {}, "demo"],
    ["a flag that is not exactly true", { __KESTRO_DESKTOP__: "true" }, "demo"],
    ["a false flag", { __KESTRO_DESKTOP__: false }, "demo"],
  ])("with %s makes the %s backend and asks only for that one", async (_, global, expected) => {
    const bridge = fakeBridge();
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
