import { describe, expect, it } from "vitest";
import { dmAsGuild, dmName, isGroupDm } from "../../../src/components/people/dms";
import { addFriendResult, friendsList, inboxText, startTab } from "../../../src/components/people/friends";
import { attachmentAddress, avatarMetrics, mediaAddress } from "../../../src/components/people/media";
import { entrySize, memberEntries, memberSpeaking, ownSpeaking, shownRows } from "../../../src/components/people/members";
import { menuShape, type MenuFacts } from "../../../src/components/people/menu";
import { PermissionBits as P, canInChannel, permissionString } from "../../../src/lib/rules";
import { texts } from "../../../src/lib/texts";
import type { DmChannel, GuildSnapshot, PresenceStatus, Relationship, RelationshipKind, User } from "../../../src/lib/types";
import { guild } from "../fixtures/guild";

const user = (id: string, username: string, displayName: string | null = null, bot = false): User => ({
  id, username, displayName, avatar: null, banner: null, bio: null, bot,
});

describe("media addresses and avatar sizes", () => {
  it.each<[Parameters<typeof mediaAddress>, string]>([
    [["avatars", "7", "abc"], "/image/avatars/7/abc"],
    [["icons", "100", "xyz"], "/image/icons/100/xyz"],
    [["banners", "7", "a/../b?c"], "/image/banners/7/a%2F..%2Fb%3Fc"],
  ])("%j", (args, expected) => {
    expect(mediaAddress(...args)).toBe(expected);
  });

  it("reads an attachment's picture through the image route, its address whole in the query", () => {
    expect(attachmentAddress("https://k.example/v1/attachments/5/a b&c.png")).toBe(
      "/image/attachment?url=https%3A%2F%2Fk.example%2Fv1%2Fattachments%2F5%2Fa%20b%26c.png",
    );
  });

  it.each<[number, number, number]>([
    [24, 8, 10],
    [32, 10, 13],
    [40, 13, 17],
    [16, 8, 7],
  ])("size %i: dot %i, initials %i", (size, dot, font) => {
    expect(avatarMetrics(size)).toEqual({ dot, font });
  });
});

describe("member list entries", () => {
  const status: Record<string, PresenceStatus> = { "1": "offline", "2": "online", "3": "idle", "4": "doNotDisturb", "5": "online", "6": "offline", "7": "online" };

  it("puts a header before each group, keyed and labelled, with the owner's header bare", () => {
    const list = memberEntries(guild(), (id) => status[id] ?? "offline");
    const entries = [...list];
    expect([list.length, list.at(-1), list.at(list.length)]).toEqual([entries.length, undefined, undefined]);
    expect(entries.map((e) => (e.kind === "header" ? [e.key, e.label] : [e.key, e.offline, e.owner]))).toEqual([
      ["h:owner", "Sunucu sahibi"],
      ["owner:1", false, true],
      ["h:201", "Mod — 1"],
      ["201:2", false, false],
      ["h:202", "Yardımcı — 2"],
      ["202:7", false, false],
      ["202:3", false, false],
      ["h:online", "Çevrimiçi — 2"],
      ["online:5", false, false],
      ["online:4", false, false],
      ["h:offline", "Çevrimdışı — 1"],
      ["offline:6", true, false],
    ]);
  });

  it("places each entry below those before it, and finds the entry at a height, group by group", () => {
    const list = memberEntries(guild(), (id) => status[id] ?? "offline");
    const sizes = { header: 30, member: 50 };
    let top = 8;
    [...list].forEach((entry, i) => {
      expect([list.offsetOf(i, sizes, 8), list.indexAt(top, sizes, 8), list.indexAt(top + entrySize(entry, sizes) - 1, sizes, 8)]).toEqual([top, i, i]);
      top += entrySize(entry, sizes);
    });
    expect(list.totalSize(sizes)).toBe(top - 8);
    // Past either end: the first and the last entry.
    expect([list.indexAt(-100, sizes, 8), list.indexAt(top + 500, sizes, 8)]).toEqual([0, list.length - 1]);
  });

  it.each<[string, number, number]>([
    ["the top", 0, 600],
    ["the middle, across the online and offline headers", 15_000, 600],
    ["the bottom", 26_492 - 600, 600],
    ["a view not measured yet", 100, 0],
  ])("draws the rows in view at %s, and a few beyond either side", (_, top, height) => {
    const g = guild();
    g.members = Array.from({ length: 600 }, (_, i) => ({
      member: { userId: String(1000 + i), guildId: "100", nick: null, roleIds: [] },
      user: user(String(1000 + i), `uye${String(i).padStart(3, "0")}`),
    }));
    const list = memberEntries(g, (id) => (Number(id) % 2 ? "online" : "offline"));
    const sizes = { header: 36, member: 44 };
    const { rows, total } = shownRows(list, top, height, sizes);
    const inView = [...list].map((e, i) => [i, list.offsetOf(i, sizes, 8), entrySize(e, sizes)] as const)
      .filter(([, at, size]) => at + size > top && at < top + Math.max(height, 1)).map(([i]) => i);
    const first = Math.max(0, inView[0]! - 12);
    const last = Math.min(list.length - 1, inView.at(-1)! + 12);
    expect(rows.map((r) => r.index)).toEqual(Array.from({ length: last - first + 1 }, (_, k) => first + k));
    expect(rows.map((r) => r.top)).toEqual(rows.map((r) => list.offsetOf(r.index, sizes, 8)));
    expect(total).toBe(26_492);
    // Scrolled past the end (the list shrank before the scroll did): its last rows, not nothing.
    expect(shownRows(list, 40_000, 600, sizes).rows.at(-1)?.index).toBe(list.length - 1);
  });
});

