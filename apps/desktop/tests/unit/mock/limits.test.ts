import { describe, expect, it, vi } from "vitest";
import type { GuildSnapshot } from "../../../src/lib/types";
import { demo, failure, gatewayEvents, ofType, settle, useFakeClock } from "./harness";

useFakeClock();

const voiceRoom = (g: GuildSnapshot, limited: boolean) =>
  g.channels.find((c) => c.kind === "voice" && Boolean(c.voice?.maxUsers) === limited)!;

describe("bots and plan limits", () => {
  it("refuses a bot in a free guild at once", async () => {
    const { mock, guilds } = await demo();
    expect(await failure(mock.createBot(guilds[2]!.guild.id, "Yardımcı"))).toEqual({
      code: 40301,
      message: "plan limit exceeded",
      key: "max_bots",
      limit: 0,
      requested: 1,
    });
  });

  it("allows three bots on the standard plan and refuses the fourth", async () => {
    const { mock, guilds, events } = await demo();
    const guildId = guilds[1]!.guild.id;
    const made = [];
    for (const name of ["Müzik Çalar!", "ĞÜŞ", "x-y"]) made.push((await settle(mock.createBot(guildId, name))) as any);
    expect(made.map((b) => b.bot.user.username)).toEqual(["mzikalar_demo", "bot_demo", "xy_demo"]);
    expect(made.every((b) => /^[A-Za-z0-9_-]+$/.test(b.token) && b.bot.user.bot)).toBe(true);
    expect(new Set(made.map((b) => b.token)).size).toBe(3);
    expect(gatewayEvents(events, "guildMemberAdd").map((e) => e.user.id)).toEqual(made.map((b) => b.bot.user.id));
    expect(await failure(mock.createBot(guildId, "dördüncü"))).toMatchObject({ code: 40301, limit: 3, requested: 4 });
    expect(await settle(mock.listBots(guildId))).toMatchObject({ maxBots: 3 });
    await settle(mock.deleteBot(guildId, made[0].bot.user.id));
    expect(await settle(mock.createBot(guildId, "yeni"))).toHaveProperty("token");
  });

  it("gives a bot a new token on reset", async () => {
    const { mock, guilds } = await demo();
    const guildId = guilds[0]!.guild.id;
    const { bot, token } = (await settle(mock.createBot(guildId, "test"))) as any;
    const reset = (await settle(mock.resetBotToken(guildId, bot.user.id))) as any;
    expect(reset.bot).toEqual(bot);
    expect(reset.token).not.toBe(token);
    expect(token.length).toBe(reset.token.length);
  });
});

