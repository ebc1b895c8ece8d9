import { describe, expect, it, vi } from "vitest";
import { DesktopBackend, encodeFilename } from "../../src/lib/backend";
import { fakeBridge } from "./fixtures/bridge";
import { ADAPTER_DEFAULTS, JSON_COMMANDS, RAW_COMMANDS } from "./fixtures/commands";

const camel = (command: string) => command.replace(/_([a-z])/g, (_, c: string) => c.toUpperCase());
const keyName = (key: string) => key.replace(/\?$/, "");

type AnyMethod = (...args: unknown[]) => Promise<unknown>;
const method = (backend: DesktopBackend, command: string) =>
  (backend as unknown as Record<string, AnyMethod>)[camel(command)];

describe("DesktopBackend command table", () => {
  it("offers exactly one method per command, 92 in all", () => {
    expect(JSON_COMMANDS.length + RAW_COMMANDS.length).toBe(92);
    const backend = new DesktopBackend(fakeBridge().bridge);
    for (const [command] of [...JSON_COMMANDS, ...RAW_COMMANDS]) {
      expect(typeof method(backend, command), command).toBe("function");
    }
  });

  it.each(JSON_COMMANDS)("%s sends its name and every key in parameter order", async (command, keys) => {
    const { bridge, calls } = fakeBridge();
    const backend = new DesktopBackend(bridge);
    const values = keys.map((k) => `value:${keyName(k)}`);
    await method(backend, command)!.apply(backend, values);
    expect(calls).toHaveLength(1);
    expect(calls[0]!.command).toBe(command);
    expect(calls[0]!.args).toEqual(Object.fromEntries(keys.map((k, i) => [keyName(k), values[i]])));
  });

  it.each(Object.entries(ADAPTER_DEFAULTS))("%s fills in left-out parameters", async (command, defaults) => {
    const keys = JSON_COMMANDS.find(([c]) => c === command)![1].map(keyName);
    const given = keys.filter((k) => !(k in defaults));
    const { bridge, calls } = fakeBridge();
    const backend = new DesktopBackend(bridge);
    await method(backend, command)!.apply(
      backend,
      given.map((k) => `value:${k}`),
    );
    expect(calls[0]!.args).toEqual({ ...Object.fromEntries(given.map((k) => [k, `value:${k}`])), ...defaults });
  });

  it("sends an empty object to commands without arguments", async () => {
    const { bridge, calls } = fakeBridge();
    await new DesktopBackend(bridge).call("get_snapshot");
    expect(calls[0]!.args).toEqual({});
  });
});

describe("DesktopBackend raw-body commands", () => {
  it("uploads a file's bytes with a percent-encoded UTF-8 name", async () => {
    const { bridge, calls } = fakeBridge(async () => ({ id: "9" }));
    const file = new File([new Uint8Array([1, 2, 3])], "ağaç resmi.png", { type: "image/png" });
    const reply = await new DesktopBackend(bridge).uploadAttachment("42", file, "up-1");
    expect(reply).toEqual({ id: "9" });
    expect(calls[0]!.command).toBe("upload_attachment");
    expect([...calls[0]!.body!]).toEqual([1, 2, 3]);
    expect(calls[0]!.headers).toEqual({
      "x-channel-id": "42",
      "x-filename": "a%C4%9Fa%C3%A7%20resmi.png",
      "x-content-type": "image/png",
      "x-upload-id": "up-1",
    });
  });

  it.each([
    ["a file without a name", "", "file"],
    ["a name with a lone surrogate", "x\uD800y.txt", "x%EF%BF%BDy.txt"],
  ])("names %s safely", (_, name, encoded) => {
    expect(encodeFilename(name)).toBe(encoded);
  });

  it("falls back to a generic media type", async () => {
    const { bridge, calls } = fakeBridge();
    await new DesktopBackend(bridge).uploadAttachment("1", new Blob(["x"]), "u");
    expect(calls[0]!.headers!["x-content-type"]).toBe("application/octet-stream");
    expect(calls[0]!.headers!["x-filename"]).toBe("file");
  });

  it("removes an image with an empty body", async () => {
    const { bridge, calls } = fakeBridge();
    await new DesktopBackend(bridge).setImage("avatar");
    expect(calls[0]!.command).toBe("set_image");
    expect(calls[0]!.body!.byteLength).toBe(0);
    expect(calls[0]!.headers).toEqual({
      "x-kind": "avatar",
      "x-content-type": "application/octet-stream",
      "x-guild-id": "",
    });
  });

  it("sends a guild image with its guild id", async () => {
    const { bridge, calls } = fakeBridge();
    const icon = new File([new Uint8Array([7])], "i.webp", { type: "image/webp" });
    await new DesktopBackend(bridge).setImage("icon", icon, "77");
    expect(calls[0]!.headers).toEqual({ "x-kind": "icon", "x-content-type": "image/webp", "x-guild-id": "77" });
    expect([...calls[0]!.body!]).toEqual([7]);
  });

  it("normalises a file that cannot be read", async () => {
    const { bridge, calls } = fakeBridge();
    const broken = Object.assign(new Blob(["x"]), {
      name: "a",
      arrayBuffer: () => Promise.reject(new Error("read failed")),
    });
    await expect(new DesktopBackend(bridge).uploadAttachment("1", broken, "u")).rejects.toEqual({
      code: "unknown",
      message: "read failed",
    });
    expect(calls).toHaveLength(0);
  });
});

