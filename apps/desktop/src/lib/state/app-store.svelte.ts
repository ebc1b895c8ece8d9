// The page's single source of truth for what comes from the client core:
// session phase, guilds, presences, voice, streams, typing, unread marks, the
// mention inbox and the per-channel message logs with optimistic sending.
// Only this store changes its data; it reaches the shell only through the
// backend adapter and applies every client event the adapter delivers.
import { SvelteMap, SvelteSet } from "svelte/reactivity";
import type { Backend, FileLike, Unsubscribe } from "../backend";
import { PageErrorCode, ServerErrorCode, normalizeError, type ErrorInfo } from "../errors";
import { mentionedIds } from "../markup";
import { baseName, defaultChannel, isExecutableName, isTextLike, memberDisplayName } from "../rules";
import { errorText, texts } from "../texts";
import type { UiState } from "./ui.svelte";
import type { ToastState } from "./toast.svelte";
import type { SoundPrefs, WindowPrefs } from "./prefs.svelte";
import {
  MessageLog,
  PAGE_SIZE,
  addOlder,
  holdsId,
  mergeMessage,
  restoreSent,
  sentCount,
  trimSent,
  type LogEntry,
} from "./logs.svelte";
import type {
  Attachment,
  AudioLevels,
  Channel,
  ClientEvent,
  ClientSnapshot,
  ConnectionStatus,
  DeviceError,
  DmChannel,
  GatewayEvent,
  GuildMember,
  GuildSnapshot,
  Me,
  Message,
  PendingMessage,
  PresenceStatus,
  PresenceUpdate,
  Relationship,
  ShareSize,
  ShareState,
  Snowflake,
  StatusSetting,
  User,
  UserVolumes,
  VoiceConnection,
  VoiceNotice,
  VoiceState,
  VoiceStats,
  VoiceStatus,
} from "../types";

export type Phase = "booting" | "loading" | "ready" | "signedOut";

export interface OwnVoice {
  state: VoiceConnection;
  channelId: Snowflake | null;
}

export interface InboxEntry {
  message: Message;
  at: number;
}

export interface UnreadMark {
  count: number;
  mentions: number;
}

export interface ParkedStream {
  userId: Snowflake;
  channelId: Snowflake;
}

export interface DownloadRecord {
  path: string;
  name: string;
  executable: boolean;
}

export interface ChannelRef {
  guild: GuildSnapshot;
  channel: Channel;
}

export type Outcome = { kind: "ack"; message: Message } | { kind: "failed"; error: ErrorInfo };

export const INBOX_SIZE = 50;
export const KNOWN_PLATFORMS = ["windows", "macos", "linux", "ios", "android"] as const;
export const MOBILE_PLATFORMS = ["ios", "android"] as const;
export const SNAPSHOT_WAIT_MS = 10_000;
export const TYPING_SHOWN_MS = 8_000;
export const TYPING_NOTICE_MS = 7_000;
export const TYPING_SWEEP_MS = 1_000;
export const STATS_HISTORY = 35;
export const VOLUME_DELAY_MS = 60;
export const DEFAULT_VOLUME: Readonly<UserVolumes> = { voice: 1, stream: 1 };
export const VOLUME_MIN = 0;
export const VOLUME_MAX = 2;
const NOTIFY_BODY_MAX = 180;

const EMPTY_LOG = new MessageLog();

export interface AppStateDeps {
  backend: Backend;
  ui: UiState;
  toasts: ToastState;
  sounds: SoundPrefs;
  windowPrefs: WindowPrefs;
}

const clampVolume = (value: number) => Math.min(VOLUME_MAX, Math.max(VOLUME_MIN, value));

function replaceOrAppend<T>(list: readonly T[], item: T, same: (a: T) => boolean): T[] {
  const at = list.findIndex(same);
  if (at < 0) return [...list, item];
  const copy = [...list];
  copy[at] = item;
  return copy;
}

export class AppState {
  readonly #backend: Backend;
  readonly #ui: UiState;
  readonly #toasts: ToastState;
  readonly #sounds: SoundPrefs;
  readonly #windowPrefs: WindowPrefs;

  // Reactive fields
  phase = $state<Phase>("booting");
  fatal = $state<string | null>(null);
  me = $state.raw<Me | null>(null);
  guilds = $state.raw<GuildSnapshot[]>([]);
  connection = $state.raw<ConnectionStatus>({ state: "connecting", pingMs: null });
  voice = $state.raw<OwnVoice>({ state: "idle", channelId: null });
  selfMute = $state(false);
  selfDeaf = $state(false);
  levels = $state.raw<AudioLevels>({ inputDb: -100, voiceDb: -100, speaking: false });
  share = $state.raw<ShareState>({ sharing: false });
  stats = $state.raw<VoiceStats[]>([]);
  shareAudioFailed = $state(false);
  deviceError = $state.raw<DeviceError | null>(null);
  statusSetting = $state<StatusSetting>("online");
  dms = $state.raw<DmChannel[]>([]);
  relationships = $state.raw<Relationship[]>([]);
  isAdmin = $state(false);
  inbox = $state.raw<InboxEntry[]>([]);
  inboxUnseen = $state(0);
  inlineStream = $state<Snowflake | null>(null);
  parkedStream = $state.raw<ParkedStream | null>(null);

  // Reactive sets and maps
  readonly speaking = new SvelteSet<Snowflake>();
  readonly live = new SvelteSet<Snowflake>();
  readonly watching = new SvelteSet<Snowflake>();
  readonly presences = new SvelteMap<Snowflake, PresenceStatus>();
  readonly platforms = new SvelteMap<Snowflake, string[]>();
  readonly typing = new SvelteMap<Snowflake, Readonly<Record<Snowflake, number>>>();
  readonly unread = new SvelteMap<Snowflake, UnreadMark>();
  readonly volumes = new SvelteMap<Snowflake, UserVolumes>();
  readonly logs = new SvelteMap<Snowflake, MessageLog>();
  readonly uploads = new SvelteMap<string, number>();
  readonly downloads = new SvelteMap<Snowflake, DownloadRecord>();

  // Plain fields
  presenceVersions = new Map<Snowflake, number>();
  unsubscribe: Unsubscribe | null = null;
  orphans = new Map<string, Outcome>();
  localSeq = 0;
  typingSentAt = new Map<Snowflake, number>();
  typingSweep: ReturnType<typeof setInterval> | null = null;
  volumeTimers = new Map<string, ReturnType<typeof setTimeout>>();
  mutedVolume = new Map<Snowflake, number>();
  muteBeforeDeaf = false;
  snapshotWaiter: ((snapshot: ClientSnapshot | null) => void) | null = null;
  parking: Promise<void> | null = null;

