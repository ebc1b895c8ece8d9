// Which parts of a person's menu show, from the menu's guild and what the
// page knows about the person. Kept apart from the markup so each rule can be
// checked on its own.
import { PermissionBits, canDisconnect, canInGuild, moveTargets } from "../../lib/rules";
import type { Channel, GuildSnapshot, RelationshipKind, Role, Snowflake, User } from "../../lib/types";

export interface MenuFacts {
  /** The guild the menu opened in, or null at home. */
  guild: GuildSnapshot | null;
  meId: Snowflake | null;
  userId: Snowflake;
  /** The person as the page knows them, or null. */
  user: User | null;
  relationship: RelationshipKind | null;
  /** Whether the person is a member of `guild`. */
  member: boolean;
}

export interface MenuShape {
  own: boolean;
  message: boolean;
  /** The friend item that acts, or null. */
  friendAction: "add" | "accept" | null;
  /** The friend line that only informs, or null. */
  friendNote: "friend" | "pending" | null;
  nudge: boolean;
  moveTargets: Channel[];
  disconnect: boolean;
  /** The roles to tick, highest first; null when the roles block is hidden. */
  roles: Role[] | null;
  kick: boolean;
}

export function menuShape(facts: MenuFacts): MenuShape {
  const { guild, meId, userId, user, relationship } = facts;
  const own = meId !== null && userId === meId;
  const bot = user?.bot === true;
  const person = !own && user !== null && !bot;
  const isMember = guild !== null && facts.member;
  const inGuild = guild !== null && !own;

  const friendAction = person && (relationship === null || relationship === "incoming") ? (relationship === "incoming" ? "accept" : "add") : null;
  const friendNote = person && relationship === "friend" ? "friend" : person && relationship === "outgoing" ? "pending" : null;

  const targets = inGuild ? moveTargets(guild, meId, userId) : [];
  const disconnect = inGuild ? canDisconnect(guild, meId, userId) : false;

  const mayRoles = inGuild && isMember && canInGuild(guild, PermissionBits.MANAGE_ROLES);
  const assignable = mayRoles ? guild.roles.filter((r) => r.id !== guild.guild.id).sort((a, b) => b.position - a.position) : [];
  const kick =
    inGuild && isMember && canInGuild(guild, PermissionBits.KICK_MEMBERS) && userId !== guild.guild.ownerId && !bot;

  return {
    own,
    message: person,
    friendAction,
    friendNote,
    nudge: inGuild && isMember && !bot && meId === guild.guild.ownerId,
    moveTargets: targets,
    disconnect,
    roles: assignable.length > 0 ? assignable : null,
    kick,
  };
}
