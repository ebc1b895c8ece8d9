// Guild, channel, member, role, conversation and user events, snapshots and
// the selection repair that follows them.
import { describe, expect, it } from "vitest";
import type { Channel } from "../../../src/lib/types";
import { guild } from "../fixtures/guild";
import { DM_ID, FRIEND, ME, OTHER_TEXT_ID, TEXT_ID, message, readyApp, snapshot } from "./harness";

const channel = (id: string, over: Partial<Channel> = {}): Channel => ({
  id, guildId: "100", kind: "text", name: "c" + id, parentId: null, position: 9, topic: null, voice: null, permissionOverwrites: [], ...over,
});

describe("guild structure events", () => {
  it("selects the default channel of the first guild and repairs a selection that points at a gone channel", async () => {
    const h = await readyApp();
    expect([h.ui.activeGuildId, h.ui.activeChannelId]).toEqual(["100", TEXT_ID]);
    expect(h.app.activeChannel?.channel.id).toBe(TEXT_ID);
    h.app.unread.set(TEXT_ID, { count: 2, mentions: 0 });
    h.scripted.emitGateway("channelDelete", { id: TEXT_ID, guildId: "100" });
    expect(h.app.logs.has(TEXT_ID)).toBe(false);
    expect(h.app.unread.has(TEXT_ID)).toBe(false);
    // Equal positions fall back to the ids as plain text.
    expect(h.ui.activeChannelId).toBe("10");
  });

  it("removes the voice states of a deleted voice channel", async () => {
    const h = await readyApp();
    h.scripted.emitGateway("channelDelete", { id: "320", guildId: "100" });
    expect(h.app.guild("100")!.voiceStates.map((v) => v.channelId)).toEqual(["321", null, "323"]);
  });

  it("replaces or appends channels and roles and strips a deleted role from members", async () => {
    const h = await readyApp();
    h.scripted.emitGateway("channelUpdate", channel(OTHER_TEXT_ID, { name: "yeni-ad" }));
    h.scripted.emitGateway("channelCreate", channel("399"));
    h.scripted.emitGateway("guildRoleUpdate", { id: "201", guildId: "100", name: "Moderatör", color: 0, position: 5, permissions: "0", hoist: true, mentionable: false });
    h.scripted.emitGateway("guildRoleDelete", { guildId: "100", roleId: "203" });
    const g = h.app.guild("100")!;
    expect(h.app.channelIndex.get(OTHER_TEXT_ID)?.channel.name).toBe("yeni-ad");
    expect(g.channels.at(-1)!.id).toBe("399");
    expect(g.roles.map((r) => r.name)).toEqual(["@everyone", "Moderatör", "Yardımcı"]);
    expect(h.app.member("100", "3")!.member.roleIds).toEqual(["202"]);
    expect(h.app.member("100", "4")!.member.roleIds).toEqual([]);
  });

  it("adds a member once, updates it and takes a new guild record", async () => {
    const h = await readyApp();
    const added = { member: { userId: "60", guildId: "100", nick: null, roleIds: [] }, user: { ...FRIEND, id: "60" } };
    h.scripted.emitGateway("guildMemberAdd", added);
    h.scripted.emitGateway("guildMemberAdd", { ...added, user: { ...FRIEND, id: "60", username: "ikinci" } });
    h.scripted.emitGateway("guildMemberUpdate", { userId: "60", guildId: "100", nick: "Altmış", roleIds: ["202"] });
    h.scripted.emitGateway("guildUpdate", { ...guild().guild, name: "Yeni ad" });
    expect(h.app.guild("100")!.members.filter((m) => m.member.userId === "60")).toHaveLength(1);
    expect(h.app.nameIn("100", "60")).toBe("Altmış");
    expect(h.app.member("100", "60")!.user?.username).toBe("mert");
    expect(h.app.guild("100")!.guild.name).toBe("Yeni ad");
  });

  it("adds a new guild, keeps its streamers live and selects nothing new", async () => {
    const h = await readyApp();
    const other = guild();
    other.guild = { ...other.guild, id: "700" };
    other.channels = [channel("701", { guildId: "700" })];
    other.voiceStates = [{ ...other.voiceStates[0]!, guildId: "700", userId: "9", channelId: "702", streaming: true }];
    h.scripted.emit("guild", other);
    expect(h.app.guilds.map((g) => g.guild.id)).toEqual(["100", "700"]);
    expect(h.app.live.has("9")).toBe(true);
    expect(h.ui.activeGuildId).toBe("100");
  });
});

