import { describe, expect, expectTypeOf, it } from "vitest";
import { DesktopBackend, type Backend } from "../../../src/lib/backend";
import { MockBackend } from "../../../src/lib/mock/backend";
import { COMMAND_PARAMS } from "../../../src/lib/mock/commands";
import { JSON_COMMANDS } from "../fixtures/commands";
import { memoryStorage } from "./harness";

function methods(prototype: object): Map<string, number> {
  const found = new Map<string, number>();
  for (const name of Object.getOwnPropertyNames(prototype)) {
    if (name === "constructor") continue;
    const value = Object.getOwnPropertyDescriptor(prototype, name)?.value;
    if (typeof value === "function") found.set(name, value.length);
  }
  return found;
}

describe("MockBackend's shape", () => {
  it("offers every method of the desktop adapter, with the same parameter counts, and no other", () => {
    const desktop = methods(DesktopBackend.prototype);
    const mock = methods(MockBackend.prototype);
    expect(desktop.size).toBeGreaterThan(90);
    expect([...mock.entries()].sort()).toEqual([...desktop.entries()].sort());
  });

  it("has every key of the adapter's public type", () => {
    expectTypeOf<MockBackend>().toMatchTypeOf<Backend>();
    expectTypeOf<Exclude<keyof Backend, keyof MockBackend>>().toEqualTypeOf<never>();
    expectTypeOf<MockBackend["listMessages"]>().parameters.toEqualTypeOf<Parameters<Backend["listMessages"]>>();
    expectTypeOf<MockBackend["startScreenShare"]>().parameters.toEqualTypeOf<Parameters<Backend["startScreenShare"]>>();
  });

  it("names itself mock and leaves push-to-talk to the page", () => {
    const mock = new MockBackend({ seed: 1, storage: memoryStorage() });
    expect(mock.kind).toBe("mock");
    expect(mock.nativePushToTalk).toBe(false);
  });

  it("routes `call` with the shell's argument keys for every JSON command", () => {
    const table = Object.fromEntries(JSON_COMMANDS.map(([command, keys]) => [command, keys.map((k) => k.replace(/\?$/, ""))]));
    expect(COMMAND_PARAMS).toEqual(table);
  });

  it("refuses an unknown command the way the shell does", async () => {
    const mock = new MockBackend({ seed: 1, storage: memoryStorage() });
    await expect(mock.call("no_such_command")).rejects.toEqual({
      code: "notImplemented",
      message: "Command no_such_command not found",
    });
    await expect(mock.call("upload_attachment")).rejects.toMatchObject({ code: "notImplemented" });
  });

  it("passes `call` arguments by key, so left-out keys take the method's defaults", async () => {
    const storage = memoryStorage();
    const mock = new MockBackend({ seed: 1, storage });
    await mock.call("set_user_volume", { volume: 5, userId: "42" });
    expect(JSON.parse(storage.items.get("kestro.mock.volumes")!)).toEqual({ "42": { voice: 2, stream: 1 } });
  });
});
