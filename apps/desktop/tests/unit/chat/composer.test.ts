// The composer's rules: the limit in code points, when sending is allowed,
// "@name" suggestions, their insertion and the conversion to mention tokens.
import { describe, expect, it } from "vitest";
import {
  canSend,
  codePointCount,
  convertMentions,
  insertMention,
  makeUploadId,
  mentionQuery,
  mentionSuggestions,
} from "../../../src/components/chat/composer";
import type { GuildMember } from "../../../src/lib/types";

const member = (id: string, username: string, displayName: string | null = null, nick: string | null = null): GuildMember => ({
  member: { userId: id, guildId: "1", nick, roleIds: [] },
  user: { id, username, displayName },
});

const MEMBERS = [
  member("10", "zeynep"),
  member("11", "alice"),
  member("12", "bob"),
  member("13", "ilker", "İlker Şahin"),
  member("14", "albert", null, "Al"),
  member("15", "mert.k"),
];

describe("length", () => {
  it("counts code points, not UTF-16 units", () => {
    expect(codePointCount("😀")).toBe(1);
    expect(codePointCount("a😀b")).toBe(3);
    expect(codePointCount("ğüş")).toBe(3);
  });

  it.each([
    ["3,801 characters", "x".repeat(3801), 0, true],
    ["4,000 emoji", "😀".repeat(4000), 0, true],
    ["4,001 characters", "x".repeat(4001), 0, false],
    ["blanks only", "   \n ", 0, false],
    ["attachments only", "", 1, true],
  ])("%s: may send %s", (_, text, ready, expected) => {
    expect(canSend({ text, ready, uploading: 0, allowed: true })).toBe(expected);
  });

  it("waits for running uploads and needs the right to send", () => {
    expect(canSend({ text: "selam", ready: 2, uploading: 1, allowed: true })).toBe(false);
    expect(canSend({ text: "selam", ready: 0, uploading: 0, allowed: false })).toBe(false);
  });
});

describe("mention conversion", () => {
  const targets = MEMBERS.map((m) => ({ id: m.user!.id, username: m.user!.username }));
  it.each([
    ["@alice selam", "<@11> selam"],
    ["selam @Alice", "selam <@11>"],
    ["@bob, nasılsın?", "<@12>, nasılsın?"],
    ["@bob.", "<@12>."],
    ["@mert.k!", "<@15>!"],
    ["@mert.k.", "<@15>."],
    ["@bob2 gelmedi", "@bob2 gelmedi"],
    ["mail@bob", "mail@bob"],
    ["@bob'a sor", "@bob'a sor"],
    ["@b tek harf", "@b tek harf"],
    ["satır\n@bob: bak", "satır\n<@12>: bak"],
    ["@alice @bob", "<@11> <@12>"],
  ])("%j becomes %j", (text, expected) => {
    expect(convertMentions(text, targets)).toBe(expected);
  });
});

describe("mention suggestions", () => {
  it.each([
    ["selam @al", "al"],
    ["@", ""],
    ["@İl", "İl"],
    ["mail@al", null],
    ["@al ", null],
    ["selam", null],
  ])("the text %j before the caret asks for %j", (before, expected) => {
    expect(mentionQuery(before)).toBe(expected);
  });

  const names = (query: string) => mentionSuggestions(MEMBERS, "10", query).map((m) => m.user!.username);

  it("matches user names and shown names by their start, without the user", () => {
    expect(names("al")).toEqual(["alice", "albert"]);
    expect(names("")).toEqual(["alice", "bob", "ilker", "albert", "mert.k"]);
    expect(names("zey")).toEqual([]);
  });

  it("folds case by Turkish rules", () => {
    expect(names("İl")).toEqual(["ilker"]);
    expect(names("il")).toEqual(["ilker"]);
    expect(names("şah")).toEqual([]);
    expect(names("İLKER")).toEqual(["ilker"]);
  });

  it("offers at most eight", () => {
    const many = Array.from({ length: 12 }, (_, i) => member(String(100 + i), "ali" + i));
    expect(mentionSuggestions(many, null, "ali")).toHaveLength(8);
  });

  it("inserts the picked name with a blank and moves the caret after it", () => {
    expect(insertMention("selam @al ve", 9, "al", "alice")).toEqual({ text: "selam @alice  ve", caret: 13 });
  });
});

it("makes upload ids of the time and six random characters in base 36", () => {
  expect(makeUploadId(1_000_000, () => 0.5)).toBe("up-lfls-iiiiii");
  expect(makeUploadId()).toMatch(/^up-[0-9a-z]+-[0-9a-z]{6}$/);
});
