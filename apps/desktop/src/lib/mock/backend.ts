// The demo backend: an in-memory stand-in for the shell and the server, with
// the desktop adapter's methods, so the page runs in a plain browser. Every
// reply comes after a realistic delay, events reach `onEvent` handlers as deep
// copies one microtask later, and a simulation keeps the world moving.
//
// This class only composes: each method hands over to the area that owns it
// (./areas), and the areas share one MockContext.
import type { Backend, FileLike, ImageKind, Unsubscribe } from "../backend";
import { DEMO_KIND } from "../demo-kind";
import { PageErrorCode, type ErrorInfo } from "../errors";
import { pageStorage, type StorageLike } from "../storage";
import type { Snowflake } from "../types";
import { AdminArea } from "./areas/admin";
import { AudioArea } from "./areas/audio";
import { FilesArea } from "./areas/files";
import { GuildsArea } from "./areas/guilds";
import { MembersArea } from "./areas/members";
import { MessagesArea } from "./areas/messages";
import { PeopleArea } from "./areas/people";
import { SessionArea } from "./areas/session";
import { Simulation } from "./areas/simulation";
import { StreamsArea } from "./areas/streams";
import { SystemArea } from "./areas/system";
import { VoiceArea } from "./areas/voice";
import { camelName, COMMAND_PARAMS } from "./commands";
import { INCOMING_LINES } from "./content";
import { MockContext } from "./context";
import { pick, seededRandom, systemRandom } from "./random";
import { VoiceRoom } from "./room";

export { STORAGE_KEYS } from "./context";

export interface MockOptions {
  /** Tests only: seeded randomness and no simulation, so every run repeats. */
  seed?: number;
  /** Where the demo keeps its session and settings; the page's local storage by default. */
  storage?: StorageLike | null;
}

/** The browser-console hook, also installed as `window.__kestroMock`. */
export interface MockHook {
  dropConnection(): void;
  failNextMessage(): void;
  incomingMessage(text?: string): void;
  /** Adds a guild of `count` members and returns its id (benchmarks). */
  crowdedGuild(count: number): Snowflake;
  /** Changes the signed-in user's profile as the profile page does: one userUpdate (benchmarks). */
  updateMe(displayName: string, bio: string | null): void;
  /** Adds `count` small guilds and makes the snapshot event of a fresh ready listing them all;
   *  the returned function sends it (benchmarks: the demo's own work is done by then). */
  readyWithGuilds(count: number): () => void;
  /** Stops (false) or starts (true) the sound server, as the core's audio engine would see it. */
  soundServer(answering: boolean): void;
  /** Adds `count` small guilds and makes each one's guildCreate as the shell would carry it after
   *  the ready: `deliver(from, to)` hands those in [from, to) to the page as one batch
   *  (benchmarks: the demo's own work is done by then). */
  guildCreates(count: number): { ids: Snowflake[]; sizes: number[]; deliver(from: number, to: number): void };
  /** Tells the page that events were dropped, as the shell does for a page too far behind. */
  resync(): void;
}

export class MockBackend implements Backend {
  readonly kind: string = DEMO_KIND;
  readonly nativePushToTalk: boolean = false;
  readonly hook: MockHook;

  readonly #ctx: MockContext;
  readonly #session: SessionArea;
  readonly #messages: MessagesArea;
  readonly #files: FilesArea;
  readonly #guilds: GuildsArea;
  readonly #members: MembersArea;
  readonly #people: PeopleArea;
  readonly #admin: AdminArea;
  readonly #voice: VoiceArea;
  readonly #audio: AudioArea;
  readonly #streams: StreamsArea;
  readonly #system: SystemArea;
  readonly #resyncHandlers = new Set<() => void>();

