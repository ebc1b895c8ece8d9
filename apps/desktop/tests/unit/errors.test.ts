import { describe, expect, it } from "vitest";
import { isErrorInfo, normalizeError } from "../../src/lib/errors";

describe("normalizeError", () => {
  it.each<[string, unknown, unknown]>([
    ["a server error with extra keys", { code: 40301, message: "x", key: "max_members" }, { code: 40301, message: "x", key: "max_members" }],
    ["a record without message", { code: 10001 }, { code: 10001, message: "" }],
    ["a record with a non-text message", { code: 10005, message: 12 }, { code: 10005, message: "" }],
    ["a page code record", { code: "notImplemented", message: "m" }, { code: "notImplemented", message: "m" }],
    ["the unknown-command text", "Command get_snapshot  not found", { code: "notImplemented", message: "Command get_snapshot  not found" }],
    ["the unknown-command text in other case", "COMMAND Foo NOT FOUND", { code: "notImplemented", message: "COMMAND Foo NOT FOUND" }],
    ["an Error carrying that text", new Error("command x not found"), { code: "notImplemented", message: "command x not found" }],
    ["any other text", "invalid args `volume` for command `set_user_volume`: bad", { code: "unknown", message: "invalid args `volume` for command `set_user_volume`: bad" }],
    ["an Error", new TypeError("bridge down"), { code: "unknown", message: "bridge down" }],
    ["nothing", undefined, { code: "unknown", message: "" }],
    ["null", null, { code: "unknown", message: "" }],
    ["a record with code true", { code: true, message: "x" }, { code: "unknown", message: "" }],
    ["a record with code null", { code: null }, { code: "unknown", message: "" }],
    ["a number", 42, { code: "unknown", message: "" }],
  ])("%s", (_, input, expected) => {
    expect(normalizeError(input)).toEqual(expected);
  });

  it("copies instead of changing the caught value", () => {
    const original = { code: 40000, errors: { content: ["too long"] } };
    const result = normalizeError(original);
    expect(result).not.toBe(original);
    expect(original).not.toHaveProperty("message");
    expect(result.errors).toEqual({ content: ["too long"] });
  });

  it("tells error records apart", () => {
    expect(isErrorInfo({ code: 1 })).toBe(true);
    expect(isErrorInfo({ code: "x" })).toBe(true);
    expect(isErrorInfo({ code: undefined })).toBe(false);
    expect(isErrorInfo({ message: "x" })).toBe(false);
    expect(isErrorInfo("code")).toBe(false);
  });
});