describe("speaking marks", () => {
  // Everyone in the set: the gate reports the own voice even during the microphone test.
  const speaking = new Set(["2", "4", "5", "6"]);
  const muted = guild();
  muted.voiceStates = muted.voiceStates.map((v) => (v.userId === "2" ? { ...v, serverMute: true } : v.userId === "5" ? { ...v, selfMute: true } : v));

  it.each<[string, string, string, boolean, GuildSnapshot, boolean]>([
    ["oneself in voice", "5", "connected", false, guild(), true],
    ["oneself during the microphone test, in no voice", "5", "idle", false, guild(), false],
    ["oneself while connecting", "5", "connecting", false, guild(), false],
    ["oneself muted", "5", "connected", true, guild(), false],
    ["oneself in the voice of another guild", "6", "connected", false, guild(), false],
    ["another member in voice", "2", "idle", false, guild(), true],
    ["another member muted by the server", "2", "idle", false, muted, false],
    ["another member with a voice state but no channel", "4", "connected", false, guild(), false],
    ["another member with no voice state", "6", "connected", false, guild(), false],
  ])("%s", (_, userId, voice, selfMute, snapshot, expected) => {
    const meId = userId === "2" || userId === "4" ? "5" : userId;
    expect(memberSpeaking(snapshot, userId, { speaking, meId, voice, selfMute })).toBe(expected);
  });

  it("shows the own mark in the user panel only in voice and unmuted", () => {
    const facts = { speaking, meId: "5", voice: "connected", selfMute: false };
    expect([ownSpeaking(facts), ownSpeaking({ ...facts, voice: "idle" }), ownSpeaking({ ...facts, selfMute: true })]).toEqual([true, false, false]);
  });
});

