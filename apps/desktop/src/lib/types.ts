// Wire records as the page receives them (ids and permission sets are decimal
// strings, times milliseconds since the Unix epoch). Only the fields the page
// reads are typed here.

export type Snowflake = string;
export type PlanId = "free" | "standard" | "pro" | "community" | "internal";
export type ChannelKind = "category" | "text" | "voice" | "announcement" | "unknown";
export type PresenceStatus = "online" | "idle" | "doNotDisturb" | "offline";

export interface Guild {
  id: Snowflake;
  name: string;
  ownerId: Snowflake;
  plan: PlanId;
  icon: string | null;
  banner: string | null;
}

export interface VoiceSettings {
  maxUsers: number | null;
  audioProfile: string;
  maxBitrateKbps: number;
  forcePushToTalk: boolean;
}

export interface Channel {
  id: Snowflake;
  guildId: Snowflake;
  kind: ChannelKind;
  name: string;
  parentId: Snowflake | null;
  position: number;
  topic?: string | null;
  voice?: VoiceSettings | null;
  permissionOverwrites?: unknown[];
}

export interface Role {
  id: Snowflake;
  guildId: Snowflake;
  name: string;
  color: number;
  position: number;
  permissions: string;
  hoist: boolean;
  mentionable?: boolean;
}

export interface Member {
  userId: Snowflake;
  guildId: Snowflake;
  nick: string | null;
  roleIds: Snowflake[];
  joinedAt?: number;
}

export interface User {
  id: Snowflake;
  username: string;
  displayName: string | null;
  avatar?: string | null;
  banner?: string | null;
  bio?: string | null;
  bot?: boolean;
}

export interface VoiceState {
  guildId: Snowflake;
  userId: Snowflake;
  channelId: Snowflake | null;
  selfMute?: boolean;
  selfDeaf?: boolean;
  serverMute?: boolean;
  serverDeaf?: boolean;
  streaming?: boolean;
  watching?: Snowflake[];
  away?: boolean;
  movedBy?: Snowflake | null;
  connectionId?: string;
}

export interface GuildMember {
  member: Member;
  user: User | null;
}

export interface ChannelPermissions {
  channelId: Snowflake;
  permissions: string;
}

export interface GuildSnapshot {
  guild: Guild;
  channels: Channel[];
  roles: Role[];
  members: GuildMember[];
  voiceStates: VoiceState[];
  permissions: string;
  channelPermissions: ChannelPermissions[];
}
