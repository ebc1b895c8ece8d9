// The user's profile, direct-message channels and friends.
import { ServerErrorCode } from "../../errors";
import { trLower } from "../../formats";
import type { DmChannel, Me, Relationship, Snowflake, User } from "../../types";
import type { MockContext } from "../context";
import { apiError, invalidField, notFound } from "../failures";
import { ulidText } from "../random";
import type { World } from "../world";

export class PeopleArea {
  readonly #ctx: MockContext;

  constructor(ctx: MockContext) {
    this.#ctx = ctx;
  }

  async updateMe(request: object) {
    const ctx = this.#ctx;
    const world = ctx.requireWorld();
    const r = request as { displayName?: string | null; bio?: string | null; clearAvatar?: boolean; clearBanner?: boolean };
    if ("displayName" in r) world.me.displayName = r.displayName ?? null;
    if ("bio" in r) world.me.bio = r.bio ?? null;
    if (r.clearAvatar) world.me.avatar = null;
    if (r.clearBanner) world.me.banner = null;
    ctx.me = { ...world.me, serverUrl: (ctx.me as Me).serverUrl };
    ctx.gateway("userUpdate", world.me);
    return structuredClone(world.me);
  }

  openDm(recipientIds: Snowflake[], name: string | null) {
    const ctx = this.#ctx;
    return ctx.reply(120, () => {
      const world = ctx.requireWorld();
      const members = new Map(world.guilds.flatMap((g) => g.members.map((m) => [m.member.userId, m.user] as const)));
      const wanted = [...new Set(recipientIds ?? [])].filter((id) => id !== ctx.meId());
      const recipients = wanted.map((id) => {
        const user = members.get(id);
        if (!user) throw notFound();
        return user;
      });
      if (recipients.length === 0) throw invalidField("recipientIds", "length");
      const meId = ctx.meId();
      if (recipients.length === 1) {
        const other = (recipients[0] as User).id;
        const existing = world.dms.find(
          (d) => d.recipients.length === 2 && d.recipients.some((u) => u.id === other) && d.recipients.some((u) => u.id === meId),
        );
        if (existing) return existing;
      }
      const group = recipients.length > 1;
      const dm: DmChannel = {
        id: ulidText(ctx.random, ctx.now()),
        recipients: [world.me, ...recipients],
        ownerId: group ? meId : null,
        name: group ? (name ?? null) : null,
        lastMessageId: null,
      };
      world.dms.unshift(dm);
      world.messages.set(dm.id, []);
      ctx.gateway("dmCreate", dm);
      return dm;
    });
  }

  async leaveDm(channelId: Snowflake) {
    const ctx = this.#ctx;
    const world = ctx.requireWorld();
    const index = world.dms.findIndex((d) => d.id === channelId);
    if (index < 0) throw notFound();
    world.dms.splice(index, 1);
    world.messages.delete(channelId);
    ctx.gateway("dmDelete", { id: channelId });
    return null;
  }

  #befriend(world: World, user: User): Relationship {
    const ctx = this.#ctx;
    const existing = world.relationships.find((r) => r.user.id === user.id);
    if (existing && existing.kind !== "incoming") return existing;
    const now = ctx.now();
    if (existing) {
      existing.kind = "friend";
      existing.since = now;
      existing.presence = { ...ctx.presenceOf(world, user.id), status: "online" };
      ctx.gateway("relationshipAdd", existing);
      return existing;
    }
    const request: Relationship = { user, kind: "outgoing", since: now };
    world.relationships.push(request);
    ctx.gateway("relationshipAdd", request);
    ctx.after(2500, () => {
      if (request.kind !== "outgoing" || !world.relationships.includes(request)) return;
      request.kind = "friend";
      request.since = ctx.now();
      request.presence = { ...ctx.presenceOf(world, user.id), status: "idle" };
      ctx.gateway("relationshipAdd", request);
    });
    return request;
  }

  addFriend(username: string) {
    const ctx = this.#ctx;
    return ctx.reply(200, () => {
      const world = ctx.requireWorld();
      const wanted = trLower((username ?? "").trim());
      if (wanted === trLower(world.me.username)) throw apiError(ServerErrorCode.VALIDATION, "cannot befriend yourself");
      const user = world.users.find((u) => !u.bot && u.id !== world.me.id && trLower(u.username) === wanted);
      if (!user) throw notFound();
      return this.#befriend(world, user);
    });
  }

  acceptFriend(userId: Snowflake) {
    const ctx = this.#ctx;
    return ctx.reply(150, () => {
      const world = ctx.requireWorld();
      const user = ctx.user(world, userId);
      if (!user || user.id === world.me.id) throw notFound();
      return this.#befriend(world, user);
    });
  }

  removeFriend(userId: Snowflake) {
    const ctx = this.#ctx;
    return ctx.reply(150, () => {
      const world = ctx.requireWorld();
      world.relationships = world.relationships.filter((r) => r.user.id !== userId);
      ctx.gateway("relationshipRemove", { userId });
      return null;
    });
  }
}
