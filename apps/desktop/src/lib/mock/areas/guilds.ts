// Guilds, their channels and roles, and the images of guilds and the user.
import type { FileLike, ImageKind } from "../../backend";
import { keepPageImage } from "../../images";
import { canInGuild, hasPermission, parsePermissions, PermissionBits as P, topRolePosition } from "../../rules";
import type { Channel, GuildSnapshot, Me, PlanId, Role, Snowflake, User } from "../../types";
import { codePoints, objectUrl, type MockContext } from "../context";
import { forbidden, invalidField, notFound } from "../failures";
import { randomText } from "../random";
import { MEMBER_SET, type World } from "../world";
import type { VoiceArea } from "./voice";

const HASH_ALPHABET = "0123456789abcdef";

export function roleIn(snapshot: GuildSnapshot, roleId: Snowflake): Role {
  const role = snapshot.roles.find((r) => r.id === roleId);
  if (!role) throw notFound();
  return role;
}

/** The server's rule for changing roles and giving them: MANAGE_ROLES, and
 *  below the owner only roles under one's own top role and bits one holds. */
export function roleRights(snapshot: GuildSnapshot, meId: Snowflake) {
  const owner = snapshot.guild.ownerId === meId;
  const held = parsePermissions(snapshot.permissions);
  const top = topRolePosition(snapshot, meId);
  return {
    owner,
    top,
    manage: owner || hasPermission(held, P.MANAGE_ROLES),
    below: (position: number) => owner || position < top,
    grants: (bits: bigint) => owner || (held & P.ADMINISTRATOR) !== 0n || (bits & ~held) === 0n,
  };
}

export class GuildsArea {
  readonly #ctx: MockContext;
  readonly #voice: VoiceArea;

  constructor(ctx: MockContext, voice: VoiceArea) {
    this.#ctx = ctx;
    this.#voice = voice;
  }

  /** A new guild with a text and a voice channel under their categories. */
  template(world: World, id: Snowflake, name: string, ownerId: Snowflake, plan: PlanId, people: User[], permissions: string): GuildSnapshot {
    const at = this.#ctx.now();
    const [textCat, general, voiceCat, room] = [0, 1, 2, 3].map(() => world.ids.made(3, at)) as [string, string, string, string];
    const channels: Channel[] = [
      { id: textCat, guildId: id, kind: "category", name: "Metin kanalları", parentId: null, position: 0, topic: null, voice: null, permissionOverwrites: [] },
      { id: general, guildId: id, kind: "text", name: "genel", parentId: textCat, position: 0, topic: null, voice: null, permissionOverwrites: [] },
      { id: voiceCat, guildId: id, kind: "category", name: "Ses kanalları", parentId: null, position: 1, topic: null, voice: null, permissionOverwrites: [] },
      {
        id: room, guildId: id, kind: "voice", name: "Genel sohbet", parentId: voiceCat, position: 0, topic: null,
        voice: { maxUsers: null, audioProfile: "voice", maxBitrateKbps: 96, forcePushToTalk: false }, permissionOverwrites: [],
      },
    ];
    world.messages.set(general, []);
    return {
      guild: { id, name, ownerId, plan, icon: null, banner: null },
      channels,
      roles: [{ id, guildId: id, name: "@everyone", color: 0, position: 0, permissions: MEMBER_SET, hoist: false, mentionable: false }],
      members: people.map((user) => ({ member: { userId: user.id, guildId: id, nick: null, roleIds: [], joinedAt: at }, user })),
      voiceStates: [],
      permissions,
      channelPermissions: channels.map((c) => ({ channelId: c.id, permissions })),
    };
  }

  createGuild(name: string) {
    const ctx = this.#ctx;
    return ctx.reply(500, () => {
      const world = ctx.requireWorld();
      const trimmed = (name ?? "").trim();
      if (trimmed === "" || codePoints(trimmed) > 100) throw invalidField("name", "length");
      const me = world.me;
      const owner = (BigInt(MEMBER_SET) | P.ADMINISTRATOR).toString();
      const snapshot = this.template(world, world.ids.made(3, ctx.now()), trimmed, me.id, "free", [me], owner);
      world.guilds.push(snapshot);
      const shown = ctx.guildForPage(world, snapshot);
      ctx.emit("guild", shown);
      return shown;
    });
  }

