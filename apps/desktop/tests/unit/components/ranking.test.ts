import { describe, expect, it } from "vitest";
import { fold, normalizeQuery, rankChannels, scoreName, type Marks } from "../../../src/components/frame/ranking";
import type { Channel, GuildSnapshot } from "../../../src/lib/types";

function snapshot(id: string, name: string, channels: Array<[string, Channel["kind"], string, number]>): GuildSnapshot {
  return {
    guild: { id, name, ownerId: "1", plan: "free", icon: null, banner: null },
    channels: channels.map(([cid, kind, cname, position]) => ({ id: cid, guildId: id, kind, name: cname, parentId: null, position })),
    roles: [],
    members: [],
    voiceStates: [],
    permissions: "0",
    channelPermissions: [],
  };
}

describe("quick switcher folding and scores", () => {
  it.each([
    ["ÇAY", "cay"],
    ["IŞIK", "isik"],
    ["İstanbul", "istanbul"],
    ["Göğüs Ölçü", "gogus olcu"],
  ])("folds %s to %s", (text, folded) => expect(fold(text)).toBe(folded));

  it.each([
    ["  #ÇAY ", "cay"],
    ["##x", "#x"],
    ["#", ""],
  ])("normalises the query %j to %j", (query, normalised) => expect(normalizeQuery(query)).toBe(normalised));

  it.each([
    // [name, normalised query, score]
    ["genel", "gen", 100],
    ["ageneral", "gen", 99],
    ["cay-sohbet", "cay", 100],
    ["oyun-odası", "oda", 95],
    // scattered: o·y·n skips nothing before o, one before n -> 50 - 1
    ["oyun", "oyn", 49],
    // g(0) then l: skipped "ene" -> 47
    ["genel", "gl", 47],
    ["genel", "xyz", 0],
    ["genel", "lg", 0],
    // many skipped characters still score at least 1
    ["a" + "-".repeat(80) + "b", "ab", 1],
    ["herhangi", "", 1],
  ])("%s against %j scores %d", (name, query, score) => expect(scoreName(name, query)).toBe(score));
});

describe("quick switcher ranking", () => {
  const none = () => undefined;

  it("with an empty query puts mentions, then unread, then the active guild first", () => {
    const guilds = [
      snapshot("g1", "Aktif", [
        ["a0", "text", "sessiz", 0],
        ["a1", "text", "okunmamis", 0],
      ]),
      snapshot("g2", "Diğer", [
        ["b0", "text", "sakin", 0],
        ["b3", "text", "etiket", 3],
      ]),
    ];
    const marks: Record<string, Marks> = { a1: { count: 4, mentions: 0 }, b3: { count: 1, mentions: 1 } };
    const ranked = rankChannels(guilds, "", (id) => marks[id], "g1");
    expect(ranked.map((r) => [r.channel.id, r.score])).toEqual([
      ["b3", 297],
      ["a1", 250],
      ["a0", 50],
      ["b0", 0],
    ]);
  });

  it("keeps every switchable channel with an empty query, even below zero", () => {
    const guilds = [snapshot("g", "G", [["t", "text", "t", 500], ["c", "category", "k", 0], ["u", "unknown", "u", 0], ["v", "voice", "v", 1], ["n", "announcement", "n", 2]])];
    expect(rankChannels(guilds, "  ", none, null).map((r) => r.channel.id)).toEqual(["v", "n", "t"]);
  });

  it("ranks a substring above a later substring and a guild-name match below both", () => {
    const guilds = [
      snapshot("g1", "Kahve", [
        ["1", "text", "ageneral", 0],
        ["2", "text", "sohbet", 1],
      ]),
      snapshot("g2", "Genç", [["3", "text", "muzik", 0]]),
      snapshot("g3", "Oyun", [["4", "voice", "genel", 5]]),
    ];
    const ranked = rankChannels(guilds, "gen", none, "g1");
    expect(ranked.map((r) => [r.channel.id, r.score])).toEqual([
      ["4", 100],
      ["1", 99],
      ["3", 40],
    ]);
  });

  it("matches Turkish letters against plain ones and drops a leading hash", () => {
    const guilds = [snapshot("g", "G", [["1", "text", "cay-sohbet", 0], ["2", "text", "kahve", 1]])];
    expect(rankChannels(guilds, "#ÇAY", none, null).map((r) => r.channel.name)).toEqual(["cay-sohbet"]);
  });

  it("keeps the list order for equal scores and shows at most thirty", () => {
    const many = Array.from({ length: 40 }, (_, i) => [`c${i}`, "text", `kanal-${i}`, 0] as [string, Channel["kind"], string, number]);
    const ranked = rankChannels([snapshot("g", "G", many)], "kanal", none, null);
    expect(ranked).toHaveLength(30);
    expect(ranked.map((r) => r.channel.id)).toEqual(many.slice(0, 30).map((c) => c[0]));
  });
});