  // Derived values
  meId = $derived(this.me?.id ?? null);
  incomingRequests = $derived(this.relationships.filter((r) => r.kind === "incoming"));
  memberIndex = $derived.by(() => {
    const index = new Map<Snowflake, Map<Snowflake, GuildMember>>();
    for (const g of this.guilds) index.set(g.guild.id, new Map(g.members.map((m) => [m.member.userId, m])));
    return index;
  });
  userIndex = $derived.by(() => {
    const index = new Map<Snowflake, User>();
    for (const g of this.guilds) for (const m of g.members) if (m.user) index.set(m.user.id, m.user);
    if (this.me) index.set(this.me.id, this.me);
    return index;
  });
  channelIndex = $derived.by(() => {
    const index = new Map<Snowflake, ChannelRef>();
    for (const g of this.guilds) for (const channel of g.channels) index.set(channel.id, { guild: g, channel });
    return index;
  });
  activeGuild = $derived.by(() => {
    const id = this.#ui.activeGuildId;
    return id === null ? null : (this.guilds.find((g) => g.guild.id === id) ?? null);
  });
  activeChannel = $derived.by(() => {
    const id = this.#ui.activeChannelId;
    return id === null ? null : (this.channelIndex.get(id) ?? null);
  });
  voiceChannel = $derived.by(() => {
    const id = this.voice.channelId;
    return id === null ? null : (this.channelIndex.get(id) ?? null);
  });
  inVoice = $derived(this.voice.state !== "idle" && this.voice.channelId !== null);
  latestStats = $derived(this.stats.length > 0 ? this.stats[this.stats.length - 1]! : null);
  pingMs = $derived.by(() => {
    const rtt = this.latestStats?.rttMs;
    if (this.inVoice && rtt !== null && rtt !== undefined) return Math.round(rtt);
    if (this.connection.state === "connected") return this.connection.pingMs ?? null;
    return null;
  });

  constructor(deps: AppStateDeps) {
    this.#backend = deps.backend;
    this.#ui = deps.ui;
    this.#toasts = deps.toasts;
    this.#sounds = deps.sounds;
    this.#windowPrefs = deps.windowPrefs;
  }

