// The page's single source of truth for what comes from the client core:
// session phase, guilds, presences, voice, streams, typing, unread marks, the
// mention inbox and the per-channel message logs with optimistic sending.
// Only this store changes its data; it reaches the shell only through the
// backend adapter and applies every client event the adapter delivers.
//
// The store keeps the session and the guilds itself and routes each event to
// its parts: people (presences, lookups, status, friends), voice and streams,
// messages (arrival, typing, logs) and downloads. Its public surface is theirs
// as well, so screens and tests see one store.
import type { FileLike, Unsubscribe } from "../backend";
import { PageErrorCode, ServerErrorCode, normalizeError } from "../errors";
import { defaultChannel, isTextLike } from "../rules";
import { errorText, texts } from "../texts";
import type {
  Attachment,
  ClientEvent,
  ClientSnapshot,
  ConnectionStatus,
  DmChannel,
  GatewayEvent,
  GuildSnapshot,
  Me,
  PresenceUpdate,
  Relationship,
  Snowflake,
  StatusSetting,
  User,
  UserVolumes,
  VoiceState,
  VoiceStatus,
} from "../types";
import { DownloadStore, type DownloadRecord } from "./downloads.svelte";
import type { MessageLog } from "./logs.svelte";
import { MessageStore, type Outcome, type UnreadMark } from "./messages.svelte";
import { PeopleStore } from "./people.svelte";
import {
  replaceOrAppend,
  storeServices,
  type AppStateDeps,
  type ChannelRef,
  type StoreServices,
  type StoreView,
} from "./store-context";
import { GuildList } from "./guild-list.svelte";
import { VoiceStore } from "./voice.svelte";

export type Phase = "booting" | "loading" | "ready" | "signedOut";

export const SNAPSHOT_WAIT_MS = 10_000;

/** What both a snapshot and events of their own set. */
type SnapshotPart = "connection" | "voice" | "soundServer";

export class AppState implements StoreView {
  readonly #services: StoreServices;
  readonly #peopleStore: PeopleStore;
  readonly #voiceStore: VoiceStore;
  readonly #messageStore: MessageStore;
  readonly #downloadStore: DownloadStore;
  #unsubscribe: Unsubscribe | null = null;
  #snapshotWaiter: ((snapshot: ClientSnapshot | null) => void) | null = null;
  #resyncing = false;
  #resyncWanted = false;
  // The core's number of the last event that set each part a snapshot holds as well: a snapshot
  // read before that event (a lower `eventSeq`) is older there and leaves the part alone.
  readonly #eventSeqs: Record<SnapshotPart, number> = { connection: 0, voice: 0, soundServer: 0 };

  // Reactive fields
  phase = $state<Phase>("booting");
  fatal = $state<string | null>(null);
  #me = $state.raw<Me | null>(null);
  // Its own signal, written only when the id changes: most of the page reads the id, and a
  // change of the own profile (a flood of them, from a busy server) must not reach those readers.
  #meId = $state<Snowflake | null>(null);
  readonly #guilds = new GuildList();
  connection = $state.raw<ConnectionStatus>({ state: "connecting", pingMs: null });
  dms = $state.raw<DmChannel[]>([]);
  isAdmin = $state(false);

  get me(): Me | null {
    return this.#me;
  }
  set me(value: Me | null) {
    this.#me = value;
    this.#meId = value?.id ?? null; // the same id again changes nothing
  }
  get meId(): Snowflake | null {
    return this.#meId;
  }