  /** A guild of `count` generated people, a fifth of each status and two
   *  fifths offline, for measuring long lists in the demo. */
  crowdedGuild(count: number): GuildSnapshot {
    const ctx = this.#ctx;
    const world = ctx.requireWorld();
    const at = ctx.now();
    const statuses = ["online", "idle", "doNotDisturb", "offline", "offline"] as const;
    const people: User[] = [world.me];
    for (let i = 1; i < count; i++) {
      // One id per past millisecond, so the generator's sequence never wraps.
      const user: User = { id: world.ids.made(3, at - i), username: `kisi${i}`, displayName: `Kişi ${i}`, avatar: null, banner: null, bio: null, bot: false };
      world.users.push(user);
      world.presence.set(user.id, { status: statuses[i % statuses.length] as (typeof statuses)[number], platforms: ["linux"] });
      people.push(user);
    }
    const owner = (BigInt(MEMBER_SET) | P.ADMINISTRATOR).toString();
    const snapshot = this.template(world, world.ids.made(3, at), "Kalabalık Sunucu", world.me.id, "free", people, owner);
    world.guilds.push(snapshot);
    const shown = ctx.guildForPage(world, snapshot);
    ctx.emit("guild", shown);
    return shown;
  }

  /** `count` small guilds of the user's own (a text channel, a voice channel, the user alone),
   *  for measuring a ready that lists many guilds. Each takes its ids from a past millisecond of
   *  its own, so the generator's sequence never wraps. Returns the guilds added. */
  manyGuilds(count: number): GuildSnapshot[] {
    const world = this.#ctx.requireWorld();
    const added: GuildSnapshot[] = [];
    const at = this.#ctx.now();
    const me = world.me;
    const owner = (BigInt(MEMBER_SET) | P.ADMINISTRATOR).toString();
    for (let i = 0; i < count; i++) {
      const made = at - 1 - i;
      const id = world.ids.made(3, made);
      const [text, voice] = [world.ids.made(4, made), world.ids.made(4, made)] as [string, string];
      const channels: Channel[] = [
        { id: text, guildId: id, kind: "text", name: "genel", parentId: null, position: 0, topic: null, voice: null, permissionOverwrites: [] },
        {
          id: voice, guildId: id, kind: "voice", name: "Genel sohbet", parentId: null, position: 1, topic: null,
          voice: { maxUsers: null, audioProfile: "voice", maxBitrateKbps: 96, forcePushToTalk: false }, permissionOverwrites: [],
        },
      ];
      world.messages.set(text, []);
      const snapshot: GuildSnapshot = {
        guild: { id, name: `Sunucu ${i + 1}`, ownerId: me.id, plan: "free", icon: null, banner: null },
        channels,
        roles: [{ id, guildId: id, name: "@everyone", color: 0, position: 0, permissions: MEMBER_SET, hoist: false, mentionable: false }],
        members: [{ member: { userId: me.id, guildId: id, nick: null, roleIds: [], joinedAt: made }, user: me }],
        voiceStates: [],
        permissions: owner,
        channelPermissions: channels.map((c) => ({ channelId: c.id, permissions: owner })),
      };
      world.guilds.push(snapshot);
      added.push(snapshot);
    }
    return added;
  }

  updateGuild(guildId: Snowflake, request: object) {
    const ctx = this.#ctx;
    return ctx.reply(200, () => {
      const snapshot = ctx.guild(ctx.requireWorld(), guildId);
      if (!canInGuild(snapshot, P.MANAGE_GUILD)) throw forbidden();
      const name = (request as { name?: unknown }).name;
      if (name !== undefined) {
        const trimmed = typeof name === "string" ? name.trim() : "";
        if (trimmed === "" || codePoints(trimmed) > 100) throw invalidField("name", "length");
        snapshot.guild.name = trimmed;
      }
      ctx.gateway("guildUpdate", snapshot.guild);
      return structuredClone(snapshot.guild);
    });
  }

