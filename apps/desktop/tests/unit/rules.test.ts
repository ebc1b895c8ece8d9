import { describe, expect, it } from "vitest";
import {
  AVATAR_COLORS, ID_EPOCH, PermissionBits as P, autoResolution, avatarColor, baseName, bestFps, canDisconnect,
  canInChannel, canInGuild, canModerate, canMoveTo, channelGroups, compareIds, defaultChannel, guildInitials,
  hasPermission, idTime, initials, isChannelFull, isExecutableName, makeId, memberColor, memberDisplayName,
  memberGroups, moveTargets, parsePermissions, permissionString, planAllows, planInfo, roleColorHex,
  topRolePosition, voiceMembers, withinServerCap,
} from "../../src/lib/rules";
import type { GuildMember } from "../../src/lib/types";
import { guild } from "./fixtures/guild";

const ids = (list: Array<{ id: string }>) => list.map((c) => c.id);

describe("permission sets", () => {
  it.each<[string | undefined, bigint]>([
    ["", 0n],
    [undefined, 0n],
    ["abc", 0n],
    ["-1", 0n],
    ["0x10", 0n],
    [" 3", 0n],
    ["1e3", 0n],
    ["18446744073709551616", 0n],
    ["18446744073709551615", (1n << 64n) - 1n],
    ["16777216", P.ADMINISTRATOR],
    ["3", P.VIEW_CHANNEL | P.SEND_MESSAGES],
  ])("parse %j", (text, expected) => {
    expect(parsePermissions(text)).toBe(expected);
  });

  it("tests bits, with ADMINISTRATOR passing everything", () => {
    const none = parsePermissions("");
    const admin = parsePermissions("16777216");
    const some = parsePermissions(permissionString(P.VIEW_CHANNEL, P.SEND_MESSAGES));
    for (const bit of Object.values(P)) {
      expect(hasPermission(none, bit)).toBe(false);
      expect(hasPermission(admin, bit)).toBe(true);
    }
    expect(hasPermission(some, P.VIEW_CHANNEL | P.SEND_MESSAGES)).toBe(true);
    expect(hasPermission(some, P.SEND_MESSAGES | P.ATTACH_FILES)).toBe(false);
    expect(permissionString(P.VIEW_CHANNEL, P.ADMINISTRATOR)).toBe("16777217");
  });

  it("reads the channel's set, else the guild's", () => {
    const g = guild();
    expect(canInChannel(g, "320", P.MOVE_MEMBERS)).toBe(true); // guild-level set
    expect(canInChannel(g, "321", P.MOVE_MEMBERS)).toBe(false); // own set without it
    expect(canInChannel(g, "999999", P.SEND_MESSAGES)).toBe(true); // created after the snapshot
    expect(canInGuild(g, P.MANAGE_GUILD)).toBe(false);
  });
});

describe("moderation", () => {
  it("ranks members by their highest role", () => {
    const g = guild();
    expect([1, 2, 3, 4, 5, 404].map((u) => topRolePosition(g, String(u)))).toEqual([0, 5, 2, 1, 0, 0]);
  });

  it.each<[string | null, string, boolean]>([
    [null, "3", false],
    ["1", "3", true], // owner acts on anyone
    ["1", "1", false], // nobody acts on the owner, the owner included
    ["2", "1", false],
    ["2", "3", true], // higher role
    ["3", "2", false], // lower role
    ["2", "6", false], // equal positions
    ["5", "404", false], // no roles against no roles
  ])("actor %s on target %s", (actor, target, expected) => {
    expect(canModerate(guild(), actor, target)).toBe(expected);
  });

  it("knows when a voice room is full", () => {
    const g = guild();
    const byId = (id: string) => g.channels.find((c) => c.id === id)!;
    expect(isChannelFull(g, byId("320"))).toBe(true); // 2 of 2
    expect(isChannelFull(g, byId("321"))).toBe(false); // no limit
    expect(isChannelFull(g, byId("322"))).toBe(false); // limit 0 is no limit
  });

  it.each<[string, string, string, string, boolean]>([
    ["higher role moves lower into a free room", "2", "5", "323", true],
    ["needs MOVE_MEMBERS in the current room", "2", "3", "322", false], // 3 sits in 321, which lacks it
    ["destination is the current room", "2", "5", "320", false],
    ["destination is not a voice room", "2", "5", "310", false],
    ["destination does not exist", "2", "5", "777", false],
    ["destination is full", "1", "7", "320", false],
    ["target not in voice", "2", "4", "323", false],
    ["target outranks the actor", "3", "2", "323", false],
    ["moving oneself needs no rank", "2", "2", "323", true],
    ["needs MOVE_MEMBERS in the destination", "1", "5", "321", false],
  ])("canMoveTo: %s", (_, actor, target, channelId, expected) => {
    expect(canMoveTo(guild(), actor, target, channelId)).toBe(expected);
  });

  it("lists move targets in channel order", () => {
    const g = guild();
    g.channelPermissions = [];
    g.voiceStates = g.voiceStates.filter((v) => v.userId !== "5");
    // 2 is in 320; the free rooms in display order: 323 (first category), 321, 322.
    expect(ids(moveTargets(g, "1", "2"))).toEqual(["323", "321", "322"]);
  });

  it.each<[string | null, string, boolean]>([
    ["1", "2", true],
    ["2", "5", true],
    ["2", "2", false], // not oneself
    ["5", "2", false], // lower rank
    ["1", "4", false], // not in voice
    ["1", "3", false], // 321 lacks MOVE_MEMBERS
    [null, "2", false],
  ])("canDisconnect: actor %s, target %s", (actor, target, expected) => {
    expect(canDisconnect(guild(), actor, target)).toBe(expected);
  });
});