describe("voice rooms", () => {
  it("refuses the full room with its limit", async () => {
    const { mock, guilds } = await demo();
    const full = voiceRoom(guilds[0]!, true);
    expect(guilds[0]!.voiceStates.filter((v) => v.channelId === full.id)).toHaveLength(full.voice!.maxUsers!);
    expect(await failure(mock.joinVoice(full.id))).toMatchObject({ code: 40301, message: "channel full", key: "maxUsers" });
  });

  it("refuses a text channel as a voice room", async () => {
    const { mock, guilds } = await demo();
    const text = guilds[0]!.channels.find((c) => c.kind === "text")!;
    expect(await failure(mock.joinVoice(text.id))).toMatchObject({ code: 40000 });
  });

  it("connects after the join delay and publishes the user's voice state", async () => {
    const { mock, guilds, events, me } = await demo();
    const room = voiceRoom(guilds[0]!, false);
    events.length = 0;
    await settle(mock.joinVoice(room.id), 40);
    expect(ofType(events, "voice")).toEqual([
      { state: "connecting", guildId: guilds[0]!.guild.id, channelId: room.id, selfMute: false, selfDeaf: false },
    ]);
    await vi.advanceTimersByTimeAsync(800);
    expect(ofType(events, "voice").at(-1)).toMatchObject({ state: "connected" });
    expect(gatewayEvents(events, "voiceStateUpdate").at(-1)).toMatchObject({ userId: me!.id, channelId: room.id });
    await settle(mock.leaveVoice(), 60);
    expect(ofType(events, "voice").at(-1)).toMatchObject({ state: "idle", channelId: null });
    expect(gatewayEvents(events, "voiceStateUpdate").at(-1)).toMatchObject({ userId: me!.id, channelId: null });
  });

  it("undeafens on unmute and reports the user muted while deafened", async () => {
    const { mock, guilds, events } = await demo();
    await settle(mock.joinVoice(voiceRoom(guilds[0]!, false).id), 900);
    events.length = 0;
    await settle(mock.setSelfDeaf(true), 10);
    expect(gatewayEvents(events, "voiceStateUpdate").at(-1)).toMatchObject({ selfMute: true, selfDeaf: true });
    await settle(mock.setSelfMute(false), 10);
    expect(ofType(events, "voice").at(-1)).toMatchObject({ selfMute: false, selfDeaf: false });
    expect(gatewayEvents(events, "voiceStateUpdate").at(-1)).toMatchObject({ selfMute: false, selfDeaf: false });
  });

  it("refuses to move or disconnect someone who is not in voice", async () => {
    const { mock, guilds } = await demo();
    const g = guilds[0]!;
    const idle = g.members.find((m) => !g.voiceStates.some((v) => v.userId === m.member.userId))!.member.userId;
    const error = { code: 40000, message: "invalid request", errors: [{ field: "userId", message: "not in voice" }] };
    expect(await failure(mock.moveVoiceMember(g.guild.id, idle, voiceRoom(g, false).id))).toEqual(error);
    expect(await failure(mock.disconnectVoiceMember(g.guild.id, idle))).toEqual(error);
  });

  it("moves another member after a short while, marked as moved by the user", async () => {
    const { mock, guilds, events, me } = await demo();
    const g = guilds[0]!;
    const target = g.voiceStates[0]!.userId;
    const to = voiceRoom(g, false).id;
    events.length = 0;
    await settle(mock.moveVoiceMember(g.guild.id, target, to), 80);
    expect(gatewayEvents(events, "voiceStateUpdate")).toEqual([]);
    await vi.advanceTimersByTimeAsync(600);
    expect(gatewayEvents(events, "voiceStateUpdate")).toEqual([
      expect.objectContaining({ userId: target, channelId: to, movedBy: me!.id }),
    ]);
  });

  it("disconnecting a streamer ends the stream", async () => {
    const { mock, guilds, events, me } = await demo();
    const g = guilds[0]!;
    const streamer = g.voiceStates.find((v) => v.streaming)!.userId;
    events.length = 0;
    await settle(mock.disconnectVoiceMember(g.guild.id, streamer));
    expect(ofType(events, "stream")).toEqual([{ userId: streamer, live: false }]);
    expect(gatewayEvents(events, "voiceStateUpdate")).toEqual([
      expect.objectContaining({ userId: streamer, channelId: null, streaming: false, movedBy: me!.id }),
    ]);
    expect(await failure(mock.watchStream(streamer))).toEqual({ code: 40400, message: "stream not found" });
  });
});

describe("nudges", () => {
  it("allows one nudge per person every five seconds", async () => {
    const { mock, guilds } = await demo();
    const g = guilds[0]!;
    const [a, b] = g.members.filter((m) => m.member.userId !== g.guild.ownerId).map((m) => m.member.userId);
    await settle(mock.nudgeMember(g.guild.id, a!), 80);
    await vi.advanceTimersByTimeAsync(1920);
    expect(await failure(mock.nudgeMember(g.guild.id, a!), 80)).toEqual({
      code: 42900,
      message: "rate limited",
      retryAfterMs: 3000,
    });
    // Someone else may be nudged meanwhile.
    await settle(mock.nudgeMember(g.guild.id, b!), 80);
    await vi.advanceTimersByTimeAsync(3000);
    await settle(mock.nudgeMember(g.guild.id, a!), 80);
  });

  it.each([
    ["in a guild the user does not own", 1, "other", { code: 40300 }],
    ["oneself", 0, "self", { code: 40000, errors: [{ field: "userId", message: "self" }] }],
  ])("refuses a nudge %s", async (_, guild, who, expected) => {
    const { mock, guilds, me } = await demo();
    const g = guilds[guild]!;
    const target = who === "self" ? me!.id : g.members.find((m) => m.member.userId !== me!.id)!.member.userId;
    expect(await failure(mock.nudgeMember(g.guild.id, target))).toMatchObject(expected);
  });
});