describe("direct-message names", () => {
  const me = user("1", "zeynep", "Zeynep");
  const dm = (recipients: User[], name: string | null = null): DmChannel => ({ id: "900", recipients, ownerId: null, name, lastMessageId: null });

  it.each<[string, DmChannel, string]>([
    ["two people: the other's display name", dm([me, user("2", "ali", "Ali Veli")]), "Ali Veli"],
    ["user name without display name", dm([me, user("2", "ali")]), "ali"],
    ["a group: the others joined", dm([me, user("2", "ali"), user("3", "can", "Can"), user("4", "ece")]), "\u2068ali\u2069, \u2068Can\u2069, \u2068ece\u2069"],
    ["the channel's own name wins", dm([me, user("2", "ali")], "Oyun"), "Oyun"],
    ["an empty name counts as none", dm([me, user("2", "ali")], ""), "ali"],
    ["only the user: their user name", dm([me]), "zeynep"],
    ["no recipients", dm([]), ""],
  ])("%s", (_, channel, expected) => {
    expect(dmName(channel, "1")).toBe(expected);
  });

  it("counts a group from three people", () => {
    expect(isGroupDm(dm([me, user("2", "ali")]))).toBe(false);
    expect(isGroupDm(dm([me, user("2", "ali"), user("3", "can")]))).toBe(true);
  });

  it("dresses the channel as a guild that may send but not manage messages", () => {
    const g = dmAsGuild({ ...dm([me, user("2", "ali")]), ownerId: null }, "1");
    expect(g.guild).toMatchObject({ id: "900", name: "ali", ownerId: "0", plan: "free" });
    expect(g.channels).toEqual([expect.objectContaining({ id: "900", guildId: "900", kind: "text", name: "ali", parentId: null })]);
    expect(g.members.map((m) => [m.member.userId, m.member.nick, m.user?.username])).toEqual([["1", null, "zeynep"], ["2", null, "ali"]]);
    for (const bit of [P.VIEW_CHANNEL, P.SEND_MESSAGES, P.READ_MESSAGE_HISTORY, P.ATTACH_FILES, P.EMBED_LINKS, P.ADD_REACTIONS]) {
      expect(canInChannel(g, "900", bit)).toBe(true);
    }
    expect(canInChannel(g, "900", P.MANAGE_MESSAGES)).toBe(false);
  });
});

describe("user menu items", () => {
  const withPerms = (...bits: bigint[]): GuildSnapshot => ({ ...guild(), permissions: permissionString(...bits) });
  const bot = user("8", "robot", null, true);
  const botGuild = (g: GuildSnapshot): GuildSnapshot => ({
    ...g,
    members: [...g.members, { member: { userId: "8", guildId: "100", nick: null, roleIds: [] }, user: bot }],
  });
  const base = (over: Partial<MenuFacts>): MenuFacts => ({
    guild: guild(),
    meId: "2",
    userId: "5",
    user: user("5", "can", "Can"),
    relationship: null,
    member: (over.guild ?? guild()).members.some((m) => m.member.userId === (over.userId ?? "5")),
    ...over,
  });
  type Item = "message" | "friendAction" | "friendNote" | "nudge" | "move" | "disconnect" | "roles" | "kick" | "own";
  const pick = (facts: MenuFacts, item: Item): unknown => {
    const s = menuShape(facts);
    if (item === "move") return s.moveTargets.map((c) => c.id);
    if (item === "roles") return s.roles?.map((r) => r.id) ?? null;
    return s[item];
  };

  it.each<[string, Item, Partial<MenuFacts>, unknown]>([
    ["own card", "own", { userId: "2", user: user("2", "ali") }, true],
    ["message: a known person", "message", {}, true],
    ["message: not on the own card", "message", { userId: "2", user: user("2", "ali") }, false],
    ["message: not for a bot", "message", { userId: "8", user: bot }, false],
    ["message: not for an unknown person", "message", { userId: "77", user: null }, false],
    ["friend: add without a relationship", "friendAction", {}, "add"],
    ["friend: accept an incoming request", "friendAction", { relationship: "incoming" }, "accept"],
    ["friend: no action for a friend", "friendAction", { relationship: "friend" }, null],
    ["friend: note for a friend", "friendNote", { relationship: "friend" }, "friend"],
    ["friend: note for an outgoing request", "friendNote", { relationship: "outgoing" as RelationshipKind }, "pending"],
    ["friend: nothing for a bot", "friendAction", { userId: "8", user: bot, guild: botGuild(guild()) }, null],
    ["nudge: the owner may", "nudge", { meId: "1" }, true],
    ["nudge: not a member who does not own the guild", "nudge", {}, false],
    ["nudge: never at home", "nudge", { meId: "1", guild: null }, false],
    ["nudge: not a bot", "nudge", { meId: "1", userId: "8", user: bot, guild: botGuild(guild()) }, false],
    ["nudge: not oneself", "nudge", { meId: "1", userId: "1", user: user("1", "zeynep") }, false],
    ["nudge: not someone outside the guild", "nudge", { meId: "1", userId: "77", user: user("77", "x") }, false],
    ["move: the owner moves a lower member where both permissions hold", "move", { meId: "1" }, ["323"]],
    ["move: none for a member of the same rank", "move", { meId: "6", userId: "2", user: user("2", "ali") }, []],
    ["move: none at home", "move", { meId: "1", guild: null }, []],
    ["disconnect: the owner may", "disconnect", { meId: "1" }, true],
    ["disconnect: not someone out of voice", "disconnect", { meId: "1", userId: "6", user: user("6", "omer") }, false],
    ["disconnect: not on the own card", "disconnect", { meId: "5", userId: "5" }, false],
    ["roles: hidden without MANAGE_ROLES", "roles", {}, null],
    ["roles: every role but the default one, highest first", "roles", { guild: withPerms(P.MANAGE_ROLES) }, ["201", "202", "203"]],
    ["roles: hidden when only the default role exists", "roles", { guild: { ...withPerms(P.MANAGE_ROLES), roles: guild().roles.slice(0, 1) } }, null],
    ["roles: hidden at home", "roles", { guild: null }, null],
    ["roles: hidden on the own card", "roles", { guild: withPerms(P.MANAGE_ROLES), userId: "2" }, null],
    ["kick: with KICK_MEMBERS", "kick", { guild: withPerms(P.KICK_MEMBERS) }, true],
    ["kick: hidden without KICK_MEMBERS", "kick", {}, false],
    ["kick: never on the owner's card", "kick", { guild: withPerms(P.KICK_MEMBERS), userId: "1", user: user("1", "zeynep") }, false],
    ["kick: never on a bot's card", "kick", { guild: botGuild(withPerms(P.KICK_MEMBERS)), userId: "8", user: bot }, false],
    ["kick: administrators count", "kick", { guild: withPerms(P.ADMINISTRATOR) }, true],
  ])("%s", (_, item, over, expected) => {
    expect(pick(base(over), item)).toEqual(expected);
  });
});

