import { File as NodeFile } from "node:buffer";
import { describe, expect, it, vi } from "vitest";
import { DesktopBackend, encodeFilename, UPLOAD_PART_BYTES } from "../../src/lib/backend";
import { fakeBridge, type BridgeCall } from "./fixtures/bridge";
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

describe("DesktopBackend large uploads", () => {
  const PART = UPLOAD_PART_BYTES;
  // A file whose every four bytes tell their place, so parts out of order or cut wrong show.
  const fileOf = (size: number) => {
    const bytes = new Uint8Array(size);
    const words = new Uint32Array(bytes.buffer, 0, size >> 2);
    for (let i = 0; i < words.length; i += 1) words[i] = i;
    // Node's own file: the test document's copies megabytes slowly.
    return new NodeFile([bytes], "büyük.bin", { type: "application/zip" }) as unknown as File;
  };
  // The shell's side: an upload id, then each part's new size, then the attachment.
  const shell = (fail?: (call: BridgeCall) => unknown) =>
    fakeBridge(async (call) => {
      const refused = fail?.(call);
      if (refused !== undefined) throw refused;
      if (call.command === "upload_open") return { id: "spool-7" };
      if (call.command === "upload_part") return { size: Number(call.headers!["x-upload-offset"]) + call.body!.byteLength };
      if (call.command === "upload_attachment") return { id: "9" };
      return null;
    });
  const uploadHeaders = {
    "x-channel-id": "42",
    "x-filename": "b%C3%BCy%C3%BCk.bin",
    "x-content-type": "application/zip",
    "x-upload-id": "up-1",
  };

  it("sends a file over a part in parts at their offsets, then the upload naming them", async () => {
    const file = fileOf(2 * PART + PART / 2);
    const { bridge, calls } = shell();
    expect(await new DesktopBackend(bridge).uploadAttachment("42", file, "up-1")).toEqual({ id: "9" });
    expect(calls.map((c) => c.command)).toEqual(["upload_open", "upload_part", "upload_part", "upload_part", "upload_attachment"]);
    const parts = calls.filter((c) => c.command === "upload_part");
    expect(parts.map((c) => c.headers)).toEqual([0, PART, 2 * PART].map((offset) => ({
      "x-upload-spool": "spool-7",
      "x-upload-offset": String(offset),
    })));
    expect(parts.map((c) => c.body!.byteLength)).toEqual([PART, PART, PART / 2]);
    const joined = new Uint8Array(file.size);
    parts.forEach((c, i) => joined.set(c.body!, i * PART));
    // Compared whole at once: a deep equality of megabytes element by element takes minutes.
    expect(Buffer.from(joined).equals(Buffer.from(await file.arrayBuffer()))).toBe(true);
    const last = calls[calls.length - 1]!;
    expect(last.headers).toEqual({ ...uploadHeaders, "x-upload-spool": "spool-7" });
    expect(last.body!.byteLength).toBe(0);
  });

  it.each([
    ["a file of one part", PART, ["upload_attachment"]],
    ["a file one byte over a part", PART + 1, ["upload_open", "upload_part", "upload_part", "upload_attachment"]],
  ])("sends %s as it fits", async (_, size, commands) => {
    const { bridge, calls } = shell();
    await new DesktopBackend(bridge).uploadAttachment("42", fileOf(size), "up-1");
    expect(calls.map((c) => c.command)).toEqual(commands);
    if (commands.length === 1) {
      expect(calls[0]!.body!.byteLength).toBe(size);
      expect(calls[0]!.headers).toEqual(uploadHeaders);
    }
  });

  it("cancels the upload when a part is refused, and sends nothing more", async () => {
    const refusal = "an upload part over 8388608 bytes";
    const { bridge, calls } = shell((call) =>
      call.command === "upload_part" && call.headers!["x-upload-offset"] === String(PART) ? refusal : undefined,
    );
    await expect(new DesktopBackend(bridge).uploadAttachment("42", fileOf(3 * PART), "up-1")).rejects.toEqual({
      code: "unknown",
      message: refusal,
    });
    expect(calls.map((c) => c.command)).toEqual(["upload_open", "upload_part", "upload_part", "upload_cancel"]);
    expect(calls[3]!.headers).toEqual({ "x-upload-spool": "spool-7" });
  });

  it("stops at an aborted signal and cancels what the shell got", async () => {
    const abort = new AbortController();
    const { bridge, calls } = shell((call) => {
      if (call.command === "upload_part") abort.abort();
      return undefined;
    });
    await expect(
      new DesktopBackend(bridge).uploadAttachment("42", fileOf(3 * PART), "up-1", abort.signal),
    ).rejects.toMatchObject({ code: "unknown" });
    expect(calls.map((c) => c.command)).toEqual(["upload_open", "upload_part", "upload_cancel"]);
  });

  it("cancels an upload the shell is sending when the signal aborts, and only then", async () => {
    const abort = new AbortController();
    let sending!: () => void;
    const started = new Promise<void>((resolve) => (sending = resolve));
    let stop!: (error: unknown) => void;
    const cancelled = { code: 10001, message: "network error: the upload was cancelled" };
    const { bridge, calls } = fakeBridge(async (call) => {
      if (call.command === "upload_open") return { id: "spool-7" };
      if (call.command === "upload_part") return { size: 0 };
      if (call.command === "upload_cancel") stop(cancelled);
      if (call.command !== "upload_attachment") return null;
      sending();
      return new Promise((_, reject) => (stop = reject));
    });
    const upload = new DesktopBackend(bridge).uploadAttachment("42", fileOf(PART + 1), "up-1", abort.signal);
    await started;
    expect(calls.map((c) => c.command)).toEqual(["upload_open", "upload_part", "upload_part", "upload_attachment"]);
    abort.abort();
    await expect(upload).rejects.toEqual(cancelled);
    expect(calls.map((c) => c.command).slice(4)).toEqual(["upload_cancel"]);
    expect(calls[4]!.headers).toEqual({ "x-upload-spool": "spool-7" });

    // Sent: a later abort has nothing to cancel.
    const after = new AbortController();
    const { bridge: done, calls: doneCalls } = shell();
    await new DesktopBackend(done).uploadAttachment("42", fileOf(PART + 1), "up-1", after.signal);
    after.abort();
    expect(doneCalls.map((c) => c.command)).not.toContain("upload_cancel");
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