  #errorToast(error: unknown, text?: string): void {
    const info = normalizeError(error);
    if (text === undefined) this.#toasts.error(errorText(info));
    else this.#toasts.error(text, errorText(info));
  }

  // ------------------------------------------------------------------ session

  async start(): Promise<void> {
    if (this.unsubscribe === null) {
      const pending: Promise<Unsubscribe>[] = [
        this.#backend.onEvent((event) => this.handle(event as ClientEvent)),
        this.#backend.onInlineFailed((payload) => {
          this.#toasts.info(texts.voiceView.inlineFallback);
          void this.popOutStream(String(payload));
        }),
      ];
      const ends: Unsubscribe[] = [];
      let ended = false;
      this.unsubscribe = () => {
        ended = true;
        for (const end of ends.splice(0)) end();
      };
      // Registered before the session is restored, so no snapshot event is
      // missed; a failed subscription is the caller's to ignore.
      await Promise.all(
        pending.map((p) =>
          p.then(
            (end) => (ended ? end() : ends.push(end)),
            () => {},
          ),
        ),
      );
    }
    this.phase = "booting";
    let restored: Me | null;
    try {
      restored = (await this.#backend.sessionRestore()) as Me | null;
    } catch (error) {
      this.phase = "signedOut";
      if (normalizeError(error).code === PageErrorCode.NOT_IMPLEMENTED) this.fatal = texts.errors.coreMissing;
      return;
    }
    if (!restored) {
      this.phase = "signedOut";
      return;
    }
    this.me = restored;
    await this.loadSnapshot().catch(() => {});
  }

  async login(serverUrl: string, username: string, password: string): Promise<void> {
    this.me = (await this.#backend.login(serverUrl, username, password)) as Me;
    await this.loadSnapshot();
  }

  async register(serverUrl: string, username: string, email: string, password: string): Promise<void> {
    this.me = (await this.#backend.register(serverUrl, username, email, password, null)) as Me;
    await this.loadSnapshot();
  }

  async logout(): Promise<void> {
    try {
      await this.#backend.logout();
    } catch (error) {
      this.#errorToast(error);
    }
    this.resetState();
    this.#ui.resetForLogout();
    this.phase = "signedOut";
  }

  async loadSnapshot(): Promise<void> {
    const first = this.phase !== "ready";
    if (first) this.phase = "loading";
    let snapshot: ClientSnapshot;
    try {
      snapshot = (await this.#backend.getSnapshot()) as ClientSnapshot;
    } catch (error) {
      this.phase = "signedOut";
      throw error;
    }
    if (first && snapshot.connection?.state !== "connected") {
      const next = await this.#waitForSnapshot();
      if (this.me === null) return;
      if (next) snapshot = next;
      else if (this.connection.state === "connected") {
        // Connected without a snapshot event: ask again; the first one stays
        // usable when that fails.
        snapshot = ((await this.#backend.getSnapshot().catch(() => null)) as ClientSnapshot | null) ?? snapshot;
      }
    }
    this.applySnapshot(snapshot);
    // A snapshot without a user has signed the page out; it is not ready.
    if (!snapshot.me) return;
    this.phase = "ready";
    if (first) void this.detectAdmin();
    try {
      const volumes = (await this.#backend.getUserVolumes()) as Record<Snowflake, UserVolumes> | null;
      for (const [userId, v] of Object.entries(volumes ?? {})) this.volumes.set(userId, { voice: v.voice, stream: v.stream });
    } catch {
      // Volumes stay at their defaults.
    }
  }

  #waitForSnapshot(): Promise<ClientSnapshot | null> {
    this.snapshotWaiter?.(null);
    return new Promise((resolve) => {
      const deliver = (snapshot: ClientSnapshot | null) => {
        clearTimeout(timer);
        if (this.snapshotWaiter === deliver) this.snapshotWaiter = null;
        resolve(snapshot);
      };
      const timer = setTimeout(() => deliver(null), SNAPSHOT_WAIT_MS);
      this.snapshotWaiter = deliver;
    });
  }

  applySnapshot(snapshot: ClientSnapshot): void {
    if (!snapshot.me) {
      this.resetState();
      this.phase = "signedOut";
      return;
    }
    this.me = snapshot.me;
    this.guilds = snapshot.guilds ?? [];
    this.connection = snapshot.connection ?? { state: "connecting", pingMs: null };
    this.statusSetting = snapshot.status ?? "online";
    this.dms = snapshot.dms ?? [];
    this.relationships = snapshot.relationships ?? [];
    for (const r of this.relationships) if (r.presence) this.applyPresence(r.presence);
    for (const g of this.guilds) this.#applyGuildPresences(g);
    if (snapshot.voice) this.applyVoiceStatus(snapshot.voice);
    this.live.clear();
    for (const g of this.guilds) this.#addStreamers(g);
    const dmIds = new Set(this.dms.map((d) => d.id));
    const channelIds = new Set(this.guilds.flatMap((g) => g.channels.map((c) => c.id)));
    for (const channelId of [...this.logs.keys()]) {
      if (!channelIds.has(channelId) && !dmIds.has(channelId)) this.logs.delete(channelId);
    }
    this.ensureSelection();
    const active = this.#ui.activeChannelId;
    if (active !== null) void this.openChannel(active);
  }

  resetState(): void {
    this.me = null;
    this.guilds = [];
    this.voice = { state: "idle", channelId: null };
    this.share = { sharing: false };
    this.stats = [];
    this.connection = { state: "connecting", pingMs: null };
    this.selfMute = false;
    this.selfDeaf = false;
    this.deviceError = null;
    this.speaking.clear();
    this.live.clear();
    this.watching.clear();
    this.parkedStream = null;
    this.presences.clear();
    this.platforms.clear();
    this.presenceVersions.clear();
    this.relationships = [];
    this.isAdmin = false;
    this.inbox = [];
    this.inboxUnseen = 0;
    this.statusSetting = "online";
    this.typing.clear();
    this.unread.clear();
    this.volumes.clear();
    this.logs.clear();
    this.orphans.clear();
  }

  ensureSelection(): void {
    const first = this.guilds[0];
    if (!first) return;
    let snapshot = this.guild(this.#ui.activeGuildId);
    if (!snapshot) {
      this.#ui.selectGuild(first.guild.id);
      snapshot = first;
    }
    const remembered = this.#ui.lastChannels[snapshot.guild.id];
    if (snapshot.channels.some((c) => c.id === remembered && isTextLike(c))) return;
    const fallback = defaultChannel(snapshot);
    if (fallback) this.#ui.selectChannel(snapshot.guild.id, fallback.id);
  }

  async detectAdmin(): Promise<void> {
    try {
      await this.#backend.adminOverview();
      this.isAdmin = true;
    } catch {
      this.isAdmin = false;
    }
  }

  // ---------------------------------------------------------------- presences

  applyPresence(presence: PresenceUpdate): void {
    const version = presence.version ?? 0;
    if (version < (this.presenceVersions.get(presence.userId) ?? -1)) return;
    this.presenceVersions.set(presence.userId, version);
    this.presences.set(presence.userId, presence.status);
    const kept =
      presence.status === "offline"
        ? []
        : (presence.platforms ?? []).filter((p) => (KNOWN_PLATFORMS as readonly string[]).includes(p));
    if (kept.length === 0) this.platforms.delete(presence.userId);
    else this.platforms.set(presence.userId, kept);
  }

  #applyGuildPresences(snapshot: GuildSnapshot): void {
    if (!Array.isArray(snapshot.presences)) return;
    const given = new Map(snapshot.presences.map((p) => [p.userId, p]));
    const asOf = snapshot.presenceVersion ?? 0;
    for (const { member } of snapshot.members) {
      this.applyPresence(given.get(member.userId) ?? { userId: member.userId, status: "offline", version: asOf, platforms: [] });
    }
  }

  #addStreamers(snapshot: GuildSnapshot): void {
    for (const v of snapshot.voiceStates) if (v.streaming && v.channelId) this.live.add(v.userId);
  }

  presenceOf(userId: Snowflake): PresenceStatus {
    if (userId === this.meId) {
      if (this.connection.state !== "connected" || this.statusSetting === "invisible") return "offline";
      if (this.statusSetting === "online") return this.presences.get(userId) === "idle" ? "idle" : "online";
      return this.statusSetting;
    }
    return this.presences.get(userId) ?? "offline";
  }

  platformsOf(userId: Snowflake): string[] {
    if (this.presenceOf(userId) === "offline") return [];
    return this.platforms.get(userId) ?? [];
  }

  onlyOnMobile(userId: Snowflake): boolean {
    const list = this.platformsOf(userId);
    return list.length > 0 && list.every((p) => (MOBILE_PLATFORMS as readonly string[]).includes(p));
  }

  // ------------------------------------------------------------------ lookups

  guild(guildId: Snowflake | null | undefined): GuildSnapshot | null {
    if (guildId === null || guildId === undefined) return null;
    return this.guilds.find((g) => g.guild.id === guildId) ?? null;
  }

  member(guildId: Snowflake, userId: Snowflake): GuildMember | null {
    return this.memberIndex.get(guildId)?.get(userId) ?? null;
  }

  /** A user from the guilds, the conversations or the friends list. */
  user(userId: Snowflake): User | null {
    const known = this.userIndex.get(userId);
    if (known) return known;
    for (const dm of this.dms) {
      const found = dm.recipients.find((u) => u.id === userId);
      if (found) return found;
    }
    return this.relationshipWith(userId)?.user ?? null;
  }

  nameIn(guildId: Snowflake | null | undefined, userId: Snowflake): string {
    const gm = guildId ? this.member(guildId, userId) : null;
    if (gm) return memberDisplayName(gm.user ?? this.user(userId), gm.member);
    const user = this.user(userId);
    return user ? memberDisplayName(user) : texts.chat.unknownUser;
  }

  volumeOf(userId: Snowflake): UserVolumes {
    return this.volumes.get(userId) ?? DEFAULT_VOLUME;
  }

  guildUnread(guildId: Snowflake): UnreadMark {
    const total = { count: 0, mentions: 0 };
    for (const [channelId, mark] of this.unread) {
      if (this.channelIndex.get(channelId)?.guild.guild.id !== guildId) continue;
      total.count += mark.count;
      total.mentions += mark.mentions;
    }
    return total;
  }

  typingIn(channelId: Snowflake): Snowflake[] {
    const now = Date.now();
    return Object.entries(this.typing.get(channelId) ?? {})
      .filter(([userId, expiry]) => expiry > now && userId !== this.meId)
      .map(([userId]) => userId);
  }

  relationshipWith(userId: Snowflake): Relationship | null {
    return this.relationships.find((r) => r.user.id === userId) ?? null;
  }

  // --------------------------------------------------------- status and people

  async setStatus(status: StatusSetting): Promise<void> {
    const previous = this.statusSetting;
    this.statusSetting = status;
    try {
      await this.#backend.setStatus(status);
    } catch (error) {
      this.statusSetting = previous;
      this.#errorToast(error);
    }
  }

  /** Null on success, else the text for the form. */
  async addFriend(username: string): Promise<string | null> {
    try {
      this.upsertRelationship((await this.#backend.addFriend(username)) as Relationship);
      return null;
    } catch (error) {
      const info = normalizeError(error);
      if (info.code === ServerErrorCode.NOT_FOUND) return texts.friends.errUnknown;
      if (info.code === ServerErrorCode.VALIDATION) return texts.friends.errSelf;
      return errorText(info);
    }
  }

  async acceptFriend(userId: Snowflake): Promise<void> {
    try {
      this.upsertRelationship((await this.#backend.acceptFriend(userId)) as Relationship);
    } catch (error) {
      this.#errorToast(error);
    }
  }

  async removeFriend(userId: Snowflake): Promise<void> {
    try {
      await this.#backend.removeFriend(userId);
      this.relationships = this.relationships.filter((r) => r.user.id !== userId);
    } catch (error) {
      this.#errorToast(error);
    }
  }

  upsertRelationship(relationship: Relationship): void {
    this.relationships = replaceOrAppend(this.relationships, relationship, (r) => r.user.id === relationship.user.id);
    if (relationship.presence) this.applyPresence(relationship.presence);
  }

  async openDm(recipientIds: Snowflake[]): Promise<void> {
    try {
      const channel = (await this.#backend.openDm(recipientIds, null)) as DmChannel;
      if (!this.dms.some((d) => d.id === channel.id)) this.dms = [channel, ...this.dms];
      this.#ui.openDm(channel.id);
    } catch (error) {
      this.#errorToast(error);
    }
  }

  markInboxSeen(): void {
    this.inboxUnseen = 0;
  }

  markRead(channelId: Snowflake): void {
    this.unread.delete(channelId);
  }

  notifyTyping(channelId: Snowflake): void {
    const now = Date.now();
    const last = this.typingSentAt.get(channelId);
    if (last !== undefined && now - last < TYPING_NOTICE_MS) return;
    this.typingSentAt.set(channelId, now);
    this.#backend.sendTyping(channelId).catch(() => {});
  }

  // -------------------------------------------------------------- client events

  handle(event: ClientEvent): void {
    switch (event.type) {
      case "connection":
        this.connection = event.data;
        if (event.data.state === "connected") this.snapshotWaiter?.(null);
        break;
      case "snapshot":
        if (this.snapshotWaiter) this.snapshotWaiter(event.data);
        else this.applySnapshot(event.data);
        break;
      case "guild":
        this.#upsertGuild(event.data);
        break;
      case "gateway":
        this.applyGateway(event.data);
        break;
      case "messageAck":
        this.resolveOutbox(event.data.nonce, { kind: "ack", message: event.data.message });
        break;
      case "messageFailed":
        this.resolveOutbox(event.data.nonce, { kind: "failed", error: normalizeError(event.data.error) });
        break;
      case "voice":
        this.applyVoiceStatus(event.data);
        break;
      case "voiceNotice":
        this.#voiceNotice(event.data);
        break;
      case "speaking":
        if (event.data.speaking) this.speaking.add(event.data.userId);
        else this.speaking.delete(event.data.userId);
        break;
      case "audioLevels":
        this.levels = event.data;
        break;
      case "stream":
        if (event.data.live) this.live.add(event.data.userId);
        else this.#streamEnded(event.data.userId);
        break;
      case "shareState":
        this.share = event.data;
        if (!event.data.sharing) this.shareAudioFailed = false;
        break;
      case "uploadProgress": {
        const { uploadId, sent, total } = event.data;
        if (this.uploads.has(uploadId)) this.uploads.set(uploadId, total === 0 ? 1 : sent / total);
        break;
      }
      case "voiceStats":
        this.stats = [...this.stats, event.data].slice(-STATS_HISTORY);
        break;
      case "deviceError":
        this.deviceError = event.data;
        this.#toasts.error(
          event.data.input ? texts.audio.deviceError.input : texts.audio.deviceError.output,
          texts.audio.deviceErrorHint,
        );
        break;
      case "watching":
        if (event.data.watching) this.watching.add(event.data.userId);
        else {
          this.watching.delete(event.data.userId);
          if (this.inlineStream === event.data.userId) {
            this.inlineStream = null;
            this.setStageFullscreen(false);
          }
        }
        break;
      case "error": {
        const info = normalizeError(event.data);
        if (info.code === ServerErrorCode.UNAUTHORIZED && this.phase === "ready") {
          this.resetState();
          this.#ui.resetForLogout();
          this.phase = "signedOut";
          this.#toasts.error(texts.errors.sessionExpired);
        } else this.#toasts.error(errorText(info));
        break;
      }
    }
  }

  #streamEnded(userId: Snowflake): void {
    this.live.delete(userId);
    this.watching.delete(userId);
    if (this.parkedStream?.userId === userId) this.parkedStream = null;
  }

  #upsertGuild(snapshot: GuildSnapshot): void {
    this.guilds = replaceOrAppend(this.guilds, snapshot, (g) => g.guild.id === snapshot.guild.id);
    this.#applyGuildPresences(snapshot);
    this.#addStreamers(snapshot);
    this.ensureSelection();
  }

  /** Replaces one guild snapshot with `change(snapshot)`; a guild the page
   *  does not hold is left alone. */
  #updateGuild(guildId: Snowflake, change: (g: GuildSnapshot) => GuildSnapshot): boolean {
    const at = this.guilds.findIndex((g) => g.guild.id === guildId);
    if (at < 0) return false;
    const copy = [...this.guilds];
    copy[at] = change(copy[at]!);
    this.guilds = copy;
    return true;
  }

  applyVoiceStatus(status: VoiceStatus): void {
    const previous = this.voice.state;
    if (status.state === "connected" && previous === "connecting") this.#sounds.play("join");
    if (status.state === "idle" && (previous === "connected" || previous === "reconnecting")) this.#sounds.play("leave");
    this.voice = { state: status.state, channelId: status.channelId ?? null };
    if (typeof status.selfMute === "boolean") this.selfMute = status.selfMute;
    if (typeof status.selfDeaf === "boolean") this.selfDeaf = status.selfDeaf;
    if (status.state === "idle") {
      this.stats = [];
      this.share = { sharing: false };
      this.shareAudioFailed = false;
      this.watching.clear();
      this.parkedStream = null;
      if (this.meId !== null) this.speaking.delete(this.meId);
    }
  }

  #voiceNotice(notice: VoiceNotice): void {
    if (notice.kind === "otherDevice") {
      this.#toasts.info(texts.voice.otherDevice, texts.voice.otherDeviceDetail);
      return;
    }
    const gm = this.member(notice.guildId, notice.by);
    const actor = memberDisplayName(gm?.user ?? this.user(notice.by), gm?.member ?? null);
    if (notice.kind === "moved") {
      const channel = this.guild(notice.guildId)?.channels.find((c) => c.id === notice.channelId);
      this.#toasts.info(texts.voice.movedBy(actor, channel?.name ?? ""));
    } else {
      this.#toasts.info(texts.voice.disconnectedBy(actor));
    }
  }

  applyGateway(event: GatewayEvent): void {
    switch (event.t) {
      case "messageCreate":
        this.#onMessageCreate(event.d);
        break;
      case "messageUpdate": {
        const log = this.logs.get(event.d.channelId);
        if (log && holdsId(log.items, event.d.id)) log.items = mergeMessage(log.items, event.d);
        break;
      }
      case "messageDelete": {
        const log = this.logs.get(event.d.channelId);
        const id = event.d.id;
        if (log && log.items.some((e) => e.message.id === id)) log.items = log.items.filter((e) => e.message.id !== id);
        break;
      }
      case "channelCreate":
      case "channelUpdate": {
        const channel = event.d;
        this.#updateGuild(channel.guildId, (g) => ({
          ...g,
          channels: replaceOrAppend(g.channels, channel, (c) => c.id === channel.id),
        }));
        break;
      }
      case "channelDelete": {
        const { id, guildId } = event.d;
        const held = this.#updateGuild(guildId, (g) => ({
          ...g,
          channels: g.channels.filter((c) => c.id !== id),
          voiceStates: g.voiceStates.filter((v) => v.channelId !== id),
        }));
        if (!held) break;
        this.logs.delete(id);
        this.unread.delete(id);
        this.ensureSelection();
        break;
      }
      case "guildMemberAdd": {
        const added = event.d;
        this.#updateGuild(added.member.guildId, (g) =>
          g.members.some((m) => m.member.userId === added.member.userId) ? g : { ...g, members: [...g.members, added] },
        );
        break;
      }
      case "guildMemberRemove": {
        const { guildId, userId } = event.d;
        this.#updateGuild(guildId, (g) => ({ ...g, members: g.members.filter((m) => m.member.userId !== userId) }));
        break;
      }
      case "guildMemberUpdate": {
        const member = event.d;
        this.#updateGuild(member.guildId, (g) => ({
          ...g,
          members: g.members.map((m) => (m.member.userId === member.userId ? { ...m, member } : m)),
        }));
        break;
      }
      case "voiceStateUpdate":
        this.#onVoiceState(event.d);
        break;
      case "presenceUpdate":
        this.applyPresence(event.d);
        break;
      case "statusSettingUpdate":
        this.statusSetting = event.d;
        break;
      case "dmCreate": {
        const dm = event.d;
        this.dms = [dm, ...this.dms.filter((d) => d.id !== dm.id)];
        break;
      }
      case "dmUpdate": {
        const dm = event.d;
        if (this.dms.some((d) => d.id === dm.id)) this.dms = this.dms.map((d) => (d.id === dm.id ? dm : d));
        break;
      }
      case "dmDelete": {
        const { id } = event.d;
        this.dms = this.dms.filter((d) => d.id !== id);
        if (this.#ui.dmChannelId === id) this.#ui.dmChannelId = null;
        break;
      }
      case "userUpdate":
        this.#onUserUpdate(event.d);
        break;
      case "relationshipAdd": {
        const existed = this.relationshipWith(event.d.user.id) !== null;
        this.upsertRelationship(event.d);
        if (!existed && event.d.kind === "incoming" && this.statusSetting !== "doNotDisturb") this.#sounds.play("message");
        break;
      }
      case "relationshipRemove": {
        const { userId } = event.d;
        this.relationships = this.relationships.filter((r) => r.user.id !== userId);
        break;
      }
      case "typingStart":
        this.#onTyping(event.d.channelId, event.d.userId);
        break;
      case "guildCreate":
        this.#upsertGuild(event.d);
        break;
      case "guildUpdate": {
        const guild = event.d;
        this.#updateGuild(guild.id, (g) => ({ ...g, guild }));
        break;
      }
      case "guildRoleCreate":
      case "guildRoleUpdate": {
        const role = event.d;
        this.#updateGuild(role.guildId, (g) => ({ ...g, roles: replaceOrAppend(g.roles, role, (r) => r.id === role.id) }));
        break;
      }
      case "guildRoleDelete": {
        const { guildId, roleId } = event.d;
        this.#updateGuild(guildId, (g) => ({
          ...g,
          roles: g.roles.filter((r) => r.id !== roleId),
          members: g.members.map((m) =>
            m.member.roleIds.includes(roleId)
              ? { ...m, member: { ...m.member, roleIds: m.member.roleIds.filter((r) => r !== roleId) } }
              : m,
          ),
        }));
        break;
      }
      case "nudge":
        // The nudge store listens for these itself.
        break;
    }
  }

  #onUserUpdate(user: User): void {
    if (this.me && user.id === this.me.id) this.me = { ...this.me, ...user };
    this.guilds = this.guilds.map((g) =>
      g.members.some((m) => m.member.userId === user.id)
        ? { ...g, members: g.members.map((m) => (m.member.userId === user.id ? { ...m, user } : m)) }
        : g,
    );
    if (this.relationships.some((r) => r.user.id === user.id)) {
      this.relationships = this.relationships.map((r) => (r.user.id === user.id ? { ...r, user } : r));
    }
  }

  #onVoiceState(state: VoiceState): void {
    let previous: VoiceState | null = null;
    const held = this.#updateGuild(state.guildId, (g) => {
      previous = g.voiceStates.find((v) => v.userId === state.userId) ?? null;
      const others = g.voiceStates.filter((v) => v.userId !== state.userId);
      return { ...g, voiceStates: state.channelId ? [...others, state] : others };
    });
    if (!held) return;
    const own = this.voice;
    if (own.state === "connected" && own.channelId !== null && state.userId !== this.meId) {
      const was = (previous as VoiceState | null)?.channelId === own.channelId;
      const is = state.channelId === own.channelId;
      if (!was && is) this.#sounds.play("userJoin");
      if (was && !is) this.#sounds.play("userLeave");
    }
    if (state.streaming && state.channelId) this.live.add(state.userId);
    else this.#streamEnded(state.userId);
    if (!state.channelId) this.speaking.delete(state.userId);
  }

  // --------------------------------------------------------- message arrival

  #isDm(channelId: Snowflake): boolean {
    return this.dms.some((d) => d.id === channelId);
  }

  #isLookedAt(channelId: Snowflake, isDm: boolean): boolean {
    const ui = this.#ui;
    if (!ui.windowFocused) return false;
    if (isDm) return ui.homeOpen && ui.dmChannelId === channelId;
    return ui.activeChannelId === channelId && ui.voiceViewId === null && !ui.homeOpen;
  }

  #onMessageCreate(message: Message): void {
    const channelId = message.channelId;
    const log = this.logs.get(channelId);
    if (log) {
      if (log.status === "ready") log.items = mergeMessage(log.items, message);
      else {
        if (message.nonce) {
          const nonce = message.nonce;
          if (log.items.some((e) => e.state !== "sent" && e.nonce === nonce)) {
            log.items = log.items.filter((e) => e.state === "sent" || e.nonce !== nonce);
          }
        }
        if (log.status === "loading") log.arrivedWhileLoading.push(message);
      }
    }
    this.#stopTyping(channelId, message.authorId);
    const isDm = this.#isDm(channelId);
    if (isDm && this.dms[0]?.id !== channelId) {
      const dm = this.dms.find((d) => d.id === channelId)!;
      this.dms = [dm, ...this.dms.filter((d) => d.id !== channelId)];
    }
    const meId = this.meId;
    if (message.authorId === meId || this.#isLookedAt(channelId, isDm)) return;
    const dnd = this.statusSetting === "doNotDisturb";
    if (!dnd) this.#sounds.play("message");
    const mentionsMe = meId !== null && message.mentions.includes(meId);
    if ((isDm || mentionsMe) && !this.#ui.windowFocused && !dnd && this.#windowPrefs.notifyMentions) {
      this.#notify(message, isDm);
    }
    if (mentionsMe && !isDm) {
      this.inbox = [{ message, at: Date.now() }, ...this.inbox].slice(0, INBOX_SIZE);
      const ui = this.#ui;
      if (!(ui.homeOpen && ui.homeTab === "inbox" && ui.dmChannelId === null)) this.inboxUnseen++;
    }
    const mark = this.unread.get(channelId) ?? { count: 0, mentions: 0 };
    this.unread.set(channelId, { count: mark.count + 1, mentions: mark.mentions + (mentionsMe ? 1 : 0) });
  }

  #notify(message: Message, isDm: boolean): void {
    const ref = isDm ? null : this.channelIndex.get(message.channelId);
    const guildId = ref?.guild.guild.id ?? null;
    const author = this.nameIn(guildId, message.authorId);
    const title = ref ? author + " · #" + ref.channel.name : author;
    const text = message.content.replace(/<@([0-9]+)>/g, (_, id: string) => "@" + this.nameIn(guildId, id));
    const body = Array.from(text).slice(0, NOTIFY_BODY_MAX).join("") || texts.files.attach;
    this.#backend.notify(title, body).catch(() => {});
  }

  // ------------------------------------------------------------------ typing

  #onTyping(channelId: Snowflake, userId: Snowflake): void {
    if (userId === this.meId) return;
    this.typing.set(channelId, { ...(this.typing.get(channelId) ?? {}), [userId]: Date.now() + TYPING_SHOWN_MS });
    if (this.typingSweep === null) this.typingSweep = setInterval(() => this.#sweepTyping(), TYPING_SWEEP_MS);
  }

  #stopTyping(channelId: Snowflake, userId: Snowflake): void {
    const entries = this.typing.get(channelId);
    if (!entries || !Object.hasOwn(entries, userId)) return;
    const rest = Object.fromEntries(Object.entries(entries).filter(([u]) => u !== userId));
    if (Object.keys(rest).length === 0) this.typing.delete(channelId);
    else this.typing.set(channelId, rest);
  }

  #sweepTyping(): void {
    const now = Date.now();
    for (const [channelId, entries] of [...this.typing]) {
      const rest = Object.fromEntries(Object.entries(entries).filter(([, expiry]) => expiry > now));
      const left = Object.keys(rest).length;
      if (left === 0) this.typing.delete(channelId);
      else if (left !== Object.keys(entries).length) this.typing.set(channelId, rest);
    }
    if (this.typing.size === 0 && this.typingSweep !== null) {
      clearInterval(this.typingSweep);
      this.typingSweep = null;
    }
  }

  // -------------------------------------------------------------------- voice

  async joinVoice(channelId: Snowflake): Promise<void> {
    if (this.voice.channelId === channelId && this.voice.state !== "idle") return;
    const before = this.voice;
    this.voice = { state: "connecting", channelId };
    try {
      await this.#backend.joinVoice(channelId);
    } catch (error) {
      this.voice = before.state === "idle" ? { state: "idle", channelId: null } : before;
      this.#errorToast(error, texts.errors.voiceFailed);
    }
  }

  async leaveVoice(): Promise<void> {
    try {
      await this.#backend.leaveVoice();
    } catch (error) {
      this.#errorToast(error);
    }
  }

  async moveVoiceMember(guildId: Snowflake, userId: Snowflake, channelId: Snowflake): Promise<void> {
    try {
      await this.#backend.moveVoiceMember(guildId, userId, channelId);
    } catch (error) {
      this.#errorToast(error, texts.voiceMod.moveFailed);
    }
  }

  async disconnectVoiceMember(guildId: Snowflake, userId: Snowflake): Promise<void> {
    try {
      await this.#backend.disconnectVoiceMember(guildId, userId);
    } catch (error) {
      this.#errorToast(error, texts.voiceMod.disconnectFailed);
    }
  }

  async toggleMute(): Promise<void> {
    this.#sounds.play(this.selfMute || this.selfDeaf ? "unmute" : "mute");
    try {
      if (this.selfDeaf) {
        this.selfDeaf = false;
        this.selfMute = false;
        await this.#backend.setSelfDeaf(false);
        await this.#backend.setSelfMute(false);
      } else {
        this.selfMute = !this.selfMute;
        await this.#backend.setSelfMute(this.selfMute);
      }
    } catch (error) {
      this.#errorToast(error);
    }
  }

  async toggleDeaf(): Promise<void> {
    this.#sounds.play(this.selfDeaf ? "unmute" : "mute");
    try {
      if (this.selfDeaf) {
        this.selfDeaf = false;
        this.selfMute = this.muteBeforeDeaf;
        await this.#backend.setSelfDeaf(false);
        await this.#backend.setSelfMute(this.muteBeforeDeaf);
      } else {
        this.muteBeforeDeaf = this.selfMute;
        this.selfDeaf = true;
        this.selfMute = true;
        await this.#backend.setSelfDeaf(true);
      }
    } catch (error) {
      this.#errorToast(error);
    }
  }

  setVoiceVolume(userId: Snowflake, value: number): void {
    const voice = clampVolume(value);
    this.volumes.set(userId, { ...this.volumeOf(userId), voice });
    if (voice > 0) this.mutedVolume.delete(userId);
    this.#sendVolume("voice:" + userId, () => this.#backend.setUserVolume(userId, voice));
  }

  setStreamVolume(userId: Snowflake, value: number): void {
    const stream = clampVolume(value);
    this.volumes.set(userId, { ...this.volumeOf(userId), stream });
    this.#sendVolume("stream:" + userId, () => this.#backend.setStreamVolume(userId, stream));
  }

  /** A slider sends only where it comes to rest: each change restarts the
   *  key's short wait. */
  #sendVolume(key: string, send: () => Promise<unknown>): void {
    const pending = this.volumeTimers.get(key);
    if (pending !== undefined) clearTimeout(pending);
    this.volumeTimers.set(
      key,
      setTimeout(() => {
        this.volumeTimers.delete(key);
        send().catch((error) => this.#errorToast(error));
      }, VOLUME_DELAY_MS),
    );
  }

  toggleLocalMute(userId: Snowflake): void {
    const current = this.volumeOf(userId).voice;
    if (current === 0) {
      const restore = this.mutedVolume.get(userId) ?? 1;
      this.mutedVolume.delete(userId);
      this.setVoiceVolume(userId, restore);
    } else {
      this.mutedVolume.set(userId, current);
      this.setVoiceVolume(userId, 0);
    }
  }

  resetVolumes(userId: Snowflake): void {
    this.mutedVolume.delete(userId);
    this.setVoiceVolume(userId, 1);
    this.setStreamVolume(userId, 1);
  }

  isLocallyMuted(userId: Snowflake): boolean {
    return this.volumeOf(userId).voice === 0;
  }

  async startShare(
    sourceId: string,
    kind: string,
    resolution: string,
    fps: number,
    content: string,
    cursor: boolean,
    audio: string,
  ): Promise<boolean> {
    try {
      const size = (await this.#backend.startScreenShare(sourceId, kind, resolution, fps, content, cursor, audio)) as ShareSize;
      this.share = { sharing: true, width: size.width, height: size.height };
      this.shareAudioFailed = audio !== "none" && size.audio === false;
      return true;
    } catch (error) {
      this.#errorToast(error);
      return false;
    }
  }

  async stopShare(): Promise<void> {
    try {
      await this.#backend.stopScreenShare();
      this.share = { sharing: false };
    } catch (error) {
      this.#errorToast(error);
    }
  }

  // ------------------------------------------------------------------ streams

  async watch(userId: Snowflake): Promise<void> {
    if (this.parkedStream?.userId === userId) this.parkedStream = null;
    try {
      await this.#backend.watchStream(userId, true);
      this.watching.add(userId);
      this.#toasts.info(texts.share.watchOpened(this.nameIn(this.voiceChannel?.guild.guild.id, userId)));
    } catch (error) {
      this.#errorToast(error);
    }
  }

  async stopWatching(userId: Snowflake): Promise<void> {
    if (this.parkedStream?.userId === userId) this.parkedStream = null;
    if (this.inlineStream === userId) {
      this.inlineStream = null;
      this.setStageFullscreen(false);
    }
    try {
      await this.#backend.stopWatching(userId);
    } catch (error) {
      this.#errorToast(error);
    } finally {
      this.watching.delete(userId);
    }
  }

  async watchInline(userId: Snowflake): Promise<void> {
    try {
      if (!this.watching.has(userId)) {
        await this.#backend.watchStream(userId, false);
        this.watching.add(userId);
      }
      await this.#backend.showInlineStream(userId);
      this.inlineStream = userId;
    } catch (error) {
      this.#errorToast(error);
    }
  }

  async popOutStream(userId: Snowflake): Promise<void> {
    this.setStageFullscreen(false);
    try {
      await this.#backend.openStreamWindow(userId);
      if (this.inlineStream === userId) await this.hideInline();
    } catch (error) {
      this.#errorToast(error);
    }
  }

  async hideInline(): Promise<void> {
    this.inlineStream = null;
    this.setStageFullscreen(false);
    await this.#backend.hideInlineStream().catch(() => {});
  }

  async parkInline(): Promise<void> {
    const userId = this.inlineStream;
    if (userId === null) return;
    const channelId = this.voice.channelId;
    this.parkedStream = this.voice.state !== "idle" && channelId !== null ? { userId, channelId } : null;
    this.parking = (async () => {
      await this.hideInline();
      await this.#backend.stopWatching(userId).catch(() => {});
      this.watching.delete(userId);
    })();
    await this.parking;
  }

  async resumeInline(): Promise<void> {
    const parked = this.parkedStream;
    this.parkedStream = null;
    if (!parked) return;
    if (this.parking) await this.parking;
    if (parked.channelId !== this.voice.channelId || this.watching.has(parked.userId)) return;
    const state = this.voiceChannel?.guild.voiceStates.find((v) => v.userId === parked.userId);
    if (state?.channelId !== parked.channelId || !state.streaming) return;
    await this.watchInline(parked.userId);
  }

  setStageFullscreen(on: boolean): void {
    if (this.#ui.stageFullscreen === on) return;
    this.#ui.stageFullscreen = on;
    this.#backend.setFullscreen(on).catch(() => {});
  }

  // ------------------------------------------------------------- message logs

  /** The channel's log, or a shared empty one that is never stored. */
  peekLog(channelId: Snowflake): MessageLog {
    return this.logs.get(channelId) ?? EMPTY_LOG;
  }

  logFor(channelId: Snowflake): MessageLog {
    let log = this.logs.get(channelId);
    if (!log) {
      log = new MessageLog();
      this.logs.set(channelId, log);
    }
    return log;
  }

  async openChannel(channelId: Snowflake): Promise<void> {
    this.markRead(channelId);
    const log = this.logFor(channelId);
    if (log.status === "loading" || log.status === "ready") return;
    log.status = "loading";
    log.arrivedWhileLoading = [];
    let page: Message[];
    try {
      page = (await this.#backend.listMessages(channelId, null, PAGE_SIZE)) as Message[];
    } catch (error) {
      log.status = "error";
      log.arrivedWhileLoading = [];
      this.#errorToast(error);
      return;
    }
    // Entries merged meanwhile (acknowledgements) stay; live arrivals that
    // waited for the page go in after it.
    let items = log.items;
    for (const message of page) items = mergeMessage(items, message);
    for (const message of log.arrivedWhileLoading) items = mergeMessage(items, message);
    log.arrivedWhileLoading = [];
    log.items = items;
    log.hasMore = page.length >= PAGE_SIZE;
    log.status = "ready";
  }

  async loadOlder(channelId: Snowflake): Promise<number> {
    const log = this.logs.get(channelId);
    if (!log || log.loadingOlder || !log.hasMore || log.status !== "ready") return 0;
    if (sentCount(log.items) === 0) {
      log.hasMore = false;
      return 0;
    }
    log.loadingOlder = true;
    try {
      const before = log.items[0]!.message.id;
      const page = (await this.#backend.listMessages(channelId, before, PAGE_SIZE)) as Message[];
      const { items, added } = addOlder(log.items, page);
      log.items = items;
      log.hasMore = page.length >= PAGE_SIZE;
      return added;
    } catch (error) {
      this.#errorToast(error);
      return 0;
    } finally {
      log.loadingOlder = false;
    }
  }

  trimLog(channelId: Snowflake): void {
    const log = this.logs.get(channelId);
    if (!log || log.status !== "ready" || log.loadingOlder) return;
    const { items, removed } = trimSent(log.items);
    if (removed === 0) return;
    log.items = items;
    log.hasMore = true;
  }

  #replaceEntry(log: MessageLog, key: string, change: (e: LogEntry) => LogEntry | null): void {
    log.items = log.items.flatMap((e) => {
      if (e.key !== key) return [e];
      const next = change(e);
      return next ? [next] : [];
    });
  }

  async sendMessage(channelId: Snowflake, content: string, attachments: Attachment[] = []): Promise<void> {
    const me = this.me;
    if (!me) return;
    const key = "local:" + ++this.localSeq;
    const entry: LogEntry = {
      key,
      message: {
        id: key,
        channelId,
        authorId: me.id,
        content,
        nonce: null,
        editedAt: null,
        attachments,
        mentions: mentionedIds(content),
      },
      state: "pending",
      nonce: null,
      error: null,
      at: Date.now(),
    };
    const log = this.logFor(channelId);
    log.items = [...log.items, entry];
    this.typingSentAt.delete(channelId);
    let reply: PendingMessage;
    try {
      reply = (await this.#backend.sendMessage(
        channelId,
        content,
        attachments.map((a) => a.id),
      )) as PendingMessage;
    } catch (error) {
      const failed = normalizeError(error);
      this.#replaceEntry(log, key, (e) => ({ ...e, state: "failed", error: failed }));
      return;
    }
    const nonce = reply.nonce;
    // The echo came first: the sent message is there already.
    if (log.items.some((e) => e.state === "sent" && e.nonce === nonce)) {
      this.#replaceEntry(log, key, () => null);
      this.orphans.delete(nonce);
      return;
    }
    this.#replaceEntry(log, key, (e) => ({ ...e, nonce, message: { ...e.message, nonce } }));
    const early = this.orphans.get(nonce);
    if (early) {
      this.orphans.delete(nonce);
      this.resolveOutbox(nonce, early);
    }
  }

  resolveOutbox(nonce: string, outcome: Outcome): void {
    for (const log of this.logs.values()) {
      if (!log.items.some((e) => e.state !== "sent" && e.nonce === nonce)) continue;
      if (outcome.kind === "ack") log.items = mergeMessage(log.items, outcome.message);
      else
        log.items = log.items.map((e) =>
          e.state !== "sent" && e.nonce === nonce ? { ...e, state: "failed" as const, error: outcome.error } : e,
        );
      return;
    }
    if (outcome.kind === "ack") {
      const log = this.logs.get(outcome.message.channelId);
      if (log && holdsId(log.items, outcome.message.id)) return;
    }
    this.orphans.set(nonce, outcome);
  }

  async retryMessage(channelId: Snowflake, key: string): Promise<void> {
    const log = this.logs.get(channelId);
    const entry = log?.items.find((e) => e.key === key);
    if (!log || !entry || entry.state !== "failed") return;
    if (entry.nonce !== null) {
      const nonce = entry.nonce;
      this.#replaceEntry(log, key, (e) => ({ ...e, state: "pending", error: null }));
      try {
        await this.#backend.retryMessage(nonce);
        return;
      } catch {
        // The core no longer holds it: send it afresh below.
      }
    }
    this.#replaceEntry(log, key, () => null);
    await this.sendMessage(channelId, entry.message.content, entry.message.attachments);
  }

  discardMessage(channelId: Snowflake, key: string): void {
    const log = this.logs.get(channelId);
    const entry = log?.items.find((e) => e.key === key);
    if (!log || !entry) return;
    this.#replaceEntry(log, key, () => null);
    if (entry.nonce !== null) this.#backend.discardMessage(entry.nonce).catch(() => {});
  }

  async editMessage(channelId: Snowflake, messageId: Snowflake, content: string): Promise<void> {
    const log = this.logs.get(channelId);
    // The copies made here, so a failure restores only what this edit changed.
    const edited = new Map<string, { before: Message; after: Message }>();
    if (log) {
      const editedAt = Date.now();
      const mentions = mentionedIds(content);
      log.items = log.items.map((e) => {
        if (e.message.id !== messageId) return e;
        const after = { ...e.message, content, editedAt, mentions };
        edited.set(e.key, { before: e.message, after });
        return { ...e, message: after };
      });
    }
    try {
      await this.#backend.editMessage(channelId, messageId, content);
    } catch (error) {
      if (log) {
        log.items = log.items.map((e) => {
          const change = edited.get(e.key);
          return change && e.message === change.after ? { ...e, message: change.before } : e;
        });
      }
      this.#errorToast(error);
    }
  }

  async deleteMessage(channelId: Snowflake, messageId: Snowflake): Promise<void> {
    const log = this.logs.get(channelId);
    const removed = log?.items.find((e) => e.state === "sent" && e.message.id === messageId) ?? null;
    if (log && removed) log.items = log.items.filter((e) => e !== removed);
    try {
      await this.#backend.deleteMessage(channelId, messageId);
    } catch (error) {
      // Put back only this message, into the list as it is now.
      const current = this.logs.get(channelId);
      if (current && removed && !holdsId(current.items, messageId)) current.items = restoreSent(current.items, removed);
      this.#errorToast(error);
    }
  }

  async uploadFile(channelId: Snowflake, file: FileLike, uploadId: string): Promise<Attachment> {
    this.uploads.set(uploadId, 0);
    try {
      return (await this.#backend.uploadAttachment(channelId, file, uploadId)) as Attachment;
    } finally {
      this.uploads.delete(uploadId);
    }
  }

  async downloadAttachment(attachment: Attachment): Promise<void> {
    if (!attachment.url) return;
    try {
      const path = await this.#backend.downloadAttachment(attachment.url, attachment.filename);
      const name = baseName(path);
      const record: DownloadRecord = { path, name, executable: isExecutableName(name) };
      this.downloads.set(attachment.id, record);
      const actions = [
        ...(record.executable ? [] : [{ label: texts.files.openFile, run: () => void this.openDownload(record), primary: true }]),
        { label: texts.files.reveal, run: () => void this.revealDownload(record), primary: record.executable },
      ];
      this.#toasts.show({
        kind: "success",
        text: texts.files.downloaded(name),
        detail: path,
        actions,
        ...(record.executable ? { warning: texts.files.executableWarning } : {}),
      });
    } catch (error) {
      this.#errorToast(error);
    }
  }

  async openDownload(record: DownloadRecord): Promise<void> {
    if (record.executable) return this.revealDownload(record);
    try {
      await this.#backend.openDownloaded(record.path);
    } catch (error) {
      await this.#downloadFailed(record, error);
    }
  }

  async revealDownload(record: DownloadRecord): Promise<void> {
    try {
      await this.#backend.revealDownloaded(record.path);
    } catch (error) {
      await this.#downloadFailed(record, error);
    }
  }

  async refreshDownloads(): Promise<void> {
    const entries = [...this.downloads];
    if (entries.length === 0) return;
    try {
      const present = await this.#backend.downloadsPresent(entries.map(([, r]) => r.path));
      entries.forEach(([id, record], i) => {
        if (present[i] === false && this.downloads.get(id) === record) this.downloads.delete(id);
      });
    } catch {
      // Records stay until the next check.
    }
  }

  async #downloadFailed(record: DownloadRecord, error: unknown): Promise<void> {
    await this.refreshDownloads();
    const stillThere = [...this.downloads.values()].includes(record);
    if (stillThere) this.#errorToast(error, texts.files.openFailed);
    else this.#toasts.info(texts.files.gone(record.name), texts.files.goneDetail);
  }
}