describe("guilds held in order", () => {
  it("replaces a guild sent again in its place, its lookups following it, and a snapshot keeps one record per guild", async () => {
    const other = guild();
    other.guild = { ...other.guild, id: "700" };
    other.channels = [channel("701", { guildId: "700" }), channel("702", { guildId: "700" })];
    other.members = [];
    other.voiceStates = [];
    const h = await readyApp({}, { guilds: [guild(), other] });
    const again = { ...other, guild: { ...other.guild, name: "Yeni" }, channels: [channel("702", { guildId: "700", name: "kalan" }), channel("703", { guildId: "700" })] };
    h.scripted.emit("guild", again);
    expect(h.app.guilds.map((g) => [g.guild.id, g.guild.name])).toEqual([["100", "Bizim Sunucu"], ["700", "Yeni"]]);
    expect([h.app.channelIndex.has("701"), h.app.channelIndex.get("702")?.channel.name, h.app.channelIndex.get("703")?.guild]).toEqual([false, "kalan", again]);
    expect(h.app.guildCount).toBe(2);
    expect(h.app.guildSlice(1, 5)).toEqual([again]);

    h.scripted.emit("snapshot", snapshot({ guilds: [guild(), other, { ...guild(), guild: { ...guild().guild, name: "İkinci kayıt" } }] }));
    expect(h.app.guilds.map((g) => [g.guild.id, g.guild.name])).toEqual([["100", "İkinci kayıt"], ["700", "Bizim Sunucu"]]);
    expect([h.app.channelIndex.has("701"), h.app.channelIndex.has("703"), h.app.channelIndex.get(TEXT_ID)?.guild.guild.name]).toEqual([true, false, "İkinci kayıt"]);
  });
});

