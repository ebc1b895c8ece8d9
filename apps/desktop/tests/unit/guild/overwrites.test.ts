import { describe, expect, it } from "vitest";
import {
  BadPermissionText,
  isPrivate,
  normalizeChannelName,
  channelNameFits,
  overwriteState,
  overwritesDiffer,
  withOverwrite,
  withPrivate,
} from "../../../src/components/guild/overwrites";
import type { PermissionOverwrite } from "../../../src/lib/guild-records";
import { PermissionBits as P } from "../../../src/lib/rules";

const GUILD = "100";
const ow = (id: string, allow: bigint | string, deny: bigint | string, type: "role" | "member" = "role"): PermissionOverwrite => ({
  target: { type, id },
  allow: allow.toString(),
  deny: deny.toString(),
});
const VIEW = P.VIEW_CHANNEL;
const SEND = P.SEND_MESSAGES;

describe("editing one permission of a role", () => {
  it.each<[string, PermissionOverwrite[], string, bigint, "allow" | "inherit" | "deny", PermissionOverwrite[]]>([
    ["allow on an empty list appends the role", [], "7", SEND, "allow", [ow("7", SEND, 0n)]],
    ["deny moves the bit out of allow", [ow("7", SEND | VIEW, 0n)], "7", SEND, "deny", [ow("7", VIEW, SEND)]],
    ["inherit of the only bit drops the entry", [ow("7", SEND, 0n)], "7", SEND, "inherit", []],
    ["the changed entry goes to the end", [ow("7", VIEW, 0n), ow("8", VIEW, 0n)], "7", SEND, "allow", [ow("8", VIEW, 0n), ow("7", VIEW | SEND, 0n)]],
    ["member entries are never touched", [ow("7", SEND, 0n, "member")], "7", SEND, "deny", [ow("7", SEND, 0n, "member"), ow("7", 0n, SEND)]],
    ["inherit on a role without entry changes nothing", [ow("8", VIEW, 0n)], "7", SEND, "inherit", [ow("8", VIEW, 0n)]],
  ])("%s", (_, list, role, bit, state, expected) => {
    const before = structuredClone(list);
    expect(withOverwrite(list, role, bit, state)).toEqual(expected);
    expect(list).toEqual(before);
  });

  it.each<[PermissionOverwrite[], "allow" | "inherit" | "deny"]>([
    [[], "inherit"],
    [[ow("7", SEND, 0n)], "allow"],
    [[ow("7", SEND, SEND)], "deny"],
    [[ow("7", SEND, 0n, "member")], "inherit"],
  ])("reads the state of %j", (list, state) => {
    expect(overwriteState(list, "7", SEND)).toBe(state);
  });

  it.each(["", "12a", "-1", "0x10", " 1", "18446744073709551616"])("refuses the permission text %j", (text) => {
    expect(() => withOverwrite([ow("7", text, "0")], "7", SEND, "allow")).toThrow(BadPermissionText);
    expect(() => overwriteState([ow("7", "0", text)], "7", SEND)).toThrow(BadPermissionText);
  });
});

describe("private channels", () => {
  it("ticking a role after turning private adds two entries; turning it off leaves the role's allow", () => {
    let list = withPrivate([], GUILD, true);
    expect(isPrivate(list, GUILD)).toBe(true);
    list = withOverwrite(list, "7", VIEW, "allow");
    expect(list).toEqual([ow(GUILD, 0n, VIEW), ow("7", VIEW, 0n)]);
    list = withPrivate(list, GUILD, false);
    expect(list).toEqual([ow("7", VIEW, 0n)]);
    expect(isPrivate(list, GUILD)).toBe(false);
  });

  it("turning private off keeps the default role's other bits", () => {
    expect(withPrivate([ow(GUILD, 0n, VIEW | SEND)], GUILD, false)).toEqual([ow(GUILD, 0n, SEND)]);
  });
});

describe("change detection", () => {
  it.each<[string, PermissionOverwrite[], PermissionOverwrite[], boolean]>([
    ["same entries in another order", [ow("1", VIEW, 0n), ow("2", 0n, SEND)], [ow("2", 0n, SEND), ow("1", VIEW, 0n)], false],
    ["empty entries do not count", [ow("1", 0n, 0n)], [], false],
    ["a changed bit", [ow("1", VIEW, 0n)], [ow("1", VIEW | SEND, 0n)], true],
    ["a member entry against a role entry", [ow("1", VIEW, 0n, "member")], [ow("1", VIEW, 0n)], true],
    ["an added entry", [], [ow("1", VIEW, 0n)], true],
  ])("%s", (_, a, b, differ) => {
    expect(overwritesDiffer(a, b)).toBe(differ);
    expect(overwritesDiffer(b, a)).toBe(differ);
  });
});

describe("channel names", () => {
  it.each<[string, boolean, string]>([
    ["  Oyun   Sohbeti ", true, "oyun-sohbeti"],
    ["  Oyun   Sohbeti ", false, "Oyun   Sohbeti"],
    ["Genel Sohbet", true, "genel-sohbet"],
    ["İŞLER\tIşık", true, "işler-ışık"],
  ])("%j (text-like %s) becomes %j", (input, textLike, expected) => {
    expect(normalizeChannelName(input, textLike)).toBe(expected);
  });

  it.each<[string, boolean]>([
    ["", false],
    ["a", true],
    ["é".repeat(100), true],
    ["😀".repeat(100), true],
    ["a".repeat(101), false],
  ])("length of %j fits: %s", (name, fits) => {
    expect(channelNameFits(name)).toBe(fits);
  });
});