describe("channel order", () => {
  it("groups channels under their categories, orphans first", () => {
    const groups = channelGroups(guild());
    expect(groups.map((g) => [g.category?.id ?? null, ids(g.channels)])).toEqual([
      // id 10 before id 9 at equal positions: plain text order, unlike compareIds
      [null, ["330", "10", "9"]],
      ["300", ["311", "310", "323"]],
      ["301", ["320", "321", "322"]],
    ]);
    expect(defaultChannel(guild())?.id).toBe("330");
  });

  it("keeps empty categories and finds no default channel without text channels", () => {
    const g = guild();
    g.channels = g.channels.filter((c) => c.kind === "category");
    expect(channelGroups(g).map((x) => [x.category?.id, x.channels.length])).toEqual([["300", 0], ["301", 0]]);
    expect(defaultChannel(g)).toBeNull();
  });
});

describe("people", () => {
  const index = (g: ReturnType<typeof guild>) => new Map(g.members.map((m) => [m.member.userId, m]));

  it("sorts voice members by name with the Turkish collation", () => {
    const g = guild();
    g.voiceStates.push({ ...g.voiceStates[0]!, userId: "4", channelId: "320" }, { ...g.voiceStates[0]!, userId: "999", channelId: "320" });
    // Turkish puts Ç after C; "?" is a member the page does not know.
    expect(voiceMembers(g, "320", index(g)).map((v) => v.name)).toEqual(["?", "ali", "Can", "Çağrı"]);
  });

  it("groups the member list", () => {
    const g = guild();
    const status: Record<string, string> = { "1": "offline", "2": "online", "3": "idle", "4": "doNotDisturb", "5": "online", "6": "offline", "7": "online" };
    const groups = memberGroups(g, (id) => status[id], { owner: "Sahip", online: "Çevrimiçi", offline: "Çevrimdışı" });
    const names = (members: GuildMember[]) => members.map((m) => memberDisplayName(m.user, m.member));
    expect(groups.map((x) => [x.id, x.label, names(x.members)])).toEqual([
      ["owner", "Sahip", ["Zeynep"]], // the owner even when offline
      ["201", "Mod", ["ali"]],
      ["202", "Yardımcı", ["Deniz", "İrem"]],
      ["online", "Çevrimiçi", ["Can", "Çağrı"]], // 203 is not hoisted
      ["offline", "Çevrimdışı", ["Ömer"]],
    ]);
    // The names go with the groups, made once, in the members' order.
    for (const group of groups) expect(group.names).toEqual(names(group.members));
  });

  it("colours a member by the highest coloured role", () => {
    const g = guild();
    expect(memberColor(g, g.members[2]!.member)).toBe("#a23b72"); // 202 is higher but colourless
    expect(memberColor(g, g.members[1]!.member)).toBe("#3b6fd9");
    expect(memberColor(g, g.members[4]!.member)).toBeNull();
  });

  it.each<[number, string | null]>([
    [0, null],
    [0xff, "#0000ff"],
    [0x3b6fd9, "#3b6fd9"],
  ])("role colour %i", (color, hex) => {
    expect(roleColorHex(color)).toBe(hex);
  });

  it.each<[Parameters<typeof memberDisplayName>, string]>([
    [[{ id: "1", username: "u", displayName: "D" }, { userId: "1", guildId: "g", nick: "N", roleIds: [] }], "N"],
    [[{ id: "1", username: "u", displayName: "D" }, { userId: "1", guildId: "g", nick: null, roleIds: [] }], "D"],
    [[{ id: "1", username: "u", displayName: null }, null], "u"],
    [[null, null], "?"],
  ])("display name %#", (args, expected) => {
    expect(memberDisplayName(...args)).toBe(expected);
  });

  it.each<[string, string]>([
    ["", "?"],
    ["   ", "?"],
    ["ali veli can", "AC"],
    ["ışık", "I"],
    ["irem", "İ"],
    ["  zeynep  ", "Z"],
    ["7 kat", "7K"],
    ["@@ ##", "@"],
    ["😀 ali", "A"],
    ["ali\tveli\n", "AV"],
  ])("initials of %j", (name, expected) => {
    expect(initials(name)).toBe(expected);
  });

  it.each<[string, string]>([
    ["bizim sunucu oyun", "BS"],
    ["istanbul", "İ"],
    ["   ", "?"],
    ["😀x yol", "😀Y"],
  ])("guild initials of %j", (name, expected) => {
    expect(guildInitials(name)).toBe(expected);
  });

  it.each<[string, string]>([
    ["", AVATAR_COLORS[0]],
    ["a", AVATAR_COLORS[1]], // hash 97
    ["hello", AVATAR_COLORS[2]], // hash 99162322
    ["123456789012345678", AVATAR_COLORS[1]], // hash -1615385569
    ["polygenelubricants", AVATAR_COLORS[0]], // hash -2^31
  ])("avatar colour of %j", (key, colour) => {
    expect(avatarColor(key)).toBe(colour);
  });
});