  /** Every guild in order, a new array after each change: screens that draw some of them read
   *  `guildCount` and `guildSlice`, which cost what they draw. */
  get guilds(): readonly GuildSnapshot[] {
    return this.#guilds.all;
  }
  set guilds(list: readonly GuildSnapshot[]) {
    this.#guilds.replaceAll(list);
    this.#peopleStore.holdGuilds(this.#guilds.all);
  }
  get guildCount(): number {
    return this.#guilds.count;
  }
  guildSlice(first: number, last: number): GuildSnapshot[] {
    return this.#guilds.slice(first, last);
  }
  guildAt(index: number): GuildSnapshot | undefined {
    return this.#guilds.at(index);
  }
  /** A guild's place in the order, -1 for one not held. */
  guildIndexOf(guildId: Snowflake): number {
    return this.#guilds.indexOf(guildId);
  }
  get guildIndex(): ReadonlyMap<Snowflake, GuildSnapshot> {
    return this.#guilds.byId;
  }
  get channelIndex(): ReadonlyMap<Snowflake, ChannelRef> {
    return this.#guilds.byChannel;
  }

  // Derived values
  activeGuild = $derived.by(() => {
    const id = this.#services.ui.activeGuildId;
    return id === null ? null : (this.guildIndex.get(id) ?? null);
  });
  activeChannel = $derived.by(() => {
    const id = this.#services.ui.activeChannelId;
    return id === null ? null : (this.channelIndex.get(id) ?? null);
  });
  pingMs = $derived.by(() => {
    const rtt = this.latestStats?.rttMs;
    if (this.inVoice && rtt !== null && rtt !== undefined) return Math.round(rtt);
    if (this.connection.state === "connected") return this.connection.pingMs ?? null;
    return null;
  });

  constructor(deps: AppStateDeps) {
    this.#services = storeServices(deps);
    this.#peopleStore = new PeopleStore(this.#services, this);
    this.#voiceStore = new VoiceStore(this.#services, this);
    this.#messageStore = new MessageStore(this.#services, this);
    this.#downloadStore = new DownloadStore(this.#services);
  }

  // ------------------------------------------------------------------ session

