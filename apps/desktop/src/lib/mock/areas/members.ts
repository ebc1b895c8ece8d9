// Members and their roles, kicks and nudges, invites, and the bots of a guild.
import { ServerErrorCode } from "../../errors";
import { trLower } from "../../formats";
import { canInGuild, PermissionBits as P, permissionString } from "../../rules";
import type { GuildMember, GuildSnapshot, Member, PlanId, Snowflake, User } from "../../types";
import { BOT_TOKEN_PREFIX, JOINED_GUILD_NAME, PERSON } from "../content";
import { codePoints, type MockContext } from "../context";
import { apiError, forbidden, invalidField, notFound, planLimit } from "../failures";
import { randomText } from "../random";
import { MEMBER_SET, type World } from "../world";
import { roleIn, roleRights, type GuildsArea } from "./guilds";

interface Invite {
  code: string;
  guildId: Snowflake;
  channelId: Snowflake | null;
  inviterId: Snowflake | null;
  maxUses: number | null;
  uses: number;
  expiresAt: number | null;
  createdAt: number;
}

interface Bot {
  user: User;
  guildId: Snowflake;
  creatorId: Snowflake;
  createdAt: number;
}

const MAX_BOTS: Record<PlanId, number | null> = { free: 0, standard: 3, pro: 10, community: 25, internal: null };
const INVITE_ALPHABET = "abcdefghjkmnpqrstuvwxyz23456789";
const TOKEN_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
const NUDGE_INTERVAL_MS = 5000;

function memberIn(snapshot: GuildSnapshot, userId: Snowflake): GuildMember {
  const entry = snapshot.members.find((m) => m.member.userId === userId);
  if (!entry) throw notFound();
  return entry;
}

export class MembersArea {
  readonly #ctx: MockContext;
  readonly #guilds: GuildsArea;
  #invites: Invite[] = [];
  readonly #bots = new Map<Snowflake, Bot[]>();
  readonly #nudges = new Map<Snowflake, number>();
  #joinedGuild: GuildSnapshot | null = null;
  #demoGuildId: Snowflake | null = null;

  constructor(ctx: MockContext, guilds: GuildsArea) {
    this.#ctx = ctx;
    this.#guilds = guilds;
    ctx.onRunEnd(() => {
      this.#invites = [];
      this.#bots.clear();
      this.#nudges.clear();
      this.#joinedGuild = null;
      this.#demoGuildId = null;
    });
  }

  // ------------------------------------------------------------- members

  setMemberRole(guildId: Snowflake, userId: Snowflake, roleId: Snowflake, assigned: boolean) {
    const ctx = this.#ctx;
    return ctx.reply(80, (): Member => {
      const snapshot = ctx.guild(ctx.requireWorld(), guildId);
      const { member } = memberIn(snapshot, userId);
      const role = roleIn(snapshot, roleId);
      const rights = roleRights(snapshot, ctx.meId());
      if (roleId === guildId || !rights.manage || !rights.below(role.position)) throw forbidden();
      const others = member.roleIds.filter((id) => id !== roleId);
      member.roleIds = assigned ? [...others, roleId] : others;
      ctx.gateway("guildMemberUpdate", member);
      return member;
    });
  }

  kickMember(guildId: Snowflake, userId: Snowflake) {
    const ctx = this.#ctx;
    return ctx.reply(120, () => {
      const snapshot = ctx.guild(ctx.requireWorld(), guildId);
      if (userId === ctx.meId()) throw invalidField("userId", "self");
      const target = memberIn(snapshot, userId);
      const rights = roleRights(snapshot, ctx.meId());
      const targetTop = Math.max(0, ...target.member.roleIds.map((id) => snapshot.roles.find((r) => r.id === id)?.position ?? 0));
      if (!canInGuild(snapshot, P.KICK_MEMBERS) || userId === snapshot.guild.ownerId || !rights.below(targetTop)) throw forbidden();
      snapshot.members = snapshot.members.filter((m) => m.member.userId !== userId);
      snapshot.voiceStates = snapshot.voiceStates.filter((v) => v.userId !== userId);
      ctx.gateway("guildMemberRemove", { guildId, userId });
      return null;
    });
  }