describe("files", () => {
  it.each<[string, boolean]>([
    ["setup.exe", true],
    ["SETUP.EXE. ", true],
    ["kurulum.PIF", true], // Turkish lower case would make this "pıf"
    ["paket.MSI", true],
    ["notlar.txt:gizli", true],
    ["C:resim.png", true],
    ["launch.appref-ms", true],
    ["tool.AppImage", true],
    ["oyun.desktop", true],
    ["README", false],
    ["resim.png", false],
    ["exe", false],
    ["arşiv.tar.gz", false],
  ])("%j executable: %s", (name, expected) => {
    expect(isExecutableName(name)).toBe(expected);
  });

  it.each<[string, string]>([
    ["/home/ali/İndirilenler/a.png", "a.png"],
    ["C:\\Users\\ali\\b.txt", "b.txt"],
    ["c.txt", "c.txt"],
    ["klasör/", "klasör/"],
  ])("base name of %j", (path, expected) => {
    expect(baseName(path)).toBe(expected);
  });
});

describe("plans", () => {
  it.each<[string, string, number, boolean]>([
    ["free", "720p", 30, true],
    ["free", "720p", 60, false],
    ["free", "1080p", 15, false],
    ["free", "auto", 30, true],
    ["free", "auto", 60, false],
    ["standard", "1080p", 60, true],
    ["community", "2160p", 30, true],
    ["community", "2160p", 60, false],
    ["pro", "source", 30, false],
    ["internal", "source", 60, true],
    ["internal", "4320p", 30, false],
    ["gold", "720p", 30, false],
  ])("%s allows %s at %i: %s", (plan, resolution, fps, expected) => {
    expect(planAllows(plan, resolution, fps)).toBe(expected);
  });

  it.each<[string, number, boolean]>([
    ["auto", 30, true],
    ["1080p", 30, true],
    ["1080p", 60, false],
    ["1440p", 15, false],
    ["source", 15, false],
  ])("server cap: %s at %i", (resolution, fps, expected) => {
    expect(withinServerCap(resolution, fps)).toBe(expected);
  });

  it("picks the best rate and the automatic resolution", () => {
    expect(bestFps("free", "1080p")).toBe(15); // nothing fits: the floor
    expect(bestFps("free", "720p")).toBe(30);
    expect(bestFps("internal", "1080p")).toBe(30); // the server cap, not the plan, limits it
    expect(autoResolution("free")).toBe("720p");
    expect(autoResolution("standard")).toBe("1080p");
  });

  it("describes known plans only", () => {
    expect(planInfo("free")).toEqual({
      members: 10, voice: 4, fileBytes: 8 * 1048576, storageBytes: 250 * 1048576, streams: 1,
      stream: [{ height: 720, fps: 30 }],
    });
    expect(planInfo("internal")).toMatchObject({ members: null, storageBytes: null, streams: null, fileBytes: 10 * 1024 ** 3 });
    for (const name of ["gold", "toString", "__proto__", ""]) expect(planInfo(name)).toBeNull();
  });
});

describe("ids", () => {
  it.each<[string, number]>([
    ["abc", 0],
    ["", 0],
    ["-4194304", 0],
    ["0", ID_EPOCH],
    ["4194304", ID_EPOCH + 1],
  ])("time of %j", (id, ms) => {
    expect(idTime(id)).toBe(ms);
  });

  it("round-trips time, worker and sequence", () => {
    const t = Date.UTC(2026, 5, 1, 12, 0, 0, 123);
    const id = makeId(t + 0.9, 2, 7);
    expect(idTime(id)).toBe(t);
    expect(BigInt(id) & 0xfffn).toBe(7n);
    expect((BigInt(id) >> 12n) & 0x3ffn).toBe(2n);
    expect(makeId(t, 1025, 4097)).toBe(makeId(t, 1, 1)); // fields keep their low bits
    expect(makeId(ID_EPOCH - 5000, 0, 0)).toBe("0");
  });

  it.each<[string, string, number]>([
    ["9", "10", -1],
    ["10", "9", 1],
    ["123", "124", -1],
    ["77", "77", 0],
  ])("compares %s with %s", (a, b, sign) => {
    expect(Math.sign(compareIds(a, b))).toBe(sign);
  });
});
