// Direct-message channels as the home area shows them: their names, and the
// channel dressed as a one-channel guild so the chat view and the composer
// work on it unchanged.
import { isolated } from "../../lib/bidi";
import { PermissionBits, permissionString } from "../../lib/rules";
import type { DmChannel, GuildSnapshot, Snowflake } from "../../lib/types";

export function dmName(channel: DmChannel, ownId: Snowflake | null): string {
  if (channel.name) return channel.name;
  const others = channel.recipients.filter((u) => u.id !== ownId);
  if (others.length === 1) return others[0]!.displayName || others[0]!.username;
  if (others.length > 0) return others.map((u) => isolated(u.displayName || u.username)).join(", ");
  return channel.recipients[0]?.username ?? "";
}

/** A group has more than two people, the user included. */
export function isGroupDm(channel: DmChannel): boolean {
  return channel.recipients.length > 2;
}

const DM_PERMISSIONS = permissionString(
  PermissionBits.VIEW_CHANNEL,
  PermissionBits.SEND_MESSAGES,
  PermissionBits.READ_MESSAGE_HISTORY,
  PermissionBits.ATTACH_FILES,
  PermissionBits.EMBED_LINKS,
  PermissionBits.ADD_REACTIONS,
);

export function dmAsGuild(channel: DmChannel, ownId: Snowflake | null): GuildSnapshot {
  const name = dmName(channel, ownId);
  const id = channel.id;
  return {
    guild: { id, name, ownerId: channel.ownerId ?? "0", plan: "free", icon: null, banner: null },
    channels: [{ id, guildId: id, kind: "text", name, parentId: null, position: 0, topic: null, voice: null, permissionOverwrites: [] }],
    roles: [],
    members: channel.recipients.map((user) => ({ member: { userId: user.id, guildId: id, nick: null, roleIds: [], joinedAt: 0 }, user })),
    voiceStates: [],
    permissions: DM_PERMISSIONS,
    channelPermissions: [{ channelId: id, permissions: DM_PERMISSIONS }],
  };
}
