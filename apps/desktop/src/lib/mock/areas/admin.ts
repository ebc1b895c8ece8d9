// The operator's overview of users and guilds, open only to the operator.
import { trLower } from "../../formats";
import { isPlanId } from "../../rules";
import type { GuildSnapshot, Snowflake } from "../../types";
import { ADMIN_USER_AGENTS, OPERATOR_USERNAME } from "../content";
import type { MockContext } from "../context";
import { forbidden, invalidField } from "../failures";
import type { World } from "../world";

export class AdminArea {
  readonly #ctx: MockContext;

  constructor(ctx: MockContext) {
    this.#ctx = ctx;
  }

  #operator(): World {
    const world = this.#ctx.requireWorld();
    if (trLower(world.me.username) !== OPERATOR_USERNAME) throw forbidden("forbidden");
    return world;
  }

  #adminGuild(world: World, snapshot: GuildSnapshot) {
    const owner = this.#ctx.user(world, snapshot.guild.ownerId);
    return {
      guild: snapshot.guild,
      ownerUsername: owner?.username ?? "",
      members: snapshot.members.length,
      messages: world.messages.get(snapshot.channels.find((c) => c.kind === "text")?.id ?? "")?.length ?? 0,
      fileBytes: 12_400_000 * snapshot.members.length,
      createdAt: snapshot.members[0]?.member.joinedAt ?? 0,
    };
  }

  adminOverview() {
    return this.#ctx.reply([150, 200], () => {
      const world = this.#operator();
      return {
        users: world.users.length,
        onlineUsers: 9,
        guilds: world.guilds.length,
        messages: 1284,
        files: 37,
        fileBytes: 182_400_000,
        databaseBytes: 48_300_000,
      };
    });
  }

  adminUsers() {
    const ctx = this.#ctx;
    return ctx.reply([150, 200], () => {
      const world = this.#operator();
      const now = ctx.now();
      return world.users.map((user, i) => {
        const status = ctx.presenceOf(world, user.id).status;
        const ip = `10.0.${(i * 7) % 256}.${(i * 37 + 11) % 256}`;
        const online = status !== "offline";
        return {
          user,
          email: user.bot ? null : `${user.username}@kestro.demo`,
          createdAt: now - (200 - i * 5) * 86_400_000,
          lastSeenAt: online ? now : now - (i + 1) * 3_600_000,
          status,
          guildsOwned: world.guilds.filter((g) => g.guild.ownerId === user.id).length,
          guildsJoined: world.guilds.filter((g) => g.members.some((m) => m.member.userId === user.id)).length,
          uploadBytes: i * 1_250_000,
          sessions: online
            ? [{ createdAt: now - 86_400_000, lastUsedAt: now - i * 60_000, ip, port: 40000 + i, userAgent: ADMIN_USER_AGENTS[i % ADMIN_USER_AGENTS.length] }]
            : null,
          lastAction: { at: now - i * 90_000, action: i % 3 === 0 ? "voice.join" : "auth.login", ip, port: 40000 + i },
        };
      });
    });
  }

  adminGuilds() {
    return this.#ctx.reply([150, 200], () => {
      const world = this.#operator();
      return world.guilds.map((g) => this.#adminGuild(world, g));
    });
  }

  adminSetPlan(guildId: Snowflake, plan: string) {
    const ctx = this.#ctx;
    return ctx.reply([150, 200], () => {
      const world = this.#operator();
      const snapshot = ctx.guild(world, guildId);
      if (!isPlanId(plan)) throw invalidField("plan", "unknown plan");
      snapshot.guild.plan = plan;
      ctx.gateway("guildUpdate", snapshot.guild);
      return this.#adminGuild(world, snapshot);
    });
  }
}
