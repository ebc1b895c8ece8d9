import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { texts } from "../../../src/lib/texts";
import { guild } from "../fixtures/guild";
import { ME, flush, makeApp, snapshot, type Harness } from "./harness";

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

/** Restores the session; the returned promise is the start's own. */
async function restore(h: Harness): Promise<{ done: Promise<void> }> {
  const done = h.app.start();
  await flush();
  await h.scripted.resolve("sessionRestore", ME);
  return { done };
}

describe("start-up", () => {
  it.each([
    ["no session", (h: Harness) => h.scripted.resolve("sessionRestore", null), null],
    ["an unknown command", (h: Harness) => h.scripted.reject("sessionRestore", "Command session_restore not found"), texts.errors.coreMissing],
    ["a storage error", (h: Harness) => h.scripted.reject("sessionRestore", { code: 10006, message: "storage: x" }), null],
  ])("ends signed out with %s", async (_, answer, fatal) => {
    const h = makeApp();
    const started = h.app.start();
    await flush();
    await answer(h);
    await started;
    expect(h.app.phase).toBe("signedOut");
    expect(h.app.fatal).toBe(fatal);
  });

  it("subscribes once however often it starts", async () => {
    const h = makeApp();
    for (let i = 0; i < 2; i++) {
      const started = h.app.start();
      await flush();
      await h.scripted.resolve("sessionRestore", null);
      await started;
    }
    expect(h.scripted.handlers.get("client://event")?.size).toBe(1);
    expect(h.scripted.handlers.get("inline://failed")?.size).toBe(1);
  });
});

describe("the first snapshot waits for a connected one", () => {
  const connecting = snapshot({ connection: { state: "connecting", pingMs: null } });

  it("applies a snapshot event that arrives during the wait once, in place of the first", async () => {
    const h = makeApp({ adminOverview: null, getUserVolumes: {}, listMessages: [] });
    const { done } = await restore(h);
    await h.scripted.resolve("getSnapshot", connecting);
    expect(h.app.phase).toBe("loading");
    const apply = vi.spyOn(h.app, "applySnapshot");
    h.scripted.emit("snapshot", snapshot({ status: "doNotDisturb" }));
    await done;
    expect(apply).toHaveBeenCalledTimes(1);
    expect(h.app.phase).toBe("ready");
    expect(h.app.statusSetting).toBe("doNotDisturb");
    expect(h.scripted.callsOf("getSnapshot")).toHaveLength(1);
  });

  it("keeps what the events after the awaited snapshot change, when they come in its batch", async () => {
    const h = makeApp({ adminOverview: null, getUserVolumes: {}, listMessages: [] });
    const { done } = await restore(h);
    await h.scripted.resolve("getSnapshot", connecting);
    // As the core hands a loaded ready over: its snapshot (read before the connection was made),
    // the events held while the guilds loaded, then the connection; one batch for the page.
    h.scripted.emit("snapshot", { ...connecting, eventSeq: 4 }, 5);
    h.scripted.emitGateway("guildUpdate", { ...guild().guild, name: "Yeni ad" });
    h.scripted.emit("connection", { state: "connected", pingMs: null }, 7);
    await done;
    expect(h.app.phase).toBe("ready");
    expect(h.app.connection.state).toBe("connected");
    expect(h.app.guilds[0]?.guild.name).toBe("Yeni ad");
  });

  it("asks again when a connection event ends the wait", async () => {
    const h = makeApp({ adminOverview: null, getUserVolumes: {}, listMessages: [] });
    const { done } = await restore(h);
    await h.scripted.resolve("getSnapshot", connecting);
    h.scripted.emit("connection", { state: "connected", pingMs: 12 });
    await flush();
    await h.scripted.resolve("getSnapshot", snapshot({ status: "idle" }));
    await done;
    expect(h.app.phase).toBe("ready");
    expect(h.app.statusSetting).toBe("idle");
  });

  it("becomes ready with the first snapshot after 10 s without news", async () => {
    const h = makeApp({ adminOverview: null, getUserVolumes: {}, listMessages: [] });
    const { done } = await restore(h);
    await h.scripted.resolve("getSnapshot", connecting);
    await vi.advanceTimersByTimeAsync(9_999);
    expect(h.app.phase).toBe("loading");
    await vi.advanceTimersByTimeAsync(1);
    await done;
    expect(h.app.phase).toBe("ready");
    expect(h.app.connection.state).toBe("connecting");
    expect(h.scripted.callsOf("getSnapshot")).toHaveLength(1);
  });

  it("stops when the user signs out during the wait", async () => {
    const h = makeApp({ adminOverview: null, getUserVolumes: {}, listMessages: [], logout: null });
    const { done } = await restore(h);
    await h.scripted.resolve("getSnapshot", connecting);
    await h.app.logout();
    await vi.advanceTimersByTimeAsync(10_000);
    await done;
    expect(h.app.phase).toBe("signedOut");
    expect(h.app.me).toBeNull();
  });

  it("ends signed out, not ready, when the awaited snapshot has no user", async () => {
    const h = makeApp({ adminOverview: null, getUserVolumes: {}, listMessages: [] });
    const { done } = await restore(h);
    await h.scripted.resolve("getSnapshot", connecting);
    h.scripted.emit("snapshot", snapshot({ me: null }));
    await done;
    expect(h.app.phase).toBe("signedOut");
    expect(h.scripted.callsOf("getUserVolumes")).toHaveLength(0);
  });

  it("does not wait on a later load while ready", async () => {
    const h = makeApp({ adminOverview: null, getUserVolumes: {}, listMessages: [] });
    const { done } = await restore(h);
    await h.scripted.resolve("getSnapshot", snapshot());
    await done;
    const again = h.app.loadSnapshot();
    await h.scripted.resolve("getSnapshot", connecting);
    await again;
    expect(h.app.phase).toBe("ready");
    expect(h.app.connection.state).toBe("connecting");
  });
});

describe("a session the core starts on its own", () => {
  it("brings a signed-out page back in, as after a failed update's restart of the session", async () => {
    const h = makeApp({ adminOverview: null, getUserVolumes: {}, listMessages: [] });
    const { done } = await restore(h);
    await h.scripted.resolve("getSnapshot", snapshot());
    await done;
    // The installation stopped the core: the session ended, then came back.
    h.scripted.emit("connection", { state: "offline", pingMs: null });
    h.scripted.emit("snapshot", snapshot({ me: null }));
    expect(h.app.phase).toBe("signedOut");
    h.scripted.emit("connection", { state: "connecting", pingMs: null });
    h.scripted.emit("snapshot", snapshot({ status: "idle" }));
    await flush();
    await h.scripted.resolve("getSnapshot", snapshot({ status: "idle" }));
    await flush();
    expect(h.app.phase).toBe("ready");
    expect(h.app.me?.id).toBe(ME.id);
  });
});