  async start(): Promise<void> {
    const backend = this.#services.backend;
    if (this.#unsubscribe === null) {
      const pending: Promise<Unsubscribe>[] = [
        backend.onEvent((event) => this.handle(event as ClientEvent)),
        backend.onResync(() => void this.resync()),
        backend.onInlineFailed((payload) => {
          this.#services.toasts.info(texts.voiceView.inlineFallback);
          void this.popOutStream(String(payload));
        }),
      ];
      const ends: Unsubscribe[] = [];
      let ended = false;
      this.#unsubscribe = () => {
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
      restored = (await backend.sessionRestore()) as Me | null;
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
    this.me = (await this.#services.backend.login(serverUrl, username, password)) as Me;
    await this.loadSnapshot();
  }

  async register(serverUrl: string, username: string, email: string, password: string): Promise<void> {
    this.me = (await this.#services.backend.register(serverUrl, username, email, password, null)) as Me;
    await this.loadSnapshot();
  }

  async logout(): Promise<void> {
    try {
      await this.#services.backend.logout();
    } catch (error) {
      this.#services.errorToast(error);
    }
    this.resetState();
    this.#services.ui.resetForLogout();
    this.phase = "signedOut";
  }

  async loadSnapshot(): Promise<void> {
    const backend = this.#services.backend;
    const first = this.phase !== "ready";
    if (first) this.phase = "loading";
    let snapshot: ClientSnapshot;
    try {
      snapshot = (await backend.getSnapshot()) as ClientSnapshot;
    } catch (error) {
      this.phase = "signedOut";
      throw error;
    }
    let applied = false;
    if (first && snapshot.connection?.state !== "connected") {
      const next = await this.#waitForSnapshot();
      if (this.me === null) return;
      // An awaited snapshot event was applied as it arrived (see `handle`).
      if (next) [snapshot, applied] = [next, true];
      else if (this.connection.state === "connected") {
        // Connected without a snapshot event: ask again; the first one stays
        // usable when that fails.
        snapshot = ((await backend.getSnapshot().catch(() => null)) as ClientSnapshot | null) ?? snapshot;
      }
    }
    if (!applied) this.applySnapshot(snapshot);
    // A snapshot without a user has signed the page out; it is not ready.
    if (!snapshot.me) return;
    this.phase = "ready";
    // Events were dropped while loading: what was read then may be stale.
    if (this.#resyncWanted) void this.resync();
    if (first) void this.detectAdmin();
    try {
      this.#voiceStore.loadVolumes((await backend.getUserVolumes()) as Record<Snowflake, UserVolumes> | null);
    } catch {
      // Volumes stay at their defaults.
    }
  }

  /** The shell dropped events this page had not read (it fell too far behind), so what the
   *  store holds may miss changes: it reads the state afresh, the core's unsent messages, the
   *  snapshot and every message log (their unsent entries stay, with the outbox's state, and
   *  the shown one is read at once, after the outbox). Events that arrive meanwhile still
   *  apply; a resync asked for while one runs makes one more after it, and one asked for while
   *  the page loads runs once it is ready. */
  async resync(): Promise<void> {
    this.#resyncWanted = true;
    if (this.#resyncing) return;
    this.#resyncing = true;
    while (this.#resyncWanted && this.phase === "ready") {
      this.#resyncWanted = false;
      this.#messageStore.markAllStale(await this.#messageStore.readOutbox());
      try {
        this.applySnapshot((await this.#services.backend.getSnapshot()) as ClientSnapshot);
        await this.#voiceStore.readActivity();
      } catch {
        // The next resync or the next snapshot event brings the state.
      }
    }
    // One asked for before the page is ready stays wanted: loading runs it once ready.
    this.#resyncing = false;
  }

  #waitForSnapshot(): Promise<ClientSnapshot | null> {
    this.#snapshotWaiter?.(null);
    return new Promise((resolve) => {
      const deliver = (snapshot: ClientSnapshot | null) => {
        clearTimeout(timer);
        if (this.#snapshotWaiter === deliver) this.#snapshotWaiter = null;
        resolve(snapshot);
      };
      const timer = setTimeout(() => deliver(null), SNAPSHOT_WAIT_MS);
      this.#snapshotWaiter = deliver;
    });
  }

  applySnapshot(snapshot: ClientSnapshot): void {
    if (!snapshot.me) {
      this.resetState();
      this.phase = "signedOut";
      return;
    }
    const people = this.#peopleStore;
    // A snapshot read just before a change, answered after the change's event, must not undo it.
    const newer = (part: SnapshotPart) =>
      snapshot.eventSeq === undefined || this.#eventSeqs[part] <= snapshot.eventSeq;
    this.me = snapshot.me;
    this.guilds = snapshot.guilds ?? [];
    const guilds = this.guilds;
    if (newer("connection")) this.connection = snapshot.connection ?? { state: "connecting", pingMs: null };
    people.statusSetting = snapshot.status ?? "online";
    this.dms = snapshot.dms ?? [];
    people.relationships = snapshot.relationships ?? [];
    people.applySnapshotPresences(people.relationships, guilds);
    if (snapshot.voice && newer("voice")) this.#voiceStore.applyVoiceStatus(snapshot.voice);
    if (newer("soundServer")) this.#voiceStore.onSoundServer(snapshot.soundServerLost !== true);
    this.#voiceStore.setStreamers(guilds);
    const held = new Set<Snowflake>();
    for (const d of this.dms) held.add(d.id);
    for (const g of guilds) for (const c of g.channels) held.add(c.id);
    this.#messageStore.keepLogs(held);
    this.ensureSelection();
    const active = this.#services.ui.activeChannelId;
    if (active !== null) void this.openChannel(active);
  }

  resetState(): void {
    this.me = null;
    this.guilds = [];
    this.connection = { state: "connecting", pingMs: null };
    this.isAdmin = false;
    this.#voiceStore.reset();
    this.#peopleStore.reset();
    this.#messageStore.reset();
  }

  ensureSelection(): void {
    const ui = this.#services.ui;
    const first = this.#guilds.at(0);
    if (!first) return;
    let snapshot = this.guild(ui.activeGuildId);
    if (!snapshot) {
      ui.selectGuild(first.guild.id);
      snapshot = first;
    }
    const remembered = ui.lastChannels[snapshot.guild.id];
    if (snapshot.channels.some((c) => c.id === remembered && isTextLike(c))) return;
    const fallback = defaultChannel(snapshot);
    if (fallback) ui.selectChannel(snapshot.guild.id, fallback.id);
  }

  async detectAdmin(): Promise<void> {
    try {
      await this.#services.backend.adminOverview();
      this.isAdmin = true;
    } catch {
      this.isAdmin = false;
    }
  }

  // -------------------------------------------------------------- client events

  handle(event: ClientEvent): void {
    const voice = this.#voiceStore;
    switch (event.type) {
      case "connection":
        this.connection = event.data;
        this.#noteEvent("connection", event.seq);
        if (event.data.state === "connected") this.#snapshotWaiter?.(null);
        break;
      case "snapshot":
        if (this.#snapshotWaiter) {
          // Applied in its place among the events: those after it in the same batch (the
          // connection made, the events held while the guilds loaded) are newer.
          this.applySnapshot(event.data);
          this.#snapshotWaiter(event.data);
        } else if (this.phase === "signedOut" && event.data.me) {
          // A session the core started on its own (the shell brings the stored one back after
          // an update that failed to install) brings the page in as a sign-in would.
          this.me = event.data.me;
          void this.loadSnapshot().catch(() => {});
        } else this.applySnapshot(event.data);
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
      case "messagesStale":
        this.#messageStore.onMessagesStale(event.data.channelId);
        break;
      case "voice":
        voice.applyVoiceStatus(event.data);
        this.#noteEvent("voice", event.seq);
        break;
      case "voiceNotice":
        voice.onNotice(event.data);
        break;
      case "speaking":
        voice.onSpeaking(event.data.userId, event.data.speaking);
        break;
      case "audioLevels":
        voice.levels = event.data;
        break;
      case "stream":
        voice.onStream(event.data.userId, event.data.live);
        break;
      case "shareState":
        voice.onShareState(event.data);
        break;
      case "uploadProgress": {
        const { uploadId, sent, total } = event.data;
        this.#messageStore.onUploadProgress(uploadId, sent, total);
        break;
      }
      case "voiceStats":
        voice.onStats(event.data);
        break;
      case "deviceError":
        voice.onDeviceError(event.data);
        break;
      case "deviceRecovered":
        voice.onDeviceRecovered(event.data.input);
        break;
      case "soundServer":
        voice.onSoundServer(event.data.answering);
        this.#noteEvent("soundServer", event.seq);
        break;
      case "watching":
        voice.onWatching(event.data.userId, event.data.watching);
        break;
      case "error": {
        const info = normalizeError(event.data);
        if (info.code === ServerErrorCode.UNAUTHORIZED && this.phase === "ready") {
          this.resetState();
          this.#services.ui.resetForLogout();
          this.phase = "signedOut";
          this.#services.toasts.error(texts.errors.sessionExpired);
        } else this.#services.toasts.error(errorText(info));
        break;
      }
    }
  }

  #noteEvent(part: SnapshotPart, seq: number | undefined): void {
    if (seq !== undefined) this.#eventSeqs[part] = seq;
  }

  /** A guild the user just joined or created: added unless it is held already. */
  addGuild(snapshot: GuildSnapshot): void {
    if (!this.guildIndex.has(snapshot.guild.id)) this.#upsertGuild(snapshot);
  }

  #upsertGuild(snapshot: GuildSnapshot): void {
    this.#guilds.put(snapshot);
    this.#peopleStore.holdGuild(snapshot);
    this.#peopleStore.applyGuildPresences(snapshot);
    this.#voiceStore.addStreamers(snapshot);
    this.ensureSelection();
  }

  /** Replaces one guild snapshot with `change(snapshot)`; a guild the page
   *  does not hold is left alone. */
  #updateGuild(guildId: Snowflake, change: (g: GuildSnapshot) => GuildSnapshot): boolean {
    const next = this.#guilds.update(guildId, change);
    if (next) this.#peopleStore.holdGuild(next);
    return next !== null;
  }

  applyGateway(event: GatewayEvent): void {
    const messages = this.#messageStore;
    const people = this.#peopleStore;
    switch (event.t) {
      case "messageCreate":
        messages.onMessageCreate(event.d);
        break;
      case "messageUpdate":
        messages.onMessageUpdate(event.d);
        break;
      case "messageDelete":
        messages.onMessageDelete(event.d.channelId, event.d.id);
        break;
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
        messages.forgetChannel(id);
        this.ensureSelection();
        break;
      }
      case "guildMemberAdd":
        people.onMemberAdd(event.d);
        break;
      case "guildMemberRemove":
        people.onMemberRemove(event.d.guildId, event.d.userId);
        break;
      case "guildMemberUpdate":
        people.onMemberUpdate(event.d);
        break;
      case "voiceStateUpdate":
        this.#onVoiceState(event.d);
        break;
      case "presenceUpdate":
        people.applyPresence(event.d);
        break;
      case "statusSettingUpdate":
        people.statusSetting = event.d;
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
        if (this.#services.ui.dmChannelId === id) this.#services.ui.dmChannelId = null;
        break;
      }
      case "userUpdate":
        this.#onUserUpdate(event.d);
        break;
      case "relationshipAdd":
        people.onRelationshipAdd(event.d);
        break;
      case "relationshipRemove":
        people.onRelationshipRemove(event.d.userId);
        break;
      case "typingStart":
        messages.onTyping(event.d.channelId, event.d.userId);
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
    this.#peopleStore.onUserUpdate(user);
  }

  #onVoiceState(state: VoiceState): void {
    let previous: VoiceState | null = null;
    const held = this.#updateGuild(state.guildId, (g) => {
      previous = g.voiceStates.find((v) => v.userId === state.userId) ?? null;
      const others = g.voiceStates.filter((v) => v.userId !== state.userId);
      return { ...g, voiceStates: state.channelId ? [...others, state] : others };
    });
    if (held) this.#voiceStore.onVoiceState(state, previous);
  }

  // ------------------------------------------------------------------- people

  get statusSetting(): StatusSetting { return this.#peopleStore.statusSetting; }
  get relationships(): Relationship[] { return this.#peopleStore.relationships; }
  get presences() { return this.#peopleStore.presences; }
  get platforms() { return this.#peopleStore.platforms; }
  get incomingRequests(): Relationship[] { return this.#peopleStore.incomingRequests; }
  get memberIndex() { return this.#peopleStore.memberIndex; }
  get userIndex() { return this.#peopleStore.userIndex; }

  applyPresence(presence: PresenceUpdate): void { this.#peopleStore.applyPresence(presence); }
  presenceOf(userId: Snowflake) { return this.#peopleStore.presenceOf(userId); }
  presenceLookup() { return this.#peopleStore.presenceLookup(); }
  platformsOf(userId: Snowflake) { return this.#peopleStore.platformsOf(userId); }
  onlyOnMobile(userId: Snowflake) { return this.#peopleStore.onlyOnMobile(userId); }
  guild(guildId: Snowflake | null | undefined) { return this.#peopleStore.guild(guildId); }
  member(guildId: Snowflake, userId: Snowflake) { return this.#peopleStore.member(guildId, userId); }
  members(guildId: Snowflake) { return this.#peopleStore.members(guildId); }
  memberListGroups(snapshot: GuildSnapshot, labels: { owner: string; online: string; offline: string }) {
    return this.#peopleStore.memberListGroups(snapshot, labels);
  }
  memberCount(guildId: Snowflake) { return this.#peopleStore.memberCount(guildId); }
  isMember(guildId: Snowflake, userId: Snowflake) { return this.#peopleStore.isMember(guildId, userId); }
  user(userId: Snowflake) { return this.#peopleStore.user(userId); }
  nameIn(guildId: Snowflake | null | undefined, userId: Snowflake) { return this.#peopleStore.nameIn(guildId, userId); }
  relationshipWith(userId: Snowflake) { return this.#peopleStore.relationshipWith(userId); }
  setStatus(status: StatusSetting) { return this.#peopleStore.setStatus(status); }
  addFriend(username: string) { return this.#peopleStore.addFriend(username); }
  acceptFriend(userId: Snowflake) { return this.#peopleStore.acceptFriend(userId); }
  removeFriend(userId: Snowflake) { return this.#peopleStore.removeFriend(userId); }
  upsertRelationship(relationship: Relationship): void { this.#peopleStore.upsertRelationship(relationship); }
  openDm(recipientIds: Snowflake[]) { return this.#peopleStore.openDm(recipientIds); }

  // --------------------------------------------------------- voice and streams

  get voice() { return this.#voiceStore.voice; }
  get selfMute() { return this.#voiceStore.selfMute; }
  set selfMute(muted: boolean) { this.#voiceStore.selfMute = muted; }
  get selfDeaf() { return this.#voiceStore.selfDeaf; }
  get levels() { return this.#voiceStore.levels; }
  get share() { return this.#voiceStore.share; }
  get stats() { return this.#voiceStore.stats; }
  get shareAudioFailed() { return this.#voiceStore.shareAudioFailed; }
  get shareAudioOwn() { return this.#voiceStore.shareAudioOwn; }
  get deviceError() { return this.#voiceStore.deviceError; }
  get soundServerLost() { return this.#voiceStore.soundServerLost; }
  /** A new device choice clears the last device error. */
  clearDeviceError(): void { this.#voiceStore.deviceError = null; }
  get inlineStream() { return this.#voiceStore.inlineStream; }
  get parkedStream() { return this.#voiceStore.parkedStream; }
  get speaking() { return this.#voiceStore.speaking; }
  get live() { return this.#voiceStore.live; }
  get watching() { return this.#voiceStore.watching; }
  get volumes() { return this.#voiceStore.volumes; }
  get mutedVolume() { return this.#voiceStore.mutedVolume; }
  get voiceChannel() { return this.#voiceStore.voiceChannel; }
  get inVoice() { return this.#voiceStore.inVoice; }
  get latestStats() { return this.#voiceStore.latestStats; }

  volumeOf(userId: Snowflake) { return this.#voiceStore.volumeOf(userId); }
  applyVoiceStatus(status: VoiceStatus): void { this.#voiceStore.applyVoiceStatus(status); }
  joinVoice(channelId: Snowflake) { return this.#voiceStore.joinVoice(channelId); }
  leaveVoice() { return this.#voiceStore.leaveVoice(); }
  moveVoiceMember(guildId: Snowflake, userId: Snowflake, channelId: Snowflake) {
    return this.#voiceStore.moveVoiceMember(guildId, userId, channelId);
  }
  disconnectVoiceMember(guildId: Snowflake, userId: Snowflake) {
    return this.#voiceStore.disconnectVoiceMember(guildId, userId);
  }
  toggleMute() { return this.#voiceStore.toggleMute(); }
  toggleDeaf() { return this.#voiceStore.toggleDeaf(); }
  setVoiceVolume(userId: Snowflake, value: number): void { this.#voiceStore.setVoiceVolume(userId, value); }
  setStreamVolume(userId: Snowflake, value: number): void { this.#voiceStore.setStreamVolume(userId, value); }
  toggleLocalMute(userId: Snowflake): void { this.#voiceStore.toggleLocalMute(userId); }
  resetVolumes(userId: Snowflake): void { this.#voiceStore.resetVolumes(userId); }
  isLocallyMuted(userId: Snowflake) { return this.#voiceStore.isLocallyMuted(userId); }
  startShare(sourceId: string, kind: string, resolution: string, fps: number, content: string, cursor: boolean, audio: string, ownWindow = false) {
    return this.#voiceStore.startShare(sourceId, kind, resolution, fps, content, cursor, audio, ownWindow);
  }
  stopShare() { return this.#voiceStore.stopShare(); }
  watch(userId: Snowflake) { return this.#voiceStore.watch(userId); }
  stopWatching(userId: Snowflake) { return this.#voiceStore.stopWatching(userId); }
  watchInline(userId: Snowflake) { return this.#voiceStore.watchInline(userId); }
  popOutStream(userId: Snowflake) { return this.#voiceStore.popOutStream(userId); }
  hideInline() { return this.#voiceStore.hideInline(); }
  parkInline() { return this.#voiceStore.parkInline(); }
  resumeInline() { return this.#voiceStore.resumeInline(); }
  setStageFullscreen(on: boolean): void { this.#voiceStore.setStageFullscreen(on); }

  // ----------------------------------------------------------------- messages

  get inbox() { return this.#messageStore.inbox; }
  get inboxUnseen() { return this.#messageStore.inboxUnseen; }
  get typing() { return this.#messageStore.typing; }
  get unread() { return this.#messageStore.unread; }
  get logs() { return this.#messageStore.logs; }
  get uploads() { return this.#messageStore.uploads; }
  get orphans(): ReadonlyMap<string, Outcome> { return this.#messageStore.orphans; }
  get typingSweep() { return this.#messageStore.typingSweep; }

  markInboxSeen(): void { this.#messageStore.markInboxSeen(); }
  markRead(channelId: Snowflake): void { this.#messageStore.markRead(channelId); }
  guildUnread(guildId: Snowflake): UnreadMark { return this.#messageStore.guildUnread(guildId); }
  typingIn(channelId: Snowflake) { return this.#messageStore.typingIn(channelId); }
  notifyTyping(channelId: Snowflake): void { this.#messageStore.notifyTyping(channelId); }
  peekLog(channelId: Snowflake): MessageLog { return this.#messageStore.peekLog(channelId); }
  logFor(channelId: Snowflake): MessageLog { return this.#messageStore.logFor(channelId); }
  openChannel(channelId: Snowflake) { return this.#messageStore.openChannel(channelId); }
  loadOlder(channelId: Snowflake) { return this.#messageStore.loadOlder(channelId); }
  trimLog(channelId: Snowflake): void { this.#messageStore.trimLog(channelId); }
  sendMessage(channelId: Snowflake, content: string, attachments: Attachment[] = []) {
    return this.#messageStore.sendMessage(channelId, content, attachments);
  }
  resolveOutbox(nonce: string, outcome: Outcome): void { this.#messageStore.resolveOutbox(nonce, outcome); }
  retryMessage(channelId: Snowflake, key: string) { return this.#messageStore.retryMessage(channelId, key); }
  discardMessage(channelId: Snowflake, key: string): void { this.#messageStore.discardMessage(channelId, key); }
  editMessage(channelId: Snowflake, messageId: Snowflake, content: string) {
    return this.#messageStore.editMessage(channelId, messageId, content);
  }
  deleteMessage(channelId: Snowflake, messageId: Snowflake) { return this.#messageStore.deleteMessage(channelId, messageId); }
  uploadFile(channelId: Snowflake, file: FileLike, uploadId: string, signal?: AbortSignal) {
    return this.#messageStore.uploadFile(channelId, file, uploadId, signal);
  }

  // ---------------------------------------------------------------- downloads

  get downloads() { return this.#downloadStore.downloads; }

  downloadAttachment(attachment: Attachment) { return this.#downloadStore.downloadAttachment(attachment); }
  openDownload(record: DownloadRecord) { return this.#downloadStore.openDownload(record); }
  revealDownload(record: DownloadRecord) { return this.#downloadStore.revealDownload(record); }
  refreshDownloads() { return this.#downloadStore.refreshDownloads(); }
}
