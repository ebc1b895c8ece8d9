// Wire records as the page receives them from the client core (ids and
// permission sets are decimal strings, times milliseconds since the Unix
// epoch): the shared records, then the audio, voice, share and event records.
// Only the fields the page reads are typed here.
import type { ErrorInfo } from "./errors";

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
  presences?: PresenceUpdate[];
  /** Members without an entry in `presences` are offline as of this version. */
  presenceVersion?: number;
}

export type StatusSetting = "online" | "idle" | "doNotDisturb" | "invisible";
export type Platform = "windows" | "macos" | "linux" | "ios" | "android" | "unknown";

export interface PresenceUpdate {
  userId: Snowflake;
  status: PresenceStatus;
  version: number;
  platforms: Platform[];
}

/** The signed-in user: the `User` keys plus the normalised server address. */
export interface Me extends User {
  serverUrl: string;
}

export type RelationshipKind = "friend" | "incoming" | "outgoing";

export interface Relationship {
  user: User;
  kind: RelationshipKind;
  since: number;
  presence?: PresenceUpdate;
}

export interface DmChannel {
  id: Snowflake;
  recipients: User[];
  ownerId: Snowflake | null;
  name: string | null;
  lastMessageId: Snowflake | null;
}

export interface Attachment {
  id: Snowflake;
  filename: string;
  contentType: string | null;
  sizeBytes: number;
  width: number | null;
  height: number | null;
  url?: string;
}

export interface Message {
  id: Snowflake;
  channelId: Snowflake;
  authorId: Snowflake;
  content: string;
  nonce: string | null;
  editedAt: number | null;
  attachments: Attachment[];
  mentions: Snowflake[];
  /** Only when the core cut the content at the server's length bound: how long it was, in characters. */
  fullLength?: number;
}

export type ConnectionState = "connecting" | "connected" | "reconnecting" | "offline";

export interface ConnectionStatus {
  state: ConnectionState;
  pingMs: number | null;
  /** Only the demo backend names a region. */
  region?: string;
}

export type VoiceConnection = "idle" | "connecting" | "connected" | "reconnecting";

export interface VoiceStatus {
  state: VoiceConnection;
  guildId: Snowflake | null;
  channelId: Snowflake | null;
  selfMute: boolean;
  selfDeaf: boolean;
}

export interface ClientSnapshot {
  me: Me | null;
  guilds: GuildSnapshot[];
  connection: ConnectionStatus;
  voice: VoiceStatus;
  status: StatusSetting;
  dms: DmChannel[];
  relationships: Relationship[];
  /** The audio engine found the sound server gone and it does not answer yet: the
   *  `soundServer` event says each change only once, so a page that starts learns it here. */
  soundServerLost?: boolean;
  /** The core's number (`seq`) of the last event emitted before this was read: an event
   *  numbered after it may hold a newer state than this. */
  eventSeq?: number;
}

export type VoiceNotice =
  | { kind: "moved"; guildId: Snowflake; channelId: Snowflake; by: Snowflake }
  | { kind: "otherDevice" }
  | { kind: "disconnected"; guildId: Snowflake; by: Snowflake };

export type NoiseSuppression = "off" | "light" | "standard" | "strong";

export type GateSetting =
  | { mode: "auto" }
  | { mode: "manual"; thresholdDb: number }
  | { mode: "pushToTalk"; releaseMs: number };

export interface AudioSettings {
  inputDevice: string | null;
  outputDevice: string | null;
  echoCancellation: boolean;
  noiseSuppression: NoiseSuppression;
  autoGain: boolean;
  highPass: boolean;
  gate: GateSetting;
  inputGain: number;
  outputVolume: number;
  effectsVolume: number;
}

export interface AudioLevels {
  inputDb: number;
  voiceDb: number;
  speaking: boolean;
}

export interface ShareState {
  sharing: boolean;
  width?: number;
  height?: number;
}

/** What the voice connection shows beside its status, read again after lost events. */
export interface VoiceActivity {
  speaking: Snowflake[];
  share: ShareState;
  watching: Snowflake[];
}

export interface ShareSize {
  width: number;
  height: number;
  audio: boolean;
}

export interface ShareOutStats {
  fps: number;
  encodedFps: number;
  width: number;
  height: number;
  kbps: number;
  targetKbps: number;
  limitation: string;
  encoder: string;
  hugeFrames: number;
  nacks: number;
  plis: number;
}

export interface StreamInStats {
  fps: number;
  dropped: number;
  freezes: number;
  freezeMs: number;
  width: number;
  height: number;
  kbps: number;
  lossPct: number;
  jitterMs: number;
  bufferMs: number;
}