  nudgeMember(guildId: Snowflake, userId: Snowflake) {
    const ctx = this.#ctx;
    return ctx.reply(80, () => {
      const snapshot = ctx.guild(ctx.requireWorld(), guildId);
      if (snapshot.guild.ownerId !== ctx.meId()) throw forbidden();
      if (userId === ctx.meId()) throw invalidField("userId", "self");
      memberIn(snapshot, userId);
      const now = ctx.now();
      const last = this.#nudges.get(userId);
      if (last !== undefined && now - last < NUDGE_INTERVAL_MS) {
        throw apiError(ServerErrorCode.RATE_LIMITED, "rate limited", { retryAfterMs: NUDGE_INTERVAL_MS - (now - last) });
      }
      this.#nudges.set(userId, now);
      return null;
    });
  }

  // ------------------------------------------------------------- invites

  createInvite(guildId: Snowflake, options: object) {
    const ctx = this.#ctx;
    return ctx.reply(300, () => {
      const snapshot = ctx.guild(ctx.requireWorld(), guildId);
      if (!canInGuild(snapshot, P.CREATE_INVITE)) throw forbidden();
      const o = options as { maxUses?: number | null; maxAgeSecs?: number | null; channelId?: Snowflake | null };
      const now = ctx.now();
      const invite: Invite = {
        code: randomText(ctx.random, INVITE_ALPHABET, 8),
        guildId,
        channelId: o.channelId ?? null,
        inviterId: ctx.meId(),
        maxUses: o.maxUses ? o.maxUses : null,
        uses: 0,
        expiresAt: typeof o.maxAgeSecs === "number" && o.maxAgeSecs > 0 ? now + o.maxAgeSecs * 1000 : null,
        createdAt: now,
      };
      this.#invites.push(invite);
      return invite;
    });
  }

  listInvites(guildId: Snowflake) {
    const ctx = this.#ctx;
    return ctx.reply(150, () => {
      ctx.guild(ctx.requireWorld(), guildId);
      return this.#invites.filter((i) => i.guildId === guildId);
    });
  }