describe("invites", () => {
  it("makes codes of the invite alphabet and previews and joins them", async () => {
    const { mock, guilds } = await demo();
    const g = guilds[1]!;
    const invite = (await settle(mock.createInvite(g.guild.id, { maxUses: 0, maxAgeSecs: 3600 }))) as any;
    expect(invite.code).toMatch(/^[abcdefghjkmnpqrstuvwxyz23456789]{8}$/);
    expect(invite).toMatchObject({ guildId: g.guild.id, maxUses: null, expiresAt: Date.now() + 3600_000 - 700 });
    expect(await settle(mock.previewInvite(invite.code))).toMatchObject({ guildName: g.guild.name, memberCount: 8 });
    expect(((await settle(mock.joinInvite(invite.code))) as GuildSnapshot).guild.id).toBe(g.guild.id);
    expect(await settle(mock.listInvites(g.guild.id))).toHaveLength(1);
    await settle(mock.deleteInvite(invite.code));
    expect(await settle(mock.listInvites(g.guild.id))).toEqual([]);
  });

  it.each(["abc", "yok", " YOK "])("knows no guild behind %j", async (code) => {
    const { mock } = await demo();
    expect(await failure(mock.previewInvite(code))).toEqual({ code: 40400, message: "not found" });
    expect(await failure(mock.joinInvite(code))).toEqual({ code: 40400, message: "not found" });
  });

  it("joins the demo guild once for any other code", async () => {
    const { mock, events } = await demo();
    const preview = (await settle(mock.previewInvite("davet123"))) as any;
    expect(preview).toMatchObject({ memberCount: 42, expiresAt: Date.now() - 550 + 6 * 86_400_000 });
    const first = (await settle(mock.joinInvite("davet123"))) as GuildSnapshot;
    const second = (await settle(mock.joinInvite("baska-kod"))) as GuildSnapshot;
    expect(first.guild.id).toBe(preview.guildId);
    expect(second.guild.id).toBe(first.guild.id);
    expect(ofType(events, "guild").map((g) => g.guild.id)).toEqual([first.guild.id]);
  });
});