  constructor(options: MockOptions = {}) {
    const random = options.seed === undefined ? systemRandom : seededRandom(options.seed);
    const storage = options.storage === undefined ? pageStorage() : options.storage;
    const ctx = new MockContext(random, options.seed === undefined, storage);
    const room = new VoiceRoom(ctx);
    this.#ctx = ctx;
    this.#audio = new AudioArea(ctx, room);
    this.#streams = new StreamsArea(ctx, room);
    this.#voice = new VoiceArea(ctx, room, this.#streams, this.#audio);
    this.#files = new FilesArea(ctx);
    this.#messages = new MessagesArea(ctx, this.#files);
    const simulation = new Simulation(ctx, room, this.#messages);
    this.#session = new SessionArea(ctx, (world) => simulation.start(world));
    this.#guilds = new GuildsArea(ctx, this.#voice);
    this.#members = new MembersArea(ctx, this.#guilds);
    this.#people = new PeopleArea(ctx);
    this.#admin = new AdminArea(ctx);
    this.#system = new SystemArea(ctx);
    this.hook = {
      dropConnection: () => simulation.dropConnection(),
      failNextMessage: () => this.#messages.failNextMessage(),
      incomingMessage: (text?: string) => {
        const world = ctx.world;
        if (world) this.#messages.incoming(world, world.refs.general1, text ?? pick(ctx.random, INCOMING_LINES));
      },
      crowdedGuild: (count: number) => this.#guilds.crowdedGuild(count).guild.id,
      updateMe: (displayName: string, bio: string | null) => void this.#people.updateMe({ displayName, bio }),
      readyWithGuilds: (count: number) => {
        this.#guilds.manyGuilds(count);
        return this.#session.prepareReady();
      },
      soundServer: (answering: boolean) => this.#audio.setSoundServer(answering),
      guildCreates: (count: number) => {
        const world = ctx.requireWorld();
        const added = this.#guilds.manyGuilds(count);
        const ids = added.map((g) => g.guild.id);
        return { ids, ...ctx.prepareStream("guild", added.map((g) => ctx.guildForPage(world, g))) };
      },
      resync: () => {
        for (const handler of [...this.#resyncHandlers]) handler();
      },
    };
    if (typeof window !== "undefined") (window as unknown as { __kestroMock?: MockHook }).__kestroMock = this.hook;
  }

  async call<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    const params = Object.hasOwn(COMMAND_PARAMS, command) ? COMMAND_PARAMS[command] : undefined;
    const method = params && (this as unknown as Record<string, (...a: unknown[]) => Promise<unknown>>)[camelName(command)];
    if (!params || typeof method !== "function") {
      throw { code: PageErrorCode.NOT_IMPLEMENTED, message: `Command ${command} not found` } satisfies ErrorInfo;
    }
    return (await method.apply(this, params.map((key) => args[key] ?? undefined))) as T;
  }

  // Session
  sessionRestore() { return this.#session.sessionRestore(); }
  register(serverUrl: string, username: string, email: string, password: string, inviteCode: string | null = null) {
    void inviteCode;
    return this.#session.register(serverUrl, username, email, password);
  }
  login(serverUrl: string, username: string, password: string) { return this.#session.login(serverUrl, username, password); }
  logout() { return this.#session.logout(); }
  checkAvailability(serverUrl: string, username: string, email: string) {
    void serverUrl;
    return this.#session.checkAvailability(username, email);
  }
  setStatus(status: string) { return this.#session.setStatus(status); }
  async setAway(away: boolean) {
    void away;
    return null;
  }
  getSnapshot() { return this.#session.getSnapshot(); }

  // Messages
  listMessages(channelId: Snowflake, before: Snowflake | null = null, limit: number | null = null) {
    return this.#messages.listMessages(channelId, before, limit);
  }
  sendMessage(channelId: Snowflake, content: string, attachmentIds: Snowflake[] = [], nonce: string | null = null) {
    return this.#messages.sendMessage(channelId, content, attachmentIds, nonce);
  }
  retryMessage(nonce: string) { return this.#messages.retryMessage(nonce); }
  discardMessage(nonce: string) { return this.#messages.discardMessage(nonce); }
  listUnsentMessages() { return this.#messages.listUnsentMessages(); }
  editMessage(channelId: Snowflake, messageId: Snowflake, content: string) {
    return this.#messages.editMessage(channelId, messageId, content);
  }
  deleteMessage(channelId: Snowflake, messageId: Snowflake) { return this.#messages.deleteMessage(channelId, messageId); }
  sendTyping(channelId: Snowflake) { return this.#messages.sendTyping(channelId); }

  // Attachments and downloads
  uploadAttachment(channelId: Snowflake, file: FileLike, uploadId: string, signal?: AbortSignal) {
    return this.#files.uploadAttachment(channelId, file, uploadId, signal);
  }
  downloadAttachment(url: string, filename: string) {
    void url;
    return this.#files.downloadAttachment(filename);
  }
  openDownloaded(path: string) { return this.#files.openDownloaded(path); }
  revealDownloaded(path: string) { return this.#files.revealDownloaded(path); }
  downloadsPresent(paths: string[]) { return this.#files.downloadsPresent(paths); }

  // Guilds, channels and roles
  createGuild(name: string) { return this.#guilds.createGuild(name); }
  updateGuild(guildId: Snowflake, request: object) { return this.#guilds.updateGuild(guildId, request); }
  createChannel(guildId: Snowflake, request: object) { return this.#guilds.createChannel(guildId, request); }
  updateChannel(channelId: Snowflake, request: object) { return this.#guilds.updateChannel(channelId, request); }
  deleteChannel(channelId: Snowflake) { return this.#guilds.deleteChannel(channelId); }
  createRole(guildId: Snowflake, request: object) { return this.#guilds.createRole(guildId, request); }
  updateRole(guildId: Snowflake, roleId: Snowflake, request: object) { return this.#guilds.updateRole(guildId, roleId, request); }
  deleteRole(guildId: Snowflake, roleId: Snowflake) { return this.#guilds.deleteRole(guildId, roleId); }
  setImage(kind: ImageKind, file: FileLike | null = null, guildId: Snowflake | null = null) {
    return this.#guilds.setImage(kind, file, guildId);
  }

  // Members, invites and bots
  setMemberRole(guildId: Snowflake, userId: Snowflake, roleId: Snowflake, assigned: boolean) {
    return this.#members.setMemberRole(guildId, userId, roleId, assigned);
  }
  kickMember(guildId: Snowflake, userId: Snowflake) { return this.#members.kickMember(guildId, userId); }
  nudgeMember(guildId: Snowflake, userId: Snowflake) { return this.#members.nudgeMember(guildId, userId); }
  createInvite(guildId: Snowflake, options: object = {}) { return this.#members.createInvite(guildId, options); }
  listInvites(guildId: Snowflake) { return this.#members.listInvites(guildId); }
  deleteInvite(code: string) { return this.#members.deleteInvite(code); }
  joinInvite(code: string) { return this.#members.joinInvite(code); }
  previewInvite(code: string, serverUrl: string | null = null) {
    void serverUrl;
    return this.#members.previewInvite(code);
  }
  listBots(guildId: Snowflake) { return this.#members.listBots(guildId); }
  createBot(guildId: Snowflake, name: string) { return this.#members.createBot(guildId, name); }
  resetBotToken(guildId: Snowflake, botId: Snowflake) { return this.#members.resetBotToken(guildId, botId); }
  deleteBot(guildId: Snowflake, botId: Snowflake) { return this.#members.deleteBot(guildId, botId); }

  // Profile, direct messages and friends
  updateMe(request: object) { return this.#people.updateMe(request); }
  openDm(recipientIds: Snowflake[], name: string | null = null) { return this.#people.openDm(recipientIds, name); }
  leaveDm(channelId: Snowflake) { return this.#people.leaveDm(channelId); }
  addFriend(username: string) { return this.#people.addFriend(username); }
  acceptFriend(userId: Snowflake) { return this.#people.acceptFriend(userId); }
  removeFriend(userId: Snowflake) { return this.#people.removeFriend(userId); }

  // Administration
  adminOverview() { return this.#admin.adminOverview(); }
  adminUsers() { return this.#admin.adminUsers(); }
  adminGuilds() { return this.#admin.adminGuilds(); }
  adminSetPlan(guildId: Snowflake, plan: string) { return this.#admin.adminSetPlan(guildId, plan); }

  // Voice
  joinVoice(channelId: Snowflake) { return this.#voice.joinVoice(channelId); }
  leaveVoice() { return this.#voice.leaveVoice(); }
  moveVoiceMember(guildId: Snowflake, userId: Snowflake, channelId: Snowflake) {
    return this.#voice.moveVoiceMember(guildId, userId, channelId);
  }
  disconnectVoiceMember(guildId: Snowflake, userId: Snowflake) { return this.#voice.disconnectVoiceMember(guildId, userId); }
  setSelfMute(muted: boolean) { return this.#voice.setSelfMute(muted); }
  setSelfDeaf(deafened: boolean) { return this.#voice.setSelfDeaf(deafened); }
  async setUserVolume(userId: Snowflake, volume: number) { return this.#voice.setVolume(userId, "voice", volume); }
  async setStreamVolume(userId: Snowflake, volume: number) { return this.#voice.setVolume(userId, "stream", volume); }
  getUserVolumes() { return this.#voice.getUserVolumes(); }
  setPushToTalk(pressed: boolean) { return this.#voice.setPushToTalk(pressed); }
  getPttBinding() { return this.#voice.getPttBinding(); }
  setPttBinding(binding: object | null) { return this.#voice.setPttBinding(binding); }

  // Audio
  listAudioDevices() { return this.#audio.listAudioDevices(); }
  getAudioSettings() { return this.#audio.getAudioSettings(); }
  setAudioSettings(settings: object) { return this.#audio.setAudioSettings(settings); }
  setMicTest(enabled: boolean) { return this.#audio.setMicTest(enabled); }
  async playSound(sound: string) {
    void sound;
    return null;
  }
  subscribeAudioLevels(enabled: boolean) { return this.#audio.subscribeAudioLevels(enabled); }

  // Screen sharing and streams
  listShareSources() { return this.#streams.listShareSources(); }
  sharePreview(kind: string, sourceId: string) {
    void kind;
    void sourceId;
    return this.#streams.sharePreview();
  }
  startScreenShare(
    sourceId: string,
    kind: string,
    resolution: string | null,
    fps: number,
    content: string | null,
    cursor: boolean | null,
    audio: unknown,
  ) {
    void content;
    void cursor;
    return this.#streams.startScreenShare(sourceId, kind, resolution, fps, audio);
  }
  stopScreenShare() { return this.#streams.stopScreenShare(); }
  getVoiceActivity() { return this.#streams.getVoiceActivity(); }
  watchStream(userId: Snowflake, popout = true) {
    void popout;
    return this.#streams.watchStream(userId);
  }
  stopWatching(userId: Snowflake) { return this.#streams.stopWatching(userId); }
  // The demo has no stream viewer of its own: these only answer.
  async openStreamWindow(userId: Snowflake) {
    void userId;
    return null;
  }
  async showInlineStream(userId: Snowflake) {
    void userId;
    return null;
  }
  async hideInlineStream() {
    return null;
  }
  async setInlineViewport(rect: object | null) {
    void rect;
    return null;
  }

  // Window and system: outside the shell most of these have nothing to do.
  async setCloseToTray(enabled: boolean) {
    void enabled;
    return null;
  }
  async setFullscreen(enabled: boolean) {
    void enabled;
    return null;
  }
  openLink(url: string) { return this.#system.openLink(url); }
  async notify(title: string, body: string) {
    void title;
    void body;
    return null;
  }
  async requestAttention() {
    return null;
  }
  async getPermissions() {
    return { screen: true, input: true };
  }
  async requestPermission(kind: string) {
    void kind;
    return true;
  }

  // Updates
  getUpdateStatus() { return this.#system.getUpdateStatus(); }
  checkForUpdates() { return this.#system.checkForUpdates(); }
  async installUpdate() {
    return null;
  }
  async deferUpdate() {
    return null;
  }

  // Events
  onEvent(handler: (event: unknown) => void) { return this.#ctx.onEvent(handler); }
  onUpdateStatus(handler: (status: unknown) => void) { return this.#system.onUpdateStatus(handler); }
  onInlineFailed(handler: (payload: unknown) => void) { return this.#system.onInlineFailed(handler); }
  // Every mock event reaches its handlers: a resync comes only from the benchmarks' hook.
  async onResync(handler: () => void): Promise<Unsubscribe> {
    this.#resyncHandlers.add(handler);
    return () => {
      this.#resyncHandlers.delete(handler);
    };
  }

  // The page's own title bar.
  async minimizeWindow() {}
  async toggleMaximizeWindow() {}
  async closeWindow() {}
  async dragWindow() {}
  async onWindowMaximized(handler: (maximized: boolean) => void): Promise<Unsubscribe> {
    queueMicrotask(() => handler(false));
    return () => {};
  }

  async appVersion() {
    return "demo";
  }
}