export interface VoiceStats {
  rttMs: number | null;
  lossInPct: number;
  lossOutPct: number;
  inKbps: number;
  outKbps: number;
  jitterMs: number;
  jitterBufferMs: number;
  estimatedLatencyMs: number | null;
  shareOut: ShareOutStats | null;
  streamIn: StreamInStats | null;
}

export interface DeviceError {
  input: boolean;
  message: string;
}

export interface UserVolumes {
  voice: number;
  stream: number;
}

export interface PendingMessage {
  nonce: string;
}

/** A message the core's outbox still holds: queued (also while on its way) or failed. */
export interface UnsentMessage {
  nonce: string;
  channelId: Snowflake;
  state: "queued" | "failed";
  /** Why it failed; null while queued. */
  error: ErrorInfo | null;
}

/** Gateway event payloads by kind. */
export interface GatewayPayloads {
  messageCreate: Message;
  messageUpdate: Message;
  messageDelete: { id: Snowflake; channelId: Snowflake };
  channelCreate: Channel;
  channelUpdate: Channel;
  channelDelete: { id: Snowflake; guildId: Snowflake };
  guildMemberAdd: GuildMember;
  guildMemberRemove: { guildId: Snowflake; userId: Snowflake };
  guildMemberUpdate: Member;
  voiceStateUpdate: VoiceState;
  presenceUpdate: PresenceUpdate;
  statusSettingUpdate: StatusSetting;
  userUpdate: User;
  typingStart: { channelId: Snowflake; userId: Snowflake };
  guildCreate: GuildSnapshot;
  guildUpdate: Guild;
  guildRoleCreate: Role;
  guildRoleUpdate: Role;
  guildRoleDelete: { guildId: Snowflake; roleId: Snowflake };
  dmCreate: DmChannel;
  dmUpdate: DmChannel;
  dmDelete: { id: Snowflake };
  relationshipAdd: Relationship;
  relationshipRemove: { userId: Snowflake };
  nudge: { guildId: Snowflake; from: User };
}

export type GatewayEvent = { [K in keyof GatewayPayloads]: { t: K; d: GatewayPayloads[K] } }[keyof GatewayPayloads];

/** Client event payloads by type. */
export interface ClientPayloads {
  connection: ConnectionStatus;
  snapshot: ClientSnapshot;
  guild: GuildSnapshot;
  gateway: GatewayEvent;
  messageAck: { nonce: string; message: Message };
  messageFailed: { nonce: string; error: ErrorInfo };
  messagesStale: { channelId: Snowflake };
  voice: VoiceStatus;
  voiceNotice: VoiceNotice;
  speaking: { userId: Snowflake; speaking: boolean };
  audioLevels: AudioLevels;
  deviceError: DeviceError;
  /** The device of that side (`input` true: the microphone) works again after a fault. */
  deviceRecovered: { input: boolean };
  /** The sound server stopped answering (the engine keeps trying to reach it), or answers again. */
  soundServer: { answering: boolean };
  stream: { userId: Snowflake; live: boolean };
  shareState: ShareState;
  uploadProgress: { uploadId: string; sent: number; total: number };
  voiceStats: VoiceStats;
  watching: { userId: Snowflake; watching: boolean };
  error: ErrorInfo;
}

/** `seq`: the core's number for the event, rising in the order events arrive (none from the
 *  demo backend). */
export type ClientEvent = {
  [K in keyof ClientPayloads]: { type: K; data: ClientPayloads[K]; seq?: number };
}[keyof ClientPayloads];

export interface AudioDevice {
  id: string;
  name: string;
  isDefault: boolean;
}

export interface AudioDevices {
  inputs: AudioDevice[];
  outputs: AudioDevice[];
}

export interface PttBinding {
  code: string;
  label: string;
}

export type UpdateState = "idle" | "checking" | "upToDate" | "downloading" | "ready" | "installing" | "error";

/** With "error": the step that failed. */
export type UpdateFailure = "check" | "download" | "install";
/** What happened, where it can be said plainly: a check's answer the program cannot read or a
 *  build without the update key, a download that failed its signature check, and for an
 *  installation what could not be done. */
export type UpdateCause =
  | "unreadable"
  | "noKey"
  | "signature"
  | "release"
  | "programMissing"
  | "programLocked"
  | "folderMissing"
  | "folderLocked"
  | "space";

export interface UpdateStatus {
  state: UpdateState;
  version?: string | null;
  progress?: number | null;
  restartIn?: number | null;
  failure?: UpdateFailure | null;
  cause?: UpdateCause | null;
}
