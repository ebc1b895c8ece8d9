import { describe, expect, it, vi } from "vitest";
import { createBackend, deferredBackend, DesktopBackend, type Backend } from "../../../src/lib/backend";
import { PageErrorCode } from "../../../src/lib/errors";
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
    const demo = { kind: "mock", getSnapshot: vi.fn(async () => "from the demo") } as unknown as Backend;
    const desktopBridge = vi.fn(() => bridge);
    const makeDemo = vi.fn(() => demo);
    const chosen = createBackend({ global, desktopBridge, demo: makeDemo });
    if (expected === "desktop") {
      expect(chosen).toBeInstanceOf(DesktopBackend);
      await expect(chosen.getSnapshot()).resolves.toBe("from the shell");
      expect(bridge.invoke).toHaveBeenCalledWith("get_snapshot", {});
      expect(makeDemo).not.toHaveBeenCalled();
    } else {
      expect(chosen.kind).toBe("mock");
      await expect(chosen.getSnapshot()).resolves.toBe("from the demo");
      expect(makeDemo).toHaveBeenCalledTimes(1);
      expect(desktopBridge).not.toHaveBeenCalled();
    }
  });

  it("falls back to the demo backend outside the shell, which says what it is before it has loaded", async () => {
    delete (window as { __kestroMock?: unknown }).__kestroMock;
    const chosen = createBackend({ global: {} });
    // The demo's own answer: a command it does not know; and its console hook is installed.
    await expect(chosen.call("no_such_command")).rejects.toMatchObject({ code: PageErrorCode.NOT_IMPLEMENTED });
    expect((window as { __kestroMock?: unknown }).__kestroMock).toBeDefined();
    const real = new MockBackend({ seed: 1, storage: null });
    expect([chosen.kind, chosen.nativePushToTalk]).toEqual([real.kind, real.nativePushToTalk]);
    expect(chosen.nativePushToTalk).toBe(false);
  });
});

describe("a deferred backend", () => {
  it("offers every method of the adapter", () => {
    const deferred = deferredBackend(new Promise(() => {}), "mock", false);
    const methods = Object.getOwnPropertyNames(DesktopBackend.prototype).filter((name) => name !== "constructor");
    for (const name of methods) expect(typeof (deferred as unknown as Record<string, unknown>)[name], name).toBe("function");
  });

  it("holds calls made before its target is made and passes them on in order, with their arguments", async () => {
    const seen: string[] = [];
    let make: (backend: Backend) => void = () => {};
    const deferred = deferredBackend(new Promise((resolve) => (make = resolve)), "mock", false);
    const target = {
      login: vi.fn(async (server: string, user: string) => void seen.push(`login ${server} ${user}`)),
      setAway: vi.fn(async (away: boolean) => void seen.push(`away ${away}`)),
      logout: vi.fn(async () => {
        throw { code: "NETWORK", message: "down" };
      }),
    } as unknown as Backend;
    const login = deferred.login("http://127.0.0.1:1", "ada", "secret");
    const away = deferred.setAway(true);
    const logout = deferred.logout();
    await Promise.resolve();
    expect(seen).toEqual([]);
    make(target);
    await login;
    await away;
    await expect(logout).rejects.toEqual({ code: "NETWORK", message: "down" });
    expect(seen).toEqual(["login http://127.0.0.1:1 ada", "away true"]);
    expect(target.login).toHaveBeenCalledWith("http://127.0.0.1:1", "ada", "secret");
  });

  it("fails its calls when its target cannot be made", async () => {
    const deferred = deferredBackend(Promise.reject(new Error("the demo did not load")), "mock", false);
    await expect(deferred.getSnapshot()).rejects.toThrow("the demo did not load");
  });
});