  #requireChannelRights(snapshot: GuildSnapshot): void {
    if (!canInGuild(snapshot, P.MANAGE_CHANNELS)) throw forbidden();
  }

  createChannel(guildId: Snowflake, request: object) {
    const ctx = this.#ctx;
    return ctx.reply(300, () => {
      const world = ctx.requireWorld();
      const snapshot = ctx.guild(world, guildId);
      this.#requireChannelRights(snapshot);
      const r = request as Partial<Channel>;
      const name = (r.name ?? "").trim();
      if (name === "" || codePoints(name) > 100) throw invalidField("name", "length");
      const kind = r.kind ?? "text";
      const channel: Channel = {
        id: world.ids.made(4, ctx.now()),
        guildId,
        kind,
        name,
        parentId: r.parentId ?? null,
        position: typeof r.position === "number" ? r.position : Math.max(-1, ...snapshot.channels.map((c) => c.position)) + 1,
        topic: r.topic ?? null,
        voice:
          kind === "voice"
            ? (r.voice ?? { maxUsers: null, audioProfile: "voice", maxBitrateKbps: 96, forcePushToTalk: false })
            : null,
        permissionOverwrites: r.permissionOverwrites ?? [],
      };
      snapshot.channels.push(channel);
      snapshot.channelPermissions.push({ channelId: channel.id, permissions: snapshot.permissions });
      if (kind === "text" || kind === "announcement") world.messages.set(channel.id, []);
      ctx.gateway("channelCreate", channel);
      return channel;
    });
  }

  updateChannel(channelId: Snowflake, request: object) {
    const ctx = this.#ctx;
    return ctx.reply(250, () => {
      const world = ctx.requireWorld();
      const { snapshot, channel } = ctx.channel(world, channelId);
      this.#requireChannelRights(snapshot);
      const r = request as Partial<Channel>;
      if (r.permissionOverwrites !== undefined) this.#checkOverwrites(snapshot, channel, r.permissionOverwrites);
      if (typeof r.name === "string" && r.name.trim() !== "") channel.name = r.name.trim();
      if ("parentId" in r) channel.parentId = r.parentId ?? null;
      if ("topic" in r) channel.topic = r.topic ?? null;
      if (typeof r.position === "number") channel.position = r.position;
      if (r.voice !== undefined && channel.kind === "voice") channel.voice = r.voice;
      if (r.permissionOverwrites !== undefined) channel.permissionOverwrites = r.permissionOverwrites;
      ctx.gateway("channelUpdate", channel);
      return channel;
    });
  }

  /** Changing overwrites needs MANAGE_ROLES, and below owner or administrator only bits one holds. */
  #checkOverwrites(snapshot: GuildSnapshot, channel: Channel, next: unknown[]): void {
    const held = parsePermissions(snapshot.permissions);
    if (!hasPermission(held, P.MANAGE_ROLES)) throw forbidden();
    const isOwner = snapshot.guild.ownerId === this.#ctx.meId();
    if (isOwner || (held & P.ADMINISTRATOR) !== 0n) return;
    type Overwrite = { target?: { type?: string; id?: string }; allow?: string; deny?: string };
    const key = (o: Overwrite) => `${o.target?.type}:${o.target?.id}`;
    const before = new Map(((channel.permissionOverwrites ?? []) as Overwrite[]).map((o) => [key(o), o]));
    const after = new Map((next as Overwrite[]).map((o) => [key(o), o]));
    for (const target of new Set([...before.keys(), ...after.keys()])) {
      const a = before.get(target);
      const b = after.get(target);
      const changed =
        (parsePermissions(a?.allow) ^ parsePermissions(b?.allow)) | (parsePermissions(a?.deny) ^ parsePermissions(b?.deny));
      if ((changed & ~held) !== 0n) throw forbidden();
    }
  }

  deleteChannel(channelId: Snowflake) {
    const ctx = this.#ctx;
    return ctx.reply(250, () => {
      const world = ctx.requireWorld();
      const { snapshot, channel } = ctx.channel(world, channelId);
      this.#requireChannelRights(snapshot);
      if (ctx.voice.channelId === channelId) this.#voice.leave(world);
      for (const state of snapshot.voiceStates.filter((v) => v.channelId === channelId)) {
        ctx.gateway("voiceStateUpdate", { ...state, channelId: null });
      }
      snapshot.voiceStates = snapshot.voiceStates.filter((v) => v.channelId !== channelId);
      snapshot.channels = snapshot.channels.filter((c) => c.id !== channelId);
      snapshot.channelPermissions = snapshot.channelPermissions.filter((c) => c.channelId !== channelId);
      world.messages.delete(channelId);
      ctx.gateway("channelDelete", { id: channel.id, guildId: snapshot.guild.id });
      return null;
    });
  }

  createRole(guildId: Snowflake, request: object) {
    const ctx = this.#ctx;
    return ctx.reply(120, () => {
      const world = ctx.requireWorld();
      const snapshot = ctx.guild(world, guildId);
      const rights = roleRights(snapshot, ctx.meId());
      if (!rights.manage || (!rights.owner && rights.top < 1)) throw forbidden();
      const r = request as Partial<Role>;
      if (r.permissions !== undefined && (typeof r.permissions !== "string" || !/^[0-9]+$/.test(r.permissions))) {
        throw invalidField("permissions", "not a number");
      }
      if (!rights.grants(parsePermissions(r.permissions))) throw forbidden();
      for (const other of snapshot.roles) {
        if (other.id === guildId) continue;
        other.position += 1;
        ctx.gateway("guildRoleUpdate", other);
      }
      const role: Role = {
        id: world.ids.made(5, ctx.now()),
        guildId,
        name: typeof r.name === "string" && r.name.trim() !== "" ? r.name.trim() : "yeni rol",
        color: (typeof r.color === "number" ? r.color : 0) & 0xffffff,
        position: 1,
        permissions: typeof r.permissions === "string" ? r.permissions : "0",
        hoist: r.hoist === true,
        mentionable: false,
      };
      snapshot.roles.push(role);
      ctx.gateway("guildRoleCreate", role);
      return role;
    });
  }

  updateRole(guildId: Snowflake, roleId: Snowflake, request: object) {
    const ctx = this.#ctx;
    return ctx.reply(80, () => {
      const snapshot = ctx.guild(ctx.requireWorld(), guildId);
      const role = roleIn(snapshot, roleId);
      const r = request as Partial<Role>;
      if (roleId === guildId && (r.name !== undefined || r.position !== undefined)) {
        throw invalidField("role", "the @everyone role keeps its name and position");
      }
      const rights = roleRights(snapshot, ctx.meId());
      if (!rights.manage || !rights.below(role.position)) throw forbidden();
      if (typeof r.position === "number" && (!Number.isInteger(r.position) || r.position < 1 || !rights.below(r.position))) {
        throw forbidden();
      }
      if (r.permissions !== undefined) {
        if (typeof r.permissions !== "string" || !/^[0-9]+$/.test(r.permissions)) throw invalidField("permissions", "not a number");
        const changed = parsePermissions(r.permissions) ^ parsePermissions(role.permissions);
        if (!rights.grants(changed & parsePermissions(r.permissions))) throw forbidden();
      }
      if (r.name !== undefined && (typeof r.name !== "string" || r.name.trim() === "" || codePoints(r.name.trim()) > 100)) {
        throw invalidField("name", "length");
      }
      if (typeof r.name === "string" && r.name.trim() !== "") role.name = r.name.trim();
      if (typeof r.color === "number") role.color = r.color & 0xffffff;
      if (typeof r.position === "number") role.position = r.position;
      if (typeof r.permissions === "string") role.permissions = r.permissions;
      if (typeof r.hoist === "boolean") role.hoist = r.hoist;
      if (typeof r.mentionable === "boolean") role.mentionable = r.mentionable;
      ctx.gateway("guildRoleUpdate", role);
      return role;
    });
  }

  deleteRole(guildId: Snowflake, roleId: Snowflake) {
    const ctx = this.#ctx;
    return ctx.reply(80, () => {
      const snapshot = ctx.guild(ctx.requireWorld(), guildId);
      const role = roleIn(snapshot, roleId);
      if (roleId === guildId) throw invalidField("role", "the @everyone role cannot be deleted");
      const rights = roleRights(snapshot, ctx.meId());
      if (!rights.manage || !rights.below(role.position)) throw forbidden();
      snapshot.roles = snapshot.roles.filter((r) => r.id !== roleId);
      for (const entry of snapshot.members) entry.member.roleIds = entry.member.roleIds.filter((id) => id !== roleId);
      ctx.gateway("guildRoleDelete", { guildId, roleId });
      return null;
    });
  }

  async setImage(kind: ImageKind, file: FileLike | null, guildId: Snowflake | null) {
    const ctx = this.#ctx;
    await ctx.wait(200);
    const world = ctx.requireWorld();
    let hash: string | null = null;
    if (file && file.size > 0) {
      hash = randomText(ctx.random, HASH_ALPHABET, 16);
      keepPageImage(hash, objectUrl(file));
    }
    if (kind === "avatar" || kind === "banner") {
      world.me[kind] = hash;
      ctx.me = { ...world.me, serverUrl: (ctx.me as Me).serverUrl };
      ctx.gateway("userUpdate", world.me);
      return structuredClone(world.me);
    }
    const snapshot = ctx.guild(world, guildId ?? "");
    if (!canInGuild(snapshot, P.MANAGE_GUILD)) throw forbidden();
    if (kind === "icon") snapshot.guild.icon = hash;
    else snapshot.guild.banner = hash;
    ctx.gateway("guildUpdate", snapshot.guild);
    return structuredClone(snapshot.guild);
  }
}