  deleteInvite(code: string) {
    return this.#ctx.reply(120, () => {
      this.#ctx.requireWorld();
      const before = this.#invites.length;
      this.#invites = this.#invites.filter((i) => i.code !== code);
      if (this.#invites.length === before) throw notFound();
      return null;
    });
  }

  /** A made invite, or an error for codes that name nothing. */
  #inviteFor(code: string): Invite | null {
    const trimmed = (code ?? "").trim();
    // Dots alone never name an invite: as a path segment they would climb.
    if (/^\.*$/.test(trimmed)) throw notFound();
    const made = this.#invites.find((i) => i.code === trimmed);
    if (made) return made;
    if (codePoints(trimmed) < 4 || trLower(trimmed) === "yok") throw notFound();
    return null;
  }

  #demoGuild(world: World): Snowflake {
    this.#demoGuildId ??= world.ids.made(3, this.#ctx.now());
    return this.#demoGuildId;
  }

  previewInvite(code: string) {
    const ctx = this.#ctx;
    return ctx.reply(450, () => {
      const world = ctx.requireWorld();
      const made = this.#inviteFor(code);
      const trimmed = (code ?? "").trim();
      if (made) {
        const snapshot = ctx.guild(world, made.guildId);
        return { code: made.code, guildId: made.guildId, guildName: snapshot.guild.name, memberCount: snapshot.members.length, expiresAt: made.expiresAt };
      }
      return { code: trimmed, guildId: this.#demoGuild(world), guildName: JOINED_GUILD_NAME, memberCount: 42, expiresAt: ctx.now() + 6 * 86_400_000 };
    });
  }

  joinInvite(code: string) {
    const ctx = this.#ctx;
    return ctx.reply(600, () => {
      const world = ctx.requireWorld();
      const made = this.#inviteFor(code);
      if (made) return ctx.guildForPage(world, ctx.guild(world, made.guildId));
      if (!this.#joinedGuild) {
        const people = [world.me, ...[PERSON.gizem, PERSON.onur, PERSON.irem, PERSON.baris].map((i) => world.users[i] as User)];
        this.#joinedGuild = this.#moderatedGuild(world, people);
        world.guilds.push(this.#joinedGuild);
        ctx.emit("guild", ctx.guildForPage(world, this.#joinedGuild));
      }
      return ctx.guildForPage(world, this.#joinedGuild);
    });
  }

  /** The community the demo joins: the user moderates it from the middle of
   *  its role ladder, so roles above are out of reach and some bits too. */
  #moderatedGuild(world: World, people: User[]): GuildSnapshot {
    const ctx = this.#ctx;
    const id = this.#demoGuild(world);
    const ownerId = (world.users[PERSON.gizem] as User).id;
    const moderation = permissionString(P.MANAGE_ROLES, P.KICK_MEMBERS, P.MANAGE_GUILD, P.MANAGE_MESSAGES, P.MUTE_MEMBERS);
    const permissions = (BigInt(MEMBER_SET) | BigInt(moderation)).toString();
    const snapshot = this.#guilds.template(world, id, JOINED_GUILD_NAME, ownerId, "community", people, permissions);
    const ladder: Array<[string, number, number, string, Snowflake | null]> = [
      ["Kurucu", 0xd9a43b, 5, permissionString(P.ADMINISTRATOR), ownerId],
      ["Rehber", 0x0d9488, 4, moderation, (world.users[PERSON.baris] as User).id],
      ["Moderatör", 0x3b6fd9, 3, moderation, world.me.id],
      ["Etkinlik", 0x6d4ed8, 2, "0", (world.users[PERSON.onur] as User).id],
      ["Müzik", 0xd94a5b, 1, "0", (world.users[PERSON.irem] as User).id],
    ];
    for (const [name, color, position, set, holder] of ladder) {
      const roleId = world.ids.made(5, ctx.now());
      snapshot.roles.push({ id: roleId, guildId: id, name, color, position, permissions: set, hoist: true, mentionable: false });
      const entry = snapshot.members.find((m) => m.member.userId === holder);
      if (entry) entry.member.roleIds.push(roleId);
    }
    return snapshot;
  }

  // ------------------------------------------------------------- bots

  #botsOf(snapshot: GuildSnapshot) {
    const bots = this.#bots.get(snapshot.guild.id) ?? [];
    this.#bots.set(snapshot.guild.id, bots);
    return { bots, maxBots: MAX_BOTS[snapshot.guild.plan] ?? null };
  }

  #token(): string {
    return BOT_TOKEN_PREFIX + randomText(this.#ctx.random, TOKEN_ALPHABET, 43);
  }

  listBots(guildId: Snowflake) {
    const ctx = this.#ctx;
    return ctx.reply(150, () => this.#botsOf(ctx.guild(ctx.requireWorld(), guildId)));
  }

  createBot(guildId: Snowflake, name: string) {
    const ctx = this.#ctx;
    return ctx.reply(250, () => {
      const world = ctx.requireWorld();
      const snapshot = ctx.guild(world, guildId);
      const { bots, maxBots } = this.#botsOf(snapshot);
      if (maxBots !== null && bots.length + 1 > maxBots) {
        throw planLimit("plan limit exceeded", "max_bots", { limit: maxBots, requested: bots.length + 1 });
      }
      const now = ctx.now();
      const shown = (name ?? "").trim();
      const user: User = {
        id: world.ids.made(6, now),
        username: (shown.toLowerCase().replace(/[^a-z0-9]/g, "") || "bot") + "_demo",
        displayName: shown || null,
        avatar: null,
        banner: null,
        bio: null,
        bot: true,
      };
      const bot: Bot = { user, guildId, creatorId: ctx.meId(), createdAt: now };
      bots.push(bot);
      const entry: GuildMember = { member: { userId: user.id, guildId, nick: null, roleIds: [], joinedAt: now }, user };
      snapshot.members.push(entry);
      ctx.gateway("guildMemberAdd", entry);
      return { bot, token: this.#token() };
    });
  }

  resetBotToken(guildId: Snowflake, botId: Snowflake) {
    const ctx = this.#ctx;
    return ctx.reply(200, () => {
      const { bots } = this.#botsOf(ctx.guild(ctx.requireWorld(), guildId));
      const bot = bots.find((b) => b.user.id === botId);
      if (!bot) throw notFound();
      return { bot, token: this.#token() };
    });
  }

  deleteBot(guildId: Snowflake, botId: Snowflake) {
    const ctx = this.#ctx;
    return ctx.reply(150, () => {
      const snapshot = ctx.guild(ctx.requireWorld(), guildId);
      const { bots } = this.#botsOf(snapshot);
      const index = bots.findIndex((b) => b.user.id === botId);
      if (index < 0) throw notFound();
      bots.splice(index, 1);
      snapshot.members = snapshot.members.filter((m) => m.member.userId !== botId);
      ctx.gateway("guildMemberRemove", { guildId, userId: botId });
      return null;
    });
  }
}