describe("friends", () => {
  const rel = (id: string, username: string, kind: RelationshipKind, displayName: string | null = null): Relationship => ({
    user: user(id, username, displayName), kind, since: 0,
  });
  const list = [rel("2", "zafer", "friend"), rel("3", "alice", "incoming"), rel("4", "cem", "friend", "Çağla"), rel("5", "bora", "outgoing"), rel("6", "can", "friend")];
  const presence = (id: string): PresenceStatus => (id === "6" ? "offline" : "online");

  it.each<[ "online" | "all" | "pending", string[]]>([
    ["online", ["4", "2"]],
    ["all", ["6", "4", "2"]],
    ["pending", ["3", "5"]],
  ])("the %s tab", (tab, ids) => {
    expect(friendsList(list, tab, presence).map((r) => r.user.id)).toEqual(ids);
  });

  it("starts on the pending tab while a request waits", () => {
    expect(startTab(list)).toBe("pending");
    expect(startTab(list.filter((r) => r.kind !== "incoming"))).toBe("online");
  });

  it.each<[string, string, string | null, Relationship[], { ok: boolean; text: string }]>([
    ["an incoming request answered", "Alice", null, [rel("3", "alice", "friend")], { ok: true, text: "Alice ile artık arkadaşsınız" }],
    ["a request sent", "bora", null, [rel("5", "bora", "outgoing")], { ok: true, text: "bora adlı kişiye istek gönderildi" }],
    ["unknown name", "kimse", texts.friends.errUnknown, [], { ok: false, text: "Bu kullanıcı adıyla kimse yok. Harflere bir daha bak." }],
    ["oneself", "zeynep", texts.friends.errSelf, [], { ok: false, text: "Kendine arkadaşlık isteği gönderemezsin." }],
    ["another failure keeps its text", "x", "ağ hatası", [], { ok: false, text: "ağ hatası" }],
  ])("add result: %s", (_, typed, failure, rels, expected) => {
    expect(addFriendResult(typed, failure, rels)).toEqual(expected);
  });

  it("names mentions in inbox text and cuts it to 240 characters", () => {
    const names: Record<string, string> = { "42": "Ali" };
    expect(inboxText("<@42> selam <@7>", (id) => names[id] ?? "bilinmeyen kullanıcı")).toBe("@\u2068Ali\u2069 selam @\u2068bilinmeyen kullanıcı\u2069");
    expect(Array.from(inboxText("ğ".repeat(300), () => "")).length).toBe(240);
  });
});