describe("DesktopBackend failures", () => {
  it.each([
    ["a shell error record", { code: 10101, message: "no main window" }, { code: 10101, message: "no main window" }],
    ["an unknown command", "Command get_snapshotx not found", { code: "notImplemented", message: "Command get_snapshotx not found" }],
    ["an argument error", "command set_self_mute missing required key muted", { code: "unknown", message: "command set_self_mute missing required key muted" }],
  ])("rejects %s in normalised form", async (_, thrown, expected) => {
    const { bridge } = fakeBridge(() => Promise.reject(thrown));
    await expect(new DesktopBackend(bridge).setSelfMute(true)).rejects.toEqual(expected);
  });
});

describe("DesktopBackend events and window", () => {
  it.each([
    ["onEvent", "client://event"],
    ["onUpdateStatus", "update://status"],
    ["onInlineFailed", "inline://failed"],
  ])("%s subscribes to %s and hands back the unsubscribe", async (name, event) => {
    const { bridge } = fakeBridge();
    const stop = () => {};
    vi.mocked(bridge.listen).mockResolvedValue(stop);
    const handler = () => {};
    const backend = new DesktopBackend(bridge);
    const result = await (backend as unknown as Record<string, (h: unknown) => Promise<unknown>>)[name]!(handler);
    expect(bridge.listen).toHaveBeenCalledWith(event, handler);
    expect(result).toBe(stop);
  });

  it("reports the maximised state now and after resizes, newest answer only", async () => {
    const { bridge } = fakeBridge();
    const answers: Array<(v: boolean) => void> = [];
    vi.mocked(bridge.window.isMaximized).mockImplementation(() => new Promise((r) => answers.push(r)));
    let resize = () => {};
    const stopResize = vi.fn();
    vi.mocked(bridge.window.onResized).mockImplementation(async (h) => {
      resize = h;
      return stopResize;
    });
    const seen: boolean[] = [];
    const stop = await new DesktopBackend(bridge).onWindowMaximized((m) => seen.push(m));
    resize();
    // The resize's answer arrives before the first query's: the stale one is dropped.
    answers[1]!(true);
    answers[0]!(false);
    await Promise.resolve();
    await Promise.resolve();
    expect(seen).toEqual([true]);
    resize();
    stop();
    answers[2]!(false);
    await Promise.resolve();
    expect(seen).toEqual([true]);
    expect(stopResize).toHaveBeenCalledOnce();
  });

  it("drives the hosting window and reports its identity", async () => {
    const { bridge } = fakeBridge();
    const backend = new DesktopBackend(bridge);
    await backend.minimizeWindow();
    await backend.toggleMaximizeWindow();
    await backend.closeWindow();
    await backend.dragWindow();
    expect(bridge.window.minimize).toHaveBeenCalledOnce();
    expect(bridge.window.toggleMaximize).toHaveBeenCalledOnce();
    expect(bridge.window.close).toHaveBeenCalledOnce();
    expect(bridge.window.startDragging).toHaveBeenCalledOnce();
    expect(await backend.appVersion()).toBe("0.1.21");
    expect(backend.kind).not.toBe("mock");
    expect(backend.nativePushToTalk).toBe(true);
  });
});
