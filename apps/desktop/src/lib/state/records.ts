// Records the stores receive from the client core, in their wire form: the
// shared ones from ../types, plus the audio, voice, share and event records
// the stores and the demo backend exchange.
import type { ErrorInfo } from "../errors";
import type {
  Channel,
  ClientSnapshot,
  ConnectionStatus,
  DmChannel,
  Guild,
  GuildMember,
  GuildSnapshot,
  Member,
  Message,
  PresenceUpdate,
  Relationship,
  Role,
  Snowflake,
  StatusSetting,
  User,
  VoiceState,
  VoiceStatus,
} from "../types";

export type * from "../types";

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
  voice: VoiceStatus;
  voiceNotice: VoiceNotice;
  speaking: { userId: Snowflake; speaking: boolean };
  audioLevels: AudioLevels;
  deviceError: DeviceError;
  stream: { userId: Snowflake; live: boolean };
  shareState: ShareState;
  uploadProgress: { uploadId: string; sent: number; total: number };
  voiceStats: VoiceStats;
  watching: { userId: Snowflake; watching: boolean };
  error: ErrorInfo;
}

export type ClientEvent = { [K in keyof ClientPayloads]: { type: K; data: ClientPayloads[K] } }[keyof ClientPayloads];
