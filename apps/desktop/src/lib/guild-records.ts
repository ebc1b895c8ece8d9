// Records of running a guild that only the server dialogs, the server settings
// and the administration view read: permission overwrites, invites, bots and
// the operator's lists. Ids are decimal strings, times milliseconds.
import type { GuildSnapshot, PlanId, PresenceStatus, Snowflake, User } from "./types";

export type OverwriteTargetType = "role" | "member";

export interface PermissionOverwrite {
  target: { type: OverwriteTargetType; id: Snowflake };
  allow: string;
  deny: string;
}

export interface Invite {
  code: string;
  guildId: Snowflake;
  channelId: Snowflake | null;
  inviterId: Snowflake | null;
  maxUses: number | null;
  uses: number;
  expiresAt: number | null;
  createdAt: number;
}

export interface CreateInviteRequest {
  maxAgeSecs: number | null;
  maxUses: number | null;
  channelId: Snowflake | null;
}

export interface InvitePreview {
  code: string;
  guildId?: Snowflake;
  guildName: string;
  memberCount: number;
  expiresAt: number | null;
}

export interface Bot {
  user: User;
  guildId: Snowflake;
  creatorId?: Snowflake;
  createdAt: number;
}

export interface GuildBots {
  bots: Bot[];
  maxBots: number | null;
}

export interface BotToken {
  bot: Bot;
  token: string;
}

export interface AdminOverview {
  users: number;
  onlineUsers: number;
  guilds: number;
  messages: number;
  files: number;
  fileBytes: number;
  databaseBytes: number;
}

export interface AdminSession {
  createdAt: number;
  lastUsedAt: number;
  ip: string | null;
  port: number | null;
  userAgent: string | null;
}

export interface AdminAction {
  at: number;
  action: string;
  ip: string | null;
  port: number | null;
}

export interface AdminUser {
  user: Pick<User, "id" | "username" | "displayName"> & Partial<User>;
  email: string | null;
  createdAt: number;
  lastSeenAt: number | null;
  status: PresenceStatus;
  guildsOwned: number;
  guildsJoined: number;
  uploadBytes: number;
  sessions: AdminSession[] | null;
  lastAction: AdminAction | null;
}

export interface AdminGuild {
  guild: { id: Snowflake; name: string; plan: PlanId };
  ownerUsername: string;
  members: number;
  messages: number;
  fileBytes: number;
  createdAt: number;
}

export type JoinedGuild = GuildSnapshot;