describe("people and conversations", () => {
  it("merges a user update into me, members and relationships", async () => {
    const h = await readyApp({}, { relationships: [{ user: { ...ME, id: "2", username: "ali" }, kind: "friend", since: 1 }] });
    h.scripted.emitGateway("userUpdate", { ...ME, displayName: "Zeyno" });
    h.scripted.emitGateway("userUpdate", { id: "2", username: "ali", displayName: "Ali Veli", avatar: null, banner: null, bio: null, bot: false });
    expect(h.app.me).toMatchObject({ displayName: "Zeyno", serverUrl: ME.serverUrl });
    expect(h.app.nameIn("100", "1")).toBe("Zeyno");
    expect(h.app.relationshipWith("2")?.user.displayName).toBe("Ali Veli");
    expect(h.app.nameIn("100", "2")).toBe("Ali Veli");
    expect(h.app.nameIn("100", "12345")).toBe("bilinmeyen kullanıcı");
  });

  it("changes one member in place, keeping the guilds, the other members and a user another guild still holds", async () => {
    const other = guild();
    other.guild = { ...other.guild, id: "700" };
    other.members = other.members.filter((m) => m.member.userId === "2").map((m) => ({ ...m, member: { ...m.member, guildId: "700" } }));
    const h = await readyApp({}, { guilds: [guild(), other] });
    const guilds = h.app.guilds;
    const index = h.app.memberIndex;
    const untouched = h.app.member("100", "3");
    const before = h.app.members("100");
    h.scripted.emitGateway("userUpdate", { id: "2", username: "ali", displayName: "Ali Veli", avatar: null, banner: null, bio: null, bot: false });
    h.scripted.emitGateway("guildMemberUpdate", { userId: "5", guildId: "100", nick: "Cano", roleIds: [] });
    h.scripted.emitGateway("guildMemberAdd", { member: { userId: "60", guildId: "100", nick: null, roleIds: [] }, user: { ...FRIEND, id: "60" } });
    h.scripted.emitGateway("guildMemberRemove", { guildId: "100", userId: "2" });
    expect(h.app.guilds).toBe(guilds);
    expect(h.app.memberIndex).toBe(index);
    expect(h.app.member("100", "3")).toBe(untouched);
    expect(h.app.members("100")).not.toBe(before);
    expect(h.app.members("100").map((m) => m.member.userId).sort()).toEqual(["1", "3", "4", "5", "6", "60", "7"]);
    expect([h.app.memberCount("100"), h.app.isMember("100", "2"), h.app.isMember("700", "2")]).toEqual([7, false, true]);
    expect([h.app.nameIn("100", "5"), h.app.nameIn("700", "2"), h.app.user("2")?.displayName]).toEqual(["Cano", "Ali Veli", "Ali Veli"]);
    h.scripted.emitGateway("guildMemberRemove", { guildId: "700", userId: "2" });
    expect(h.app.user("2")).toBeNull();
    // A new snapshot brings new members.
    h.scripted.emit("snapshot", snapshot());
    expect(h.app.members("100").map((m) => m.member.userId)).toEqual(["1", "2", "3", "4", "5", "6", "7"]);
    expect(h.app.user("2")?.username).toBe("ali");
  });

  it("brings a user's change to each guild that holds them: also one joined later, none left", async () => {
    const other = guild();
    other.guild = { ...other.guild, id: "700" };
    other.members = other.members.filter((m) => m.member.userId === "1").map((m) => ({ ...m, member: { ...m.member, guildId: "700" } }));
    const h = await readyApp({}, { guilds: [guild(), other] });
    const ali = (displayName: string) => ({ id: "2", username: "ali", displayName, avatar: null, banner: null, bio: null, bot: false });
    h.scripted.emitGateway("guildMemberAdd", { member: { userId: "2", guildId: "700", nick: null, roleIds: [] }, user: ali("Ali") });
    h.scripted.emitGateway("userUpdate", ali("Ali Veli"));
    expect([h.app.nameIn("100", "2"), h.app.nameIn("700", "2")]).toEqual(["Ali Veli", "Ali Veli"]);
    h.scripted.emitGateway("guildMemberRemove", { guildId: "100", userId: "2" });
    h.scripted.emitGateway("userUpdate", ali("Ali V."));
    expect([h.app.isMember("100", "2"), h.app.nameIn("700", "2"), h.app.user("2")?.displayName]).toEqual([false, "Ali V.", "Ali V."]);
    h.scripted.emitGateway("guildMemberRemove", { guildId: "700", userId: "2" });
    h.scripted.emitGateway("userUpdate", ali("Ali"));
    expect([h.app.isMember("700", "2"), h.app.user("2")]).toEqual([false, null]);
  });

  it("keeps conversations in order and closes a deleted open one", async () => {
    const h = await readyApp();
    const fresh = { id: "950", recipients: [ME, FRIEND], ownerId: null, name: null, lastMessageId: null };
    h.scripted.emitGateway("dmCreate", fresh);
    h.scripted.emitGateway("dmUpdate", { ...fresh, name: "grup" });
    h.scripted.emitGateway("dmUpdate", { ...fresh, id: "951" });
    h.ui.openDm(DM_ID);
    h.scripted.emitGateway("dmDelete", { id: DM_ID });
    expect(h.app.dms.map((d) => [d.id, d.name])).toEqual([["950", "grup"], ["901", null]]);
    expect(h.ui.dmChannelId).toBeNull();
  });
});

describe("later snapshots", () => {
  it("drops the logs of channels that are gone but keeps direct-message logs and the unread marks", async () => {
    const h = await readyApp();
    h.app.logFor(OTHER_TEXT_ID);
    h.app.logFor(DM_ID);
    h.app.logFor("888");
    h.app.unread.set("888", { count: 1, mentions: 0 });
    h.scripted.emit("snapshot", snapshot());
    expect([...h.app.logs.keys()].sort()).toEqual([OTHER_TEXT_ID, TEXT_ID, DM_ID].sort());
    expect(h.app.unread.has("888")).toBe(true);
  });

  it("signs out on a snapshot without a user", async () => {
    const h = await readyApp();
    h.scripted.emitGateway("messageCreate", message(OTHER_TEXT_ID, { mentions: [ME.id] }));
    h.scripted.emit("snapshot", snapshot({ me: null }));
    expect([h.app.phase, h.app.guilds.length, h.app.inbox.length, h.app.unread.size, h.app.logs.size]).toEqual(["signedOut", 0, 0, 0, 0]);
  });
});