describe("channels and roles", () => {
  it("refuses channel changes without MANAGE_CHANNELS", async () => {
    const { mock, guilds } = await demo();
    const g = guilds[1]!;
    expect(await failure(mock.createChannel(g.guild.id, { kind: "text", name: "yeni" }))).toMatchObject({ code: 40300 });
    expect(await failure(mock.deleteChannel(g.channels[1]!.id))).toMatchObject({ code: 40300 });
  });

  it.each(["", "   ", "x".repeat(101)])("refuses the channel name %j", async (name) => {
    const { mock, guilds } = await demo();
    expect(await failure(mock.createChannel(guilds[0]!.guild.id, { kind: "text", name }))).toMatchObject({
      code: 40000,
      errors: [{ field: "name", message: "length" }],
    });
  });

  it("places a new voice channel last with the demo voice settings", async () => {
    const { mock, guilds } = await demo();
    const g = guilds[2]!;
    const channel = (await settle(mock.createChannel(g.guild.id, { kind: "voice", name: "  Oda  " }))) as any;
    expect(channel).toMatchObject({
      name: "Oda",
      position: Math.max(...g.channels.map((c) => c.position)) + 1,
      voice: { maxUsers: null, audioProfile: "voice", maxBitrateKbps: 96, forcePushToTalk: false },
    });
    const snapshot = (await settle(mock.getSnapshot())) as any;
    const shown = snapshot.guilds[2];
    expect(shown.channelPermissions).toContainEqual({ channelId: channel.id, permissions: shown.permissions });
  });

  it("lets a captain change overwrites only with bits the captain holds", async () => {
    const { mock, guilds } = await demo();
    const g = guilds[2]!;
    const channel = g.channels[0]!;
    // The captain has neither MANAGE_ROLES nor ADMINISTRATOR.
    const overwrites = [{ target: { type: "role", id: g.guild.id }, allow: "0", deny: "2" }];
    expect(await failure(mock.updateChannel(channel.id, { permissionOverwrites: overwrites }))).toMatchObject({ code: 40300 });
    expect(await settle(mock.updateChannel(channel.id, { name: "" }))).toMatchObject({ name: channel.name });
  });

  it("moves every other role up when a role is made", async () => {
    const { mock, guilds, events } = await demo();
    const g = guilds[0]!;
    const role = (await settle(mock.createRole(g.guild.id, { name: "Yeni", color: 0x1ff0000, permissions: "3", hoist: true }))) as any;
    expect(role).toMatchObject({ position: 1, color: 0xff0000, permissions: "3", hoist: true, mentionable: false });
    const updates = gatewayEvents(events, "guildRoleUpdate");
    expect(updates.map((r) => r.id).sort()).toEqual(g.roles.filter((r) => r.id !== g.guild.id).map((r) => r.id).sort());
    expect(updates.map((r) => r.position).sort()).toEqual(
      g.roles.filter((r) => r.id !== g.guild.id).map((r) => r.position + 1).sort(),
    );
  });

  it.each([
    ["renaming", { name: "herkes" }],
    ["moving", { position: 3 }],
  ])("refuses %s @everyone, and its deletion", async (_, request) => {
    const { mock, guilds } = await demo();
    const id = guilds[0]!.guild.id;
    expect(await failure(mock.updateRole(id, id, request))).toMatchObject({ code: 40000, errors: [{ field: "role" }] });
    expect(await failure(mock.deleteRole(id, id))).toMatchObject({ code: 40000, errors: [{ field: "role" }] });
  });

  it("refuses to kick oneself", async () => {
    const { mock, guilds, me } = await demo();
    expect(await failure(mock.kickMember(guilds[0]!.guild.id, me!.id))).toEqual({
      code: 40000,
      message: "invalid request",
      errors: [{ field: "userId", message: "self" }],
    });
  });
});

describe("administration", () => {
  it("is forbidden to everyone but the operator", async () => {
    const { mock } = await demo("ada");
    expect(await failure(mock.adminOverview())).toEqual({ code: 40300, message: "forbidden" });
  });

  it("shows the operator the counters and changes plans", async () => {
    const { mock, guilds, events } = await demo("deniz");
    expect(await settle(mock.adminOverview())).toEqual({
      users: 19, onlineUsers: 9, guilds: 3, messages: 1284, files: 37, fileBytes: 182_400_000, databaseBytes: 48_300_000,
    });
    const users = (await settle(mock.adminUsers())) as any[];
    expect(users).toHaveLength(19);
    expect(users.every((u) => ["voice.join", "auth.login"].includes(u.lastAction.action))).toBe(true);
    const row = (await settle(mock.adminSetPlan(guilds[2]!.guild.id, "pro"))) as any;
    expect(row.guild.plan).toBe("pro");
    expect(gatewayEvents(events, "guildUpdate").at(-1)).toMatchObject({ id: guilds[2]!.guild.id, plan: "pro" });
    expect(await failure(mock.adminSetPlan(guilds[2]!.guild.id, "gold"))).toMatchObject({ code: 40000 });
  });
});
