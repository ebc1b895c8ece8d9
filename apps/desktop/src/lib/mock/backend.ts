// The demo backend: an in-memory stand-in for the shell and the server, with
// the desktop adapter's methods, so the page runs in a plain browser. Every
// reply comes after a realistic delay, events reach `onEvent` handlers as deep
// copies one microtask later, and a simulation keeps the world moving.
import type { Backend, FileLike, ImageKind, Unsubscribe } from "../backend";
import { PageErrorCode, ServerErrorCode, type ErrorInfo } from "../errors";
import { trLower } from "../formats";
import { mentionedIds } from "../markup";
import {
  baseName,
  canDisconnect,
  canInChannel,
  canInGuild,
  canMoveTo,
  compareIds,
  hasPermission,
  isExecutableName,
  isPlanId,
  isValidEmail,
  isValidUsername,
  parsePermissions,
  PermissionBits as P,
  planAllows,
} from "../rules";
import { pageStorage, readJson, writeJson, type StorageLike } from "../storage";
import type {
  Attachment,
  AudioSettings,
  Channel,
  ClientSnapshot,
  ConnectionStatus,
  DmChannel,
  GuildMember,
  GuildSnapshot,
  Me,
  Member,
  Message,
  PlanId,
  PresenceUpdate,
  Relationship,
  Role,
  Snowflake,
  StatusSetting,
  User,
  VoiceState,
  VoiceStatus,
} from "../types";
import { DEFAULT_AUDIO_SETTINGS, LevelSimulator, StatsSimulator } from "./audio";
import { camelName, COMMAND_PARAMS } from "./commands";
import {
  ADMIN_USER_AGENTS,
  BOT_TOKEN_PREFIX,
  CHAT_LINES,
  DEMO_REGION,
  DOWNLOADS_FOLDER,
  INCOMING_LINES,
  INPUT_DEVICES,
  JOINED_GUILD_NAME,
  OPERATOR_USERNAME,
  OUTPUT_DEVICES,
  PEOPLE,
  PERSON,
  PLACEHOLDER_SERVER_URL,
  REPLIES,
  SHARE_SOURCES,
  SILENT_SOURCE_ID,
  TAKEN_EMAIL,
  TAKEN_USERNAME,
} from "./content";
import { apiError, forbidden, internal, invalid, invalidField, notFound, planLimit, unauthorized } from "./failures";
import { between, chance, intBetween, pick, randomText, seededRandom, systemRandom, ulidText, type Random } from "./random";
import { buildWorld, MEMBER_SET, message, voiceState, type World } from "./world";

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
}

export const STORAGE_KEYS = {
  session: "kestro.mock.session",
  volumes: "kestro.mock.volumes",
  audio: "kestro.mock.audio",
  ptt: "kestro.mock.ptt",
} as const;

type ClientEvent = { type: string; data: unknown };
type Handler = (payload: unknown) => void;

interface PendingSend {
  nonce: string;
  channelId: Snowflake;
  content: string;
  attachments: Attachment[];
}

interface UserVolumes {
  voice: number;
  stream: number;
}

interface Invite {
  code: string;
  guildId: Snowflake;
  channelId: Snowflake | null;
  inviterId: Snowflake | null;
  maxUses: number | null;
  uses: number;
  expiresAt: number | null;
  createdAt: number;
}

interface Bot {
  user: User;
  guildId: Snowflake;
  creatorId: Snowflake;
  createdAt: number;
}

const MAX_BOTS: Record<PlanId, number | null> = { free: 0, standard: 3, pro: 10, community: 25, internal: null };
const INVITE_ALPHABET = "abcdefghjkmnpqrstuvwxyz23456789";
const TOKEN_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
const HASH_ALPHABET = "0123456789abcdef";
const MAX_CONTENT = 4000;
const NUDGE_INTERVAL_MS = 5000;
const UPDATE_IDLE = { state: "idle", version: null, progress: null, restartIn: null };

// Images set during this page load, by hash; the media addresses use them in
// place of the server while the demo runs.
const demoImages = new Map<string, string>();

export function demoImageUrl(hash: string | null | undefined): string | null {
  return hash ? (demoImages.get(hash) ?? null) : null;
}

function objectUrl(file: Blob): string {
  try {
    return typeof URL.createObjectURL === "function" ? URL.createObjectURL(file) : "";
  } catch {
    return "";
  }
}

const codePoints = (text: string) => [...text].length;
const clampVolume = (v: number) => (Number.isFinite(v) ? Math.min(2, Math.max(0, v)) : 1);

export class MockBackend implements Backend {
  readonly kind: string = "mock";
  readonly nativePushToTalk: boolean = false;
  readonly hook: MockHook;

  readonly #random: Random;
  readonly #simulate: boolean;
  readonly #storage: StorageLike | null;
  readonly #handlers = new Set<Handler>();
  readonly #updateHandlers = new Set<Handler>();
  readonly #inlineHandlers = new Set<Handler>();
  readonly #timers = new Set<ReturnType<typeof setTimeout>>();
  readonly #intervals = new Set<ReturnType<typeof setInterval>>();

  #world: World | null = null;
  #me: Me | null = null;
  #connection: ConnectionStatus = { state: "offline", pingMs: null };
  #status: StatusSetting = "online";
  #presenceVersion = 1;
  #failNext = false;
  readonly #failed = new Map<string, PendingSend>();
  readonly #failedTexts = new Set<string>();
  readonly #uploads = new Map<string, Attachment>();
  readonly #downloads = new Set<string>();
  #invites: Invite[] = [];
  readonly #bots = new Map<Snowflake, Bot[]>();
  readonly #nudges = new Map<Snowflake, number>();
  #joinedGuild: GuildSnapshot | null = null;
  #demoGuildId: Snowflake | null = null;

  // Voice
  #voice: VoiceStatus = { state: "idle", guildId: null, channelId: null, selfMute: false, selfDeaf: false };
  #joinAttempt = 0;
  #watching = new Set<Snowflake>();
  #sharing: { width: number; height: number } | null = null;
  #remoteSpeaking = new Set<Snowflake>();
  #selfSpeaking = false;
  #pttPressed = false;
  #pttReleasedAt = -Infinity;
  #micTest = false;
  #levelSubscription = false;
  #levelTimer: ReturnType<typeof setInterval> | null = null;
  #levels: LevelSimulator;
  #stats: StatsSimulator;

  constructor(options: MockOptions = {}) {
    this.#random = options.seed === undefined ? systemRandom : seededRandom(options.seed);
    this.#simulate = options.seed === undefined;
    this.#storage = options.storage === undefined ? pageStorage() : options.storage;
    this.#levels = new LevelSimulator(this.#random);
    this.#stats = new StatsSimulator(this.#random);
    this.hook = {
      dropConnection: () => this.#dropConnection(),
      failNextMessage: () => {
        this.#failNext = true;
      },
      incomingMessage: (text?: string) => {
        const world = this.#world;
        if (world) this.#incoming(world, world.refs.general1, text ?? pick(this.#random, INCOMING_LINES));
      },
    };
    if (typeof window !== "undefined") (window as unknown as { __kestroMock?: MockHook }).__kestroMock = this.hook;
  }

  // ------------------------------------------------------------- machinery

  async call<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    const params = Object.hasOwn(COMMAND_PARAMS, command) ? COMMAND_PARAMS[command] : undefined;
    const method = params && (this as unknown as Record<string, (...a: unknown[]) => Promise<unknown>>)[camelName(command)];
    if (!params || typeof method !== "function") {
      throw { code: PageErrorCode.NOT_IMPLEMENTED, message: `Command ${command} not found` } satisfies ErrorInfo;
    }
    return (await method.apply(this, params.map((key) => args[key] ?? undefined))) as T;
  }

  #now(): number {
    return Date.now();
  }

  #wait(ms: number): Promise<void> {
    return ms <= 0 ? Promise.resolve() : new Promise((resolve) => setTimeout(resolve, ms));
  }

  /** Waits the operation's delay, then runs it; the reply is a copy the page may change freely. */
  async #reply<T>(delay: number | [number, number], body: () => T | Promise<T>): Promise<T> {
    await this.#wait(typeof delay === "number" ? delay : between(this.#random, delay[0], delay[1]));
    const result = await body();
    return result === undefined || result === null ? result : structuredClone(result);
  }

  #after(ms: number, action: () => void): void {
    const timer = setTimeout(() => {
      this.#timers.delete(timer);
      action();
    }, ms);
    this.#timers.add(timer);
  }

  #every(ms: number, action: () => void): void {
    this.#intervals.add(setInterval(action, ms));
  }

  #stopTimers(): void {
    for (const timer of this.#timers) clearTimeout(timer);
    for (const interval of this.#intervals) clearInterval(interval);
    this.#timers.clear();
    this.#intervals.clear();
    if (this.#levelTimer !== null) clearInterval(this.#levelTimer);
    this.#levelTimer = null;
  }

  #emit(type: string, data: unknown): void {
    // Copied now, so that later changes inside the mock do not reach events
    // already sent, and each handler gets its own copy.
    for (const handler of [...this.#handlers]) {
      const copy = structuredClone({ type, data });
      queueMicrotask(() => handler(copy));
    }
  }

  #gateway(t: string, d: unknown): void {
    this.#emit("gateway", { t, d });
  }

  #requireWorld(): World {
    if (!this.#world || !this.#me) throw unauthorized();
    return this.#world;
  }

  #guild(world: World, guildId: Snowflake): GuildSnapshot {
    const snapshot = world.guilds.find((g) => g.guild.id === guildId);
    if (!snapshot) throw notFound();
    return snapshot;
  }

  #channel(world: World, channelId: Snowflake): { snapshot: GuildSnapshot; channel: Channel } {
    for (const snapshot of world.guilds) {
      const channel = snapshot.channels.find((c) => c.id === channelId);
      if (channel) return { snapshot, channel };
    }
    throw notFound();
  }

  /** A guild text channel or a direct-message channel. */
  #messageList(world: World, channelId: Snowflake): Message[] {
    const list = world.messages.get(channelId);
    if (list) return list;
    if (world.dms.some((d) => d.id === channelId)) {
      const fresh: Message[] = [];
      world.messages.set(channelId, fresh);
      return fresh;
    }
    throw notFound();
  }

  #user(world: World, userId: Snowflake): User | undefined {
    return world.users.find((u) => u.id === userId);
  }

  #meId(): Snowflake {
    return (this.#me as Me).id;
  }

  // ------------------------------------------------------------- session

  #signIn(username: string, serverUrl: string): Me {
    this.#stopTimers();
    this.#resetRun();
    const now = this.#now();
    const world = buildWorld(this.#random, username, now);
    this.#world = world;
    this.#me = { ...world.me, serverUrl };
    writeJson(this.#storage, STORAGE_KEYS.session, { username, serverUrl });
    this.#connection = { state: "connecting", pingMs: null, region: DEMO_REGION };
    this.#emit("connection", this.#connection);
    this.#after(500, () => {
      this.#connection = { state: "connected", pingMs: 9, region: DEMO_REGION };
      this.#emit("snapshot", this.#snapshot(world));
      this.#emit("connection", this.#connection);
    });
    if (this.#simulate) this.#startSimulation(world);
    return this.#me;
  }

  #resetRun(): void {
    this.#voice = { state: "idle", guildId: null, channelId: null, selfMute: false, selfDeaf: false };
    this.#joinAttempt++;
    this.#watching = new Set();
    this.#sharing = null;
    this.#remoteSpeaking = new Set();
    this.#selfSpeaking = false;
    this.#micTest = false;
    this.#levelSubscription = false;
    this.#failed.clear();
    this.#failedTexts.clear();
    this.#failNext = false;
    this.#invites = [];
    this.#bots.clear();
    this.#nudges.clear();
    this.#joinedGuild = null;
    this.#demoGuildId = null;
    this.#status = "online";
    this.#presenceVersion = 1;
  }

  #presenceOf(world: World, userId: Snowflake): PresenceUpdate {
    const version = this.#presenceVersion;
    if (userId === this.#meId()) {
      const status = this.#status === "invisible" ? "offline" : this.#status;
      return { userId, status, version, platforms: status === "offline" ? [] : [...PEOPLE[PERSON.me]!.platforms] };
    }
    const presence = world.presence.get(userId);
    const status = presence?.status ?? "offline";
    return { userId, status, version, platforms: status === "offline" ? [] : [...(presence?.platforms ?? [])] };
  }

  #guildForPage(world: World, snapshot: GuildSnapshot): GuildSnapshot {
    const presences = world.users
      .filter((u) => u.id !== this.#meId())
      .map((u) => this.#presenceOf(world, u.id))
      .filter((p) => p.status !== "offline");
    if (this.#status !== "invisible") presences.push(this.#presenceOf(world, this.#meId()));
    return { ...snapshot, presences, presenceVersion: this.#presenceVersion };
  }

  #snapshot(world: World): ClientSnapshot {
    return {
      me: this.#me,
      guilds: world.guilds.map((g) => this.#guildForPage(world, g)),
      connection: this.#connection,
      voice: this.#voice,
      status: this.#status,
      dms: [],
      // Friends carry their presence; requests do not.
      relationships: world.relationships.map((r) =>
        r.kind === "friend" && !r.presence ? { ...r, presence: this.#presenceOf(world, r.user.id) } : r,
      ),
    };
  }

  sessionRestore() {
    return this.#reply(450, () => {
      const stored = readJson(this.#storage, STORAGE_KEYS.session) as { username?: unknown; serverUrl?: unknown } | undefined;
      if (!stored || typeof stored.username !== "string" || stored.username.trim() === "") return null;
      const serverUrl = typeof stored.serverUrl === "string" && stored.serverUrl !== "" ? stored.serverUrl : PLACEHOLDER_SERVER_URL;
      return this.#signIn(stored.username.trim(), serverUrl);
    });
  }

  register(serverUrl: string, username: string, email: string, password: string, inviteCode: string | null = null) {
    void inviteCode;
    return this.#reply(700, () => {
      const name = (username ?? "").trim();
      const address = (email ?? "").trim();
      const errors: { field: string; message: string }[] = [];
      if (!isValidUsername(name)) errors.push({ field: "username", message: "invalid" });
      else if (trLower(name) === TAKEN_USERNAME) errors.push({ field: "username", message: "already taken" });
      if (!isValidEmail(address)) errors.push({ field: "email", message: "not a valid email address" });
      else if (address.toLowerCase() === TAKEN_EMAIL) errors.push({ field: "email", message: "already taken" });
      if (codePoints(password ?? "") < 8) errors.push({ field: "password", message: "too short" });
      if (errors.length > 0) throw invalid(...errors);
      return this.#signIn(name, serverUrl || PLACEHOLDER_SERVER_URL);
    });
  }

  login(serverUrl: string, username: string, password: string) {
    return this.#reply(650, () => {
      const name = (username ?? "").trim();
      if (name === "" || codePoints(password ?? "") < 8) throw unauthorized();
      return this.#signIn(name, serverUrl || PLACEHOLDER_SERVER_URL);
    });
  }

  logout() {
    return this.#reply(200, () => {
      this.#stopTimers();
      this.#resetRun();
      this.#world = null;
      this.#me = null;
      try {
        this.#storage?.removeItem(STORAGE_KEYS.session);
      } catch {
        // Unavailable storage: nothing was kept either.
      }
      this.#connection = { state: "offline", pingMs: null };
      this.#emit("connection", this.#connection);
      return null;
    });
  }

  checkAvailability(serverUrl: string, username: string, email: string) {
    void serverUrl;
    return this.#reply(150, () => {
      const name = (username ?? "").trim();
      const address = (email ?? "").trim().toLowerCase();
      const taken = new Set(PEOPLE.filter((_, i) => i !== PERSON.me).map((p) => p.username));
      return {
        username: isValidUsername(name) ? !taken.has(trLower(name)) : null,
        email: isValidEmail(address) ? address !== TAKEN_EMAIL : null,
      };
    });
  }

  setStatus(status: string) {
    return this.#reply(80, () => {
      const world = this.#requireWorld();
      this.#status = status as StatusSetting;
      this.#presenceVersion++;
      this.#gateway("statusSettingUpdate", this.#status);
      this.#gateway("presenceUpdate", this.#presenceOf(world, this.#meId()));
      return null;
    });
  }

  async setAway(away: boolean) {
    void away;
    return null;
  }

  getSnapshot() {
    return this.#reply(250, () => this.#snapshot(this.#requireWorld()));
  }

  // ------------------------------------------------------------- messages

  listMessages(channelId: Snowflake, before: Snowflake | null = null, limit: number | null = null) {
    return this.#reply(before === null ? [120, 260] : [350, 650], () => {
      const list = this.#messageList(this.#requireWorld(), channelId);
      const wanted = typeof limit === "number" && Number.isFinite(limit) ? Math.floor(limit) : 50;
      const count = Math.min(100, Math.max(1, wanted));
      let end = list.length;
      if (before !== null) {
        const index = list.findIndex((m) => compareIds(m.id, before) >= 0);
        end = index < 0 ? list.length : index;
      }
      return list.slice(Math.max(0, end - count), end);
    });
  }

  sendMessage(channelId: Snowflake, content: string, attachmentIds: Snowflake[] = []) {
    return this.#reply(15, () => {
      const world = this.#requireWorld();
      this.#messageList(world, channelId);
      const text = content ?? "";
      const ids = attachmentIds ?? [];
      if ((text.trim() === "" && ids.length === 0) || codePoints(text) > MAX_CONTENT) {
        throw invalidField("content", "length");
      }
      const nonce = ulidText(this.#random, this.#now());
      const attachments = ids.flatMap((id) => {
        const found = this.#uploads.get(id);
        return found ? [found] : [];
      });
      const pending: PendingSend = { nonce, channelId, content: text, attachments };
      const forced = this.#failNext;
      this.#failNext = false;
      const slow = trLower(text).includes("yavaş");
      this.#after(slow ? 4000 : between(this.#random, 300, 800), () => this.#deliver(world, pending, forced, true));
      return { nonce };
    });
  }

  #deliver(world: World, pending: PendingSend, forcedFailure: boolean, mayFail: boolean): void {
    if (this.#world !== world) return;
    const failsOnText = trLower(pending.content).includes("hata") && !this.#failedTexts.has(pending.content);
    if (mayFail && (forcedFailure || failsOnText)) {
      if (failsOnText) this.#failedTexts.add(pending.content);
      this.#failed.set(pending.nonce, pending);
      this.#emit("messageFailed", { nonce: pending.nonce, error: internal() });
      return;
    }
    const list = world.messages.get(pending.channelId) ?? [];
    world.messages.set(pending.channelId, list);
    const sent: Message = {
      ...message(world.ids.message(this.#now()), pending.channelId, this.#meId(), pending.content, pending.nonce),
      attachments: pending.attachments,
    };
    list.push(sent);
    this.#emit("messageAck", { nonce: pending.nonce, message: sent });
    this.#gateway("messageCreate", sent);
    if (chance(this.#random, 0.45)) this.#replyTo(world, pending.channelId);
  }

  #replyTo(world: World, channelId: Snowflake): void {
    const author = pick(this.#random, world.refs.repliers);
    this.#after(between(this.#random, 900, 1600), () => {
      this.#gateway("typingStart", { channelId, userId: author });
      this.#after(between(this.#random, 1800, 3000), () => this.#post(world, channelId, author, pick(this.#random, REPLIES)));
    });
  }

  /** A message from someone else. */
  #post(world: World, channelId: Snowflake, authorId: Snowflake, content: string): void {
    if (this.#world !== world) return;
    const list = world.messages.get(channelId);
    if (!list) return;
    const posted = message(world.ids.message(this.#now()), channelId, authorId, content);
    list.push(posted);
    this.#gateway("messageCreate", posted);
  }

  #incoming(world: World, channelId: Snowflake, content: string): void {
    const snapshot = world.guilds.find((g) => g.channels.some((c) => c.id === channelId));
    const authors = (snapshot?.members ?? [])
      .map((m) => m.member.userId)
      .filter((id) => id !== this.#meId() && id !== world.refs.bot);
    if (authors.length > 0) this.#post(world, channelId, pick(this.#random, authors), content);
  }

  retryMessage(nonce: string) {
    return this.#reply(10, () => {
      const world = this.#requireWorld();
      const pending = this.#failed.get(nonce);
      if (!pending) throw notFound();
      this.#failed.delete(nonce);
      this.#after(between(this.#random, 300, 700), () => this.#deliver(world, pending, false, false));
      return null;
    });
  }

  discardMessage(nonce: string) {
    return this.#reply(10, () => {
      if (!this.#failed.delete(nonce)) throw notFound();
      return null;
    });
  }

  editMessage(channelId: Snowflake, messageId: Snowflake, content: string) {
    return this.#reply(120, () => {
      const list = this.#messageList(this.#requireWorld(), channelId);
      const found = list.find((m) => m.id === messageId);
      if (!found) throw notFound();
      if (found.authorId !== this.#meId()) throw forbidden();
      const text = content ?? "";
      if (text.trim() === "" || codePoints(text) > MAX_CONTENT) throw invalidField("content", "length");
      found.content = text;
      found.editedAt = this.#now();
      found.mentions = mentionedIds(text);
      this.#gateway("messageUpdate", found);
      return null;
    });
  }

  deleteMessage(channelId: Snowflake, messageId: Snowflake) {
    return this.#reply(120, () => {
      const list = this.#messageList(this.#requireWorld(), channelId);
      const index = list.findIndex((m) => m.id === messageId);
      if (index < 0) throw notFound();
      list.splice(index, 1);
      this.#gateway("messageDelete", { id: messageId, channelId });
      return null;
    });
  }

  async sendTyping(channelId: Snowflake) {
    this.#messageList(this.#requireWorld(), channelId);
    return null;
  }

  // ------------------------------------------------- attachments, downloads

  async uploadAttachment(channelId: Snowflake, file: FileLike, uploadId: string) {
    const world = this.#requireWorld();
    this.#messageList(world, channelId);
    const total = file.size;
    for (const share of [0.3, 0.7, 1]) {
      await this.#wait(200);
      this.#requireWorld();
      this.#emit("uploadProgress", { uploadId, sent: Math.round(total * share), total });
    }
    const attachment: Attachment = {
      id: ulidText(this.#random, this.#now()),
      filename: file.name ? file.name : "file",
      contentType: file.type ? file.type : null,
      sizeBytes: total,
      width: null,
      height: null,
      url: objectUrl(file),
    };
    this.#uploads.set(attachment.id, attachment);
    return structuredClone(attachment);
  }

  downloadAttachment(url: string, filename: string) {
    void url;
    return this.#reply(200, () => {
      this.#requireWorld();
      // Only the last part of the name: a name from chat never picks the folder.
      const path = `${DOWNLOADS_FOLDER}/${baseName(filename || "file")}`;
      this.#downloads.add(path);
      return path;
    });
  }

  #downloaded(path: string): void {
    if (!this.#downloads.has(path)) throw invalidField("path", "not a file Kestro downloaded");
  }

  openDownloaded(path: string) {
    return this.#reply(30, () => {
      this.#downloaded(path);
      if (isExecutableName(path)) throw invalidField("path", "programs are not opened from chat");
      console.info("[demo] dosya açılıyor:", path);
      return null;
    });
  }

  revealDownloaded(path: string) {
    return this.#reply(30, () => {
      this.#downloaded(path);
      console.info("[demo] klasörde gösteriliyor:", path);
      return null;
    });
  }

  async downloadsPresent(paths: string[]) {
    return (paths ?? []).map((p) => this.#downloads.has(p));
  }

  // ------------------------------------------------- guilds, channels, roles

  #guildTemplate(world: World, id: Snowflake, name: string, ownerId: Snowflake, plan: PlanId, people: User[], permissions: string): GuildSnapshot {
    const at = this.#now();
    const [textCat, general, voiceCat, room] = [0, 1, 2, 3].map(() => world.ids.made(3, at)) as [string, string, string, string];
    const channels: Channel[] = [
      { id: textCat, guildId: id, kind: "category", name: "Metin kanalları", parentId: null, position: 0, topic: null, voice: null, permissionOverwrites: [] },
      { id: general, guildId: id, kind: "text", name: "genel", parentId: textCat, position: 0, topic: null, voice: null, permissionOverwrites: [] },
      { id: voiceCat, guildId: id, kind: "category", name: "Ses kanalları", parentId: null, position: 1, topic: null, voice: null, permissionOverwrites: [] },
      {
        id: room, guildId: id, kind: "voice", name: "Genel sohbet", parentId: voiceCat, position: 0, topic: null,
        voice: { maxUsers: null, audioProfile: "voice", maxBitrateKbps: 96, forcePushToTalk: false }, permissionOverwrites: [],
      },
    ];
    world.messages.set(general, []);
    return {
      guild: { id, name, ownerId, plan, icon: null, banner: null },
      channels,
      roles: [{ id, guildId: id, name: "@everyone", color: 0, position: 0, permissions: MEMBER_SET, hoist: false, mentionable: false }],
      members: people.map((user) => ({ member: { userId: user.id, guildId: id, nick: null, roleIds: [], joinedAt: at }, user })),
      voiceStates: [],
      permissions,
      channelPermissions: channels.map((c) => ({ channelId: c.id, permissions })),
    };
  }

  createGuild(name: string) {
    return this.#reply(500, () => {
      const world = this.#requireWorld();
      const trimmed = (name ?? "").trim();
      if (trimmed === "" || codePoints(trimmed) > 100) throw invalidField("name", "length");
      const me = world.me;
      const owner = (BigInt(MEMBER_SET) | P.ADMINISTRATOR).toString();
      const snapshot = this.#guildTemplate(world, world.ids.made(3, this.#now()), trimmed, me.id, "free", [me], owner);
      world.guilds.push(snapshot);
      const shown = this.#guildForPage(world, snapshot);
      this.#emit("guild", shown);
      return shown;
    });
  }

  async updateGuild(guildId: Snowflake, request: object) {
    const snapshot = this.#guild(this.#requireWorld(), guildId);
    const name = (request as { name?: unknown }).name;
    if (typeof name === "string" && name.trim() !== "") snapshot.guild.name = name.trim();
    this.#gateway("guildUpdate", snapshot.guild);
    return structuredClone(snapshot.guild);
  }

  #requireChannelRights(snapshot: GuildSnapshot): void {
    if (!canInGuild(snapshot, P.MANAGE_CHANNELS)) throw forbidden();
  }

  createChannel(guildId: Snowflake, request: object) {
    return this.#reply(300, () => {
      const world = this.#requireWorld();
      const snapshot = this.#guild(world, guildId);
      this.#requireChannelRights(snapshot);
      const r = request as Partial<Channel>;
      const name = (r.name ?? "").trim();
      if (name === "" || codePoints(name) > 100) throw invalidField("name", "length");
      const kind = r.kind ?? "text";
      const channel: Channel = {
        id: world.ids.made(4, this.#now()),
        guildId,
        kind,
        name,
        parentId: r.parentId ?? null,
        position: typeof r.position === "number" ? r.position : Math.max(-1, ...snapshot.channels.map((c) => c.position)) + 1,
        topic: r.topic ?? null,
        voice:
          kind === "voice"
            ? (r.voice ?? { maxUsers: null, audioProfile: "voice", maxBitrateKbps: 96, forcePushToTalk: false })
            : null,
        permissionOverwrites: r.permissionOverwrites ?? [],
      };
      snapshot.channels.push(channel);
      snapshot.channelPermissions.push({ channelId: channel.id, permissions: snapshot.permissions });
      if (kind === "text" || kind === "announcement") world.messages.set(channel.id, []);
      this.#gateway("channelCreate", channel);
      return channel;
    });
  }

  updateChannel(channelId: Snowflake, request: object) {
    return this.#reply(250, () => {
      const world = this.#requireWorld();
      const { snapshot, channel } = this.#channel(world, channelId);
      this.#requireChannelRights(snapshot);
      const r = request as Partial<Channel>;
      if (r.permissionOverwrites !== undefined) this.#checkOverwrites(snapshot, channel, r.permissionOverwrites);
      if (typeof r.name === "string" && r.name.trim() !== "") channel.name = r.name.trim();
      if ("parentId" in r) channel.parentId = r.parentId ?? null;
      if ("topic" in r) channel.topic = r.topic ?? null;
      if (typeof r.position === "number") channel.position = r.position;
      if (r.voice !== undefined && channel.kind === "voice") channel.voice = r.voice;
      if (r.permissionOverwrites !== undefined) channel.permissionOverwrites = r.permissionOverwrites;
      this.#gateway("channelUpdate", channel);
      return channel;
    });
  }

  /** Changing overwrites needs MANAGE_ROLES, and below owner or administrator only bits one holds. */
  #checkOverwrites(snapshot: GuildSnapshot, channel: Channel, next: unknown[]): void {
    const held = parsePermissions(snapshot.permissions);
    if (!hasPermission(held, P.MANAGE_ROLES)) throw forbidden();
    const isOwner = snapshot.guild.ownerId === this.#meId();
    if (isOwner || (held & P.ADMINISTRATOR) !== 0n) return;
    type Overwrite = { target?: { type?: string; id?: string }; allow?: string; deny?: string };
    const key = (o: Overwrite) => `${o.target?.type}:${o.target?.id}`;
    const before = new Map(((channel.permissionOverwrites ?? []) as Overwrite[]).map((o) => [key(o), o]));
    const after = new Map((next as Overwrite[]).map((o) => [key(o), o]));
    for (const target of new Set([...before.keys(), ...after.keys()])) {
      const a = before.get(target);
      const b = after.get(target);
      const changed =
        (parsePermissions(a?.allow) ^ parsePermissions(b?.allow)) | (parsePermissions(a?.deny) ^ parsePermissions(b?.deny));
      if ((changed & ~held) !== 0n) throw forbidden();
    }
  }

  deleteChannel(channelId: Snowflake) {
    return this.#reply(250, () => {
      const world = this.#requireWorld();
      const { snapshot, channel } = this.#channel(world, channelId);
      this.#requireChannelRights(snapshot);
      if (this.#voice.channelId === channelId) this.#leave(world);
      for (const state of snapshot.voiceStates.filter((v) => v.channelId === channelId)) {
        this.#gateway("voiceStateUpdate", { ...state, channelId: null });
      }
      snapshot.voiceStates = snapshot.voiceStates.filter((v) => v.channelId !== channelId);
      snapshot.channels = snapshot.channels.filter((c) => c.id !== channelId);
      snapshot.channelPermissions = snapshot.channelPermissions.filter((c) => c.channelId !== channelId);
      world.messages.delete(channelId);
      this.#gateway("channelDelete", { id: channel.id, guildId: snapshot.guild.id });
      return null;
    });
  }

  #role(snapshot: GuildSnapshot, roleId: Snowflake): Role {
    const role = snapshot.roles.find((r) => r.id === roleId);
    if (!role) throw notFound();
    return role;
  }

  createRole(guildId: Snowflake, request: object) {
    return this.#reply(120, () => {
      const world = this.#requireWorld();
      const snapshot = this.#guild(world, guildId);
      const r = request as Partial<Role>;
      for (const other of snapshot.roles) {
        if (other.id === guildId) continue;
        other.position += 1;
        this.#gateway("guildRoleUpdate", other);
      }
      const role: Role = {
        id: world.ids.made(5, this.#now()),
        guildId,
        name: typeof r.name === "string" && r.name.trim() !== "" ? r.name.trim() : "yeni rol",
        color: (typeof r.color === "number" ? r.color : 0) & 0xffffff,
        position: 1,
        permissions: typeof r.permissions === "string" ? r.permissions : "0",
        hoist: r.hoist === true,
        mentionable: false,
      };
      snapshot.roles.push(role);
      this.#gateway("guildRoleCreate", role);
      return role;
    });
  }

  updateRole(guildId: Snowflake, roleId: Snowflake, request: object) {
    return this.#reply(80, () => {
      const snapshot = this.#guild(this.#requireWorld(), guildId);
      const role = this.#role(snapshot, roleId);
      const r = request as Partial<Role>;
      if (roleId === guildId && (r.name !== undefined || r.position !== undefined)) {
        throw invalidField("role", "the @everyone role keeps its name and position");
      }
      if (typeof r.name === "string" && r.name.trim() !== "") role.name = r.name.trim();
      if (typeof r.color === "number") role.color = r.color & 0xffffff;
      if (typeof r.position === "number") role.position = r.position;
      if (typeof r.permissions === "string") role.permissions = r.permissions;
      if (typeof r.hoist === "boolean") role.hoist = r.hoist;
      if (typeof r.mentionable === "boolean") role.mentionable = r.mentionable;
      this.#gateway("guildRoleUpdate", role);
      return role;
    });
  }

  deleteRole(guildId: Snowflake, roleId: Snowflake) {
    return this.#reply(80, () => {
      const snapshot = this.#guild(this.#requireWorld(), guildId);
      this.#role(snapshot, roleId);
      if (roleId === guildId) throw invalidField("role", "the @everyone role cannot be deleted");
      snapshot.roles = snapshot.roles.filter((r) => r.id !== roleId);
      for (const entry of snapshot.members) entry.member.roleIds = entry.member.roleIds.filter((id) => id !== roleId);
      this.#gateway("guildRoleDelete", { guildId, roleId });
      return null;
    });
  }

  async setImage(kind: ImageKind, file: FileLike | null = null, guildId: Snowflake | null = null) {
    await this.#wait(200);
    const world = this.#requireWorld();
    let hash: string | null = null;
    if (file && file.size > 0) {
      hash = randomText(this.#random, HASH_ALPHABET, 16);
      demoImages.set(hash, objectUrl(file));
    }
    if (kind === "avatar" || kind === "banner") {
      world.me[kind] = hash;
      this.#me = { ...world.me, serverUrl: (this.#me as Me).serverUrl };
      this.#gateway("userUpdate", world.me);
      return structuredClone(world.me);
    }
    const snapshot = this.#guild(world, guildId ?? "");
    if (kind === "icon") snapshot.guild.icon = hash;
    else snapshot.guild.banner = hash;
    this.#gateway("guildUpdate", snapshot.guild);
    return structuredClone(snapshot.guild);
  }

  // ------------------------------------------------- members, invites, bots

  #member(snapshot: GuildSnapshot, userId: Snowflake): GuildMember {
    const entry = snapshot.members.find((m) => m.member.userId === userId);
    if (!entry) throw notFound();
    return entry;
  }

  setMemberRole(guildId: Snowflake, userId: Snowflake, roleId: Snowflake, assigned: boolean) {
    return this.#reply(80, (): Member => {
      const snapshot = this.#guild(this.#requireWorld(), guildId);
      const { member } = this.#member(snapshot, userId);
      this.#role(snapshot, roleId);
      const others = member.roleIds.filter((id) => id !== roleId);
      member.roleIds = assigned ? [...others, roleId] : others;
      this.#gateway("guildMemberUpdate", member);
      return member;
    });
  }

  kickMember(guildId: Snowflake, userId: Snowflake) {
    return this.#reply(120, () => {
      const snapshot = this.#guild(this.#requireWorld(), guildId);
      if (userId === this.#meId()) throw invalidField("userId", "self");
      this.#member(snapshot, userId);
      snapshot.members = snapshot.members.filter((m) => m.member.userId !== userId);
      snapshot.voiceStates = snapshot.voiceStates.filter((v) => v.userId !== userId);
      this.#gateway("guildMemberRemove", { guildId, userId });
      return null;
    });
  }

  nudgeMember(guildId: Snowflake, userId: Snowflake) {
    return this.#reply(80, () => {
      const snapshot = this.#guild(this.#requireWorld(), guildId);
      if (snapshot.guild.ownerId !== this.#meId()) throw forbidden();
      if (userId === this.#meId()) throw invalidField("userId", "self");
      this.#member(snapshot, userId);
      const now = this.#now();
      const last = this.#nudges.get(userId);
      if (last !== undefined && now - last < NUDGE_INTERVAL_MS) {
        throw apiError(ServerErrorCode.RATE_LIMITED, "rate limited", { retryAfterMs: NUDGE_INTERVAL_MS - (now - last) });
      }
      this.#nudges.set(userId, now);
      return null;
    });
  }

  createInvite(guildId: Snowflake, options: object = {}) {
    return this.#reply(300, () => {
      const snapshot = this.#guild(this.#requireWorld(), guildId);
      if (!canInGuild(snapshot, P.CREATE_INVITE)) throw forbidden();
      const o = options as { maxUses?: number | null; maxAgeSecs?: number | null; channelId?: Snowflake | null };
      const now = this.#now();
      const invite: Invite = {
        code: randomText(this.#random, INVITE_ALPHABET, 8),
        guildId,
        channelId: o.channelId ?? null,
        inviterId: this.#meId(),
        maxUses: o.maxUses ? o.maxUses : null,
        uses: 0,
        expiresAt: typeof o.maxAgeSecs === "number" ? now + o.maxAgeSecs * 1000 : null,
        createdAt: now,
      };
      this.#invites.push(invite);
      return invite;
    });
  }

  listInvites(guildId: Snowflake) {
    return this.#reply(150, () => {
      this.#guild(this.#requireWorld(), guildId);
      return this.#invites.filter((i) => i.guildId === guildId);
    });
  }

  deleteInvite(code: string) {
    return this.#reply(120, () => {
      this.#requireWorld();
      const before = this.#invites.length;
      this.#invites = this.#invites.filter((i) => i.code !== code);
      if (this.#invites.length === before) throw notFound();
      return null;
    });
  }

  /** A made invite, or an error for codes that name nothing. */
  #inviteFor(code: string): Invite | null {
    const trimmed = (code ?? "").trim();
    const made = this.#invites.find((i) => i.code === trimmed);
    if (made) return made;
    if (codePoints(trimmed) < 4 || trLower(trimmed) === "yok") throw notFound();
    return null;
  }

  #demoGuild(world: World): Snowflake {
    this.#demoGuildId ??= world.ids.made(3, this.#now());
    return this.#demoGuildId;
  }

  previewInvite(code: string, serverUrl: string | null = null) {
    void serverUrl;
    return this.#reply(450, () => {
      const world = this.#requireWorld();
      const made = this.#inviteFor(code);
      const trimmed = (code ?? "").trim();
      if (made) {
        const snapshot = this.#guild(world, made.guildId);
        return { code: made.code, guildId: made.guildId, guildName: snapshot.guild.name, memberCount: snapshot.members.length, expiresAt: made.expiresAt };
      }
      return { code: trimmed, guildId: this.#demoGuild(world), guildName: JOINED_GUILD_NAME, memberCount: 42, expiresAt: this.#now() + 6 * 86_400_000 };
    });
  }

  joinInvite(code: string) {
    return this.#reply(600, () => {
      const world = this.#requireWorld();
      const made = this.#inviteFor(code);
      if (made) return this.#guildForPage(world, this.#guild(world, made.guildId));
      if (!this.#joinedGuild) {
        const people = [world.me, ...[PERSON.gizem, PERSON.onur, PERSON.irem, PERSON.baris].map((i) => world.users[i] as User)];
        this.#joinedGuild = this.#guildTemplate(world, this.#demoGuild(world), JOINED_GUILD_NAME, (world.users[PERSON.gizem] as User).id, "community", people, MEMBER_SET);
        world.guilds.push(this.#joinedGuild);
        this.#emit("guild", this.#guildForPage(world, this.#joinedGuild));
      }
      return this.#guildForPage(world, this.#joinedGuild);
    });
  }

  #botsOf(snapshot: GuildSnapshot) {
    const bots = this.#bots.get(snapshot.guild.id) ?? [];
    this.#bots.set(snapshot.guild.id, bots);
    return { bots, maxBots: MAX_BOTS[snapshot.guild.plan] ?? null };
  }

  #token(): string {
    return BOT_TOKEN_PREFIX + randomText(this.#random, TOKEN_ALPHABET, 43);
  }

  listBots(guildId: Snowflake) {
    return this.#reply(150, () => this.#botsOf(this.#guild(this.#requireWorld(), guildId)));
  }

  createBot(guildId: Snowflake, name: string) {
    return this.#reply(250, () => {
      const world = this.#requireWorld();
      const snapshot = this.#guild(world, guildId);
      const { bots, maxBots } = this.#botsOf(snapshot);
      if (maxBots !== null && bots.length + 1 > maxBots) {
        throw planLimit("plan limit exceeded", "max_bots", { limit: maxBots, requested: bots.length + 1 });
      }
      const now = this.#now();
      const shown = (name ?? "").trim();
      const user: User = {
        id: world.ids.made(6, now),
        username: (shown.toLowerCase().replace(/[^a-z0-9]/g, "") || "bot") + "_demo",
        displayName: shown || null,
        avatar: null,
        banner: null,
        bio: null,
        bot: true,
      };
      const bot: Bot = { user, guildId, creatorId: this.#meId(), createdAt: now };
      bots.push(bot);
      const entry: GuildMember = { member: { userId: user.id, guildId, nick: null, roleIds: [], joinedAt: now }, user };
      snapshot.members.push(entry);
      this.#gateway("guildMemberAdd", entry);
      return { bot, token: this.#token() };
    });
  }

  resetBotToken(guildId: Snowflake, botId: Snowflake) {
    return this.#reply(200, () => {
      const { bots } = this.#botsOf(this.#guild(this.#requireWorld(), guildId));
      const bot = bots.find((b) => b.user.id === botId);
      if (!bot) throw notFound();
      return { bot, token: this.#token() };
    });
  }

  deleteBot(guildId: Snowflake, botId: Snowflake) {
    return this.#reply(150, () => {
      const snapshot = this.#guild(this.#requireWorld(), guildId);
      const { bots } = this.#botsOf(snapshot);
      const index = bots.findIndex((b) => b.user.id === botId);
      if (index < 0) throw notFound();
      bots.splice(index, 1);
      snapshot.members = snapshot.members.filter((m) => m.member.userId !== botId);
      this.#gateway("guildMemberRemove", { guildId, userId: botId });
      return null;
    });
  }

  // ------------------------------------------- profile, direct messages, friends

  async updateMe(request: object) {
    const world = this.#requireWorld();
    const r = request as { displayName?: string | null; bio?: string | null; clearAvatar?: boolean; clearBanner?: boolean };
    if ("displayName" in r) world.me.displayName = r.displayName ?? null;
    if ("bio" in r) world.me.bio = r.bio ?? null;
    if (r.clearAvatar) world.me.avatar = null;
    if (r.clearBanner) world.me.banner = null;
    this.#me = { ...world.me, serverUrl: (this.#me as Me).serverUrl };
    this.#gateway("userUpdate", world.me);
    return structuredClone(world.me);
  }

  openDm(recipientIds: Snowflake[], name: string | null = null) {
    return this.#reply(120, () => {
      const world = this.#requireWorld();
      const members = new Map(world.guilds.flatMap((g) => g.members.map((m) => [m.member.userId, m.user] as const)));
      const wanted = [...new Set(recipientIds ?? [])].filter((id) => id !== this.#meId());
      const recipients = wanted.map((id) => {
        const user = members.get(id);
        if (!user) throw notFound();
        return user;
      });
      if (recipients.length === 0) throw invalidField("recipientIds", "length");
      const meId = this.#meId();
      if (recipients.length === 1) {
        const other = (recipients[0] as User).id;
        const existing = world.dms.find(
          (d) => d.recipients.length === 2 && d.recipients.some((u) => u.id === other) && d.recipients.some((u) => u.id === meId),
        );
        if (existing) return existing;
      }
      const group = recipients.length > 1;
      const dm: DmChannel = {
        id: ulidText(this.#random, this.#now()),
        recipients: [world.me, ...recipients],
        ownerId: group ? meId : null,
        name: group ? (name ?? null) : null,
        lastMessageId: null,
      };
      world.dms.unshift(dm);
      world.messages.set(dm.id, []);
      this.#gateway("dmCreate", dm);
      return dm;
    });
  }

  async leaveDm(channelId: Snowflake) {
    const world = this.#requireWorld();
    const index = world.dms.findIndex((d) => d.id === channelId);
    if (index < 0) throw notFound();
    world.dms.splice(index, 1);
    world.messages.delete(channelId);
    this.#gateway("dmDelete", { id: channelId });
    return null;
  }

  #befriend(world: World, user: User): Relationship {
    const existing = world.relationships.find((r) => r.user.id === user.id);
    if (existing && existing.kind !== "incoming") return existing;
    const now = this.#now();
    if (existing) {
      existing.kind = "friend";
      existing.since = now;
      existing.presence = { ...this.#presenceOf(world, user.id), status: "online" };
      this.#gateway("relationshipAdd", existing);
      return existing;
    }
    const request: Relationship = { user, kind: "outgoing", since: now };
    world.relationships.push(request);
    this.#gateway("relationshipAdd", request);
    this.#after(2500, () => {
      if (request.kind !== "outgoing" || !world.relationships.includes(request)) return;
      request.kind = "friend";
      request.since = this.#now();
      request.presence = { ...this.#presenceOf(world, user.id), status: "idle" };
      this.#gateway("relationshipAdd", request);
    });
    return request;
  }

  addFriend(username: string) {
    return this.#reply(200, () => {
      const world = this.#requireWorld();
      const wanted = trLower((username ?? "").trim());
      if (wanted === trLower(world.me.username)) throw apiError(ServerErrorCode.VALIDATION, "cannot befriend yourself");
      const user = world.users.find((u) => !u.bot && u.id !== world.me.id && trLower(u.username) === wanted);
      if (!user) throw notFound();
      return this.#befriend(world, user);
    });
  }

  acceptFriend(userId: Snowflake) {
    return this.#reply(150, () => {
      const world = this.#requireWorld();
      const user = this.#user(world, userId);
      if (!user || user.id === world.me.id) throw notFound();
      return this.#befriend(world, user);
    });
  }

  removeFriend(userId: Snowflake) {
    return this.#reply(150, () => {
      const world = this.#requireWorld();
      world.relationships = world.relationships.filter((r) => r.user.id !== userId);
      this.#gateway("relationshipRemove", { userId });
      return null;
    });
  }

  // ------------------------------------------------------- administration

  #operator(): World {
    const world = this.#requireWorld();
    if (trLower(world.me.username) !== OPERATOR_USERNAME) throw forbidden("forbidden");
    return world;
  }

  #adminGuild(world: World, snapshot: GuildSnapshot) {
    const owner = this.#user(world, snapshot.guild.ownerId);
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
    return this.#reply([150, 200], () => {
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
    return this.#reply([150, 200], () => {
      const world = this.#operator();
      const now = this.#now();
      return world.users.map((user, i) => {
        const status = this.#presenceOf(world, user.id).status;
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
    return this.#reply([150, 200], () => {
      const world = this.#operator();
      return world.guilds.map((g) => this.#adminGuild(world, g));
    });
  }

  adminSetPlan(guildId: Snowflake, plan: string) {
    return this.#reply([150, 200], () => {
      const world = this.#operator();
      const snapshot = this.#guild(world, guildId);
      if (!isPlanId(plan)) throw invalidField("plan", "unknown plan");
      snapshot.guild.plan = plan;
      this.#gateway("guildUpdate", snapshot.guild);
      return this.#adminGuild(world, snapshot);
    });
  }

  // ------------------------------------------------------------------ voice

  #voiceChannel(world: World, channelId: Snowflake | null): { snapshot: GuildSnapshot; channel: Channel } | null {
    if (channelId === null) return null;
    for (const snapshot of world.guilds) {
      const channel = snapshot.channels.find((c) => c.id === channelId);
      if (channel) return { snapshot, channel };
    }
    return null;
  }

  #ownState(snapshot: GuildSnapshot): VoiceState | undefined {
    return snapshot.voiceStates.find((v) => v.userId === this.#meId());
  }

  /** Publishes the own voice state from the current flags. */
  #pushOwnState(world: World, extra: Partial<VoiceState> = {}): void {
    const found = this.#voiceChannel(world, this.#voice.channelId);
    if (!found || this.#voice.state !== "connected") return;
    const { snapshot, channel } = found;
    const state = voiceState(snapshot.guild.id, this.#meId(), channel.id, {
      selfMute: this.#voice.selfMute || this.#voice.selfDeaf,
      selfDeaf: this.#voice.selfDeaf,
      streaming: this.#sharing !== null,
      watching: [...this.#watching],
      ...extra,
    });
    snapshot.voiceStates = [...snapshot.voiceStates.filter((v) => v.userId !== state.userId), state];
    this.#gateway("voiceStateUpdate", state);
  }

  #setVoice(next: Partial<VoiceStatus>): void {
    this.#voice = { ...this.#voice, ...next };
    this.#emit("voice", this.#voice);
  }

  #endShare(world: World): void {
    if (!this.#sharing) return;
    this.#sharing = null;
    this.#emit("shareState", { sharing: false, width: 0, height: 0 });
    this.#emit("stream", { userId: this.#meId(), live: false });
    this.#pushOwnState(world);
  }

  #stopWatchingAll(): void {
    for (const userId of this.#watching) this.#emit("watching", { userId, watching: false });
    this.#watching = new Set();
  }

  /** Leaves the current room, if any, with the events the page expects. */
  #leave(world: World): void {
    this.#joinAttempt++;
    if (this.#voice.state === "idle") return;
    this.#endShare(world);
    this.#stopWatchingAll();
    const found = this.#voiceChannel(world, this.#voice.channelId);
    if (found) {
      const own = this.#ownState(found.snapshot);
      found.snapshot.voiceStates = found.snapshot.voiceStates.filter((v) => v.userId !== this.#meId());
      if (own) this.#gateway("voiceStateUpdate", { ...own, channelId: null });
    }
    if (this.#selfSpeaking) this.#emit("speaking", { userId: this.#meId(), speaking: false });
    this.#selfSpeaking = false;
    this.#setVoice({ state: "idle", guildId: null, channelId: null });
    this.#syncLevels();
  }

  #connect(world: World, snapshot: GuildSnapshot, channel: Channel, movedBy: Snowflake | null): void {
    this.#leave(world);
    const attempt = ++this.#joinAttempt;
    this.#setVoice({ state: "connecting", guildId: snapshot.guild.id, channelId: channel.id });
    this.#after(between(this.#random, 450, 800), () => {
      if (attempt !== this.#joinAttempt || this.#world !== world) return;
      this.#setVoice({ state: "connected" });
      this.#pushOwnState(world, { movedBy });
      this.#syncLevels();
    });
  }

  async joinVoice(channelId: Snowflake) {
    await this.#wait(40);
    const world = this.#requireWorld();
    const { snapshot, channel } = this.#channel(world, channelId);
    if (channel.kind !== "voice") throw invalidField("channelId", "not a voice channel");
    if (!canInChannel(snapshot, channelId, P.CONNECT)) throw forbidden();
    const max = channel.voice?.maxUsers;
    const others = snapshot.voiceStates.filter((v) => v.channelId === channelId && v.userId !== this.#meId()).length;
    if (max && others >= max) throw planLimit("channel full", "maxUsers", { limit: max });
    this.#connect(world, snapshot, channel, null);
    return null;
  }

  leaveVoice() {
    return this.#reply(60, () => {
      const world = this.#world;
      if (world) this.#leave(world);
      return null;
    });
  }

  #inVoice(snapshot: GuildSnapshot, userId: Snowflake): VoiceState {
    const state = snapshot.voiceStates.find((v) => v.userId === userId && v.channelId !== null);
    if (!state) throw invalidField("userId", "not in voice");
    return state;
  }

  moveVoiceMember(guildId: Snowflake, userId: Snowflake, channelId: Snowflake) {
    return this.#reply(80, () => {
      const world = this.#requireWorld();
      const snapshot = this.#guild(world, guildId);
      const state = this.#inVoice(snapshot, userId);
      if (!canMoveTo(snapshot, this.#meId(), userId, channelId)) throw forbidden();
      const channel = snapshot.channels.find((c) => c.id === channelId) as Channel;
      const by = this.#meId();
      if (userId === by) {
        this.#gateway("voiceStateUpdate", { ...state, channelId, movedBy: by });
        this.#connect(world, snapshot, channel, by);
        return null;
      }
      this.#after(between(this.#random, 300, 600), () => {
        if (this.#world !== world || !snapshot.voiceStates.includes(state)) return;
        state.channelId = channelId;
        state.movedBy = by;
        this.#gateway("voiceStateUpdate", state);
      });
      return null;
    });
  }

  disconnectVoiceMember(guildId: Snowflake, userId: Snowflake) {
    return this.#reply(80, () => {
      const world = this.#requireWorld();
      const snapshot = this.#guild(world, guildId);
      const state = this.#inVoice(snapshot, userId);
      if (!canDisconnect(snapshot, this.#meId(), userId)) throw forbidden();
      if (state.streaming) this.#endRemoteStream(userId, state);
      this.#remoteSpeaking.delete(userId);
      snapshot.voiceStates = snapshot.voiceStates.filter((v) => v !== state);
      this.#gateway("voiceStateUpdate", { ...state, channelId: null, streaming: false, movedBy: this.#meId() });
      return null;
    });
  }

  #endRemoteStream(userId: Snowflake, state: VoiceState): void {
    state.streaming = false;
    this.#emit("stream", { userId, live: false });
    if (this.#watching.delete(userId)) this.#emit("watching", { userId, watching: false });
  }

  #setSelf(flags: { muted?: boolean; deafened?: boolean }): void {
    const world = this.#requireWorld();
    this.#setVoice({
      ...(flags.muted !== undefined ? { selfMute: flags.muted } : {}),
      ...(flags.deafened !== undefined ? { selfDeaf: flags.deafened } : {}),
    });
    this.#pushOwnState(world);
  }

  setSelfMute(muted: boolean) {
    return this.#reply(10, () => {
      // Unmuting also undeafens.
      this.#setSelf(muted ? { muted } : { muted, deafened: false });
      return null;
    });
  }

  setSelfDeaf(deafened: boolean) {
    return this.#reply(10, () => {
      this.#setSelf({ deafened });
      return null;
    });
  }

  #volumes(): Record<Snowflake, UserVolumes> {
    const stored = readJson(this.#storage, STORAGE_KEYS.volumes);
    return stored && typeof stored === "object" && !Array.isArray(stored) ? (stored as Record<Snowflake, UserVolumes>) : {};
  }

  #setVolume(userId: Snowflake, which: keyof UserVolumes, volume: number): null {
    const all = this.#volumes();
    const entry = all[userId] ?? { voice: 1, stream: 1 };
    entry[which] = clampVolume(volume);
    all[userId] = entry;
    writeJson(this.#storage, STORAGE_KEYS.volumes, all);
    return null;
  }

  async setUserVolume(userId: Snowflake, volume: number) {
    return this.#setVolume(userId, "voice", volume);
  }

  async setStreamVolume(userId: Snowflake, volume: number) {
    return this.#setVolume(userId, "stream", volume);
  }

  getUserVolumes() {
    return this.#reply(20, () => this.#volumes());
  }

  async setPushToTalk(pressed: boolean) {
    if (this.#pttPressed && !pressed) this.#pttReleasedAt = this.#now();
    this.#pttPressed = pressed;
    return null;
  }

  getPttBinding() {
    return this.#reply(10, () => {
      const stored = readJson(this.#storage, STORAGE_KEYS.ptt) as { binding?: unknown } | undefined;
      return (stored?.binding ?? null) as { code: string; label: string } | null;
    });
  }

  setPttBinding(binding: object | null) {
    return this.#reply(10, () => {
      // A binding without a key code is no binding.
      const code = (binding as { code?: unknown } | null)?.code;
      writeJson(this.#storage, STORAGE_KEYS.ptt, { binding: typeof code === "string" && code.trim() !== "" ? binding : null });
      return null;
    });
  }

  // ------------------------------------------------------------------ audio

  listAudioDevices() {
    return this.#reply(120, () => ({
      inputs: INPUT_DEVICES.map((d, i) => ({ id: d.id, name: d.name, isDefault: i === 0 })),
      outputs: OUTPUT_DEVICES.map((d, i) => ({ id: d.id, name: d.name, isDefault: i === 0 })),
    }));
  }

  #audioSettings(): AudioSettings {
    const stored = readJson(this.#storage, STORAGE_KEYS.audio);
    if (!stored || typeof stored !== "object" || Array.isArray(stored)) return structuredClone(DEFAULT_AUDIO_SETTINGS);
    return { ...structuredClone(DEFAULT_AUDIO_SETTINGS), ...(stored as Partial<AudioSettings>) };
  }

  getAudioSettings() {
    return this.#reply(60, () => this.#audioSettings());
  }

  setAudioSettings(settings: object) {
    return this.#reply(20, () => {
      const next = { ...structuredClone(DEFAULT_AUDIO_SETTINGS), ...(settings as Partial<AudioSettings>) };
      writeJson(this.#storage, STORAGE_KEYS.audio, next);
      const device = INPUT_DEVICES.find((d) => d.id === next.inputDevice);
      if (device && !device.connected) {
        this.#after(350, () => this.#emit("deviceError", { input: true, message: "device not available" }));
      }
      return null;
    });
  }

  async setMicTest(enabled: boolean) {
    this.#micTest = enabled;
    this.#syncLevels();
    return null;
  }

  async playSound(sound: string) {
    void sound;
    return null;
  }

  async subscribeAudioLevels(enabled: boolean) {
    this.#levelSubscription = enabled;
    this.#syncLevels();
    return null;
  }

  /** Runs the level ticks exactly while something listens to them. */
  #syncLevels(): void {
    const wanted = this.#micTest || this.#levelSubscription || this.#voice.state === "connected";
    if (wanted && this.#levelTimer === null) {
      this.#levelTimer = setInterval(() => this.#levelTick(), 50);
    } else if (!wanted && this.#levelTimer !== null) {
      clearInterval(this.#levelTimer);
      this.#levelTimer = null;
    }
  }

  #levelTick(): void {
    const levels = this.#levels.tick(this.#now(), {
      settings: this.#audioSettings(),
      muted: this.#voice.selfMute,
      deafened: this.#voice.selfDeaf,
      pttPressed: this.#pttPressed,
      pttReleasedAt: this.#pttReleasedAt,
    });
    this.#emit("audioLevels", levels);
    if (this.#voice.state === "connected" && this.#me && levels.speaking !== this.#selfSpeaking) {
      this.#selfSpeaking = levels.speaking;
      this.#emit("speaking", { userId: this.#me.id, speaking: levels.speaking });
    }
  }

  // --------------------------------------------------- screen share, streams

  listShareSources() {
    return this.#reply(220, () => SHARE_SOURCES.map((s) => ({ ...s })));
  }

  sharePreview(kind: string, sourceId: string) {
    void kind;
    void sourceId;
    return this.#reply(150, () => null as string | null);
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
    return this.#reply(500, () => {
      const world = this.#requireWorld();
      const found = this.#voiceChannel(world, this.#voice.channelId);
      if (this.#voice.state !== "connected" || !found) throw invalidField("voice", "not in voice");
      if (!SHARE_SOURCES.some((s) => s.id === sourceId && s.kind === kind)) throw notFound();
      const plan = found.snapshot.guild.plan;
      if (!planAllows(plan, resolution ?? "auto", fps)) throw planLimit("plan limit reached", "maxStream");
      const heights: Record<string, number> = { "720p": 720, "1080p": 1080, "1440p": 1440, "2160p": 2160, source: 1440 };
      const height = heights[resolution ?? ""] ?? (plan === "free" ? 720 : 1080);
      const width = Math.round((height * 16) / 9);
      const wantsAudio = audio !== null && audio !== undefined && audio !== "none";
      this.#sharing = { width, height };
      this.#emit("shareState", { sharing: true, width, height });
      this.#emit("stream", { userId: this.#meId(), live: true });
      this.#pushOwnState(world);
      return { width, height, audio: wantsAudio && sourceId !== SILENT_SOURCE_ID };
    });
  }

  stopScreenShare() {
    return this.#reply(120, () => {
      this.#endShare(this.#requireWorld());
      return null;
    });
  }

  watchStream(userId: Snowflake, popout = true) {
    void popout;
    return this.#reply(300, () => {
      const world = this.#requireWorld();
      const live = world.guilds.some((g) => g.voiceStates.some((v) => v.userId === userId && v.streaming && v.channelId !== null));
      if (!live) throw notFound("stream not found");
      if (!this.#watching.has(userId)) {
        this.#watching.add(userId);
        this.#emit("watching", { userId, watching: true });
        this.#pushOwnState(world);
      }
      return null;
    });
  }

  stopWatching(userId: Snowflake) {
    return this.#reply(60, () => {
      if (this.#watching.delete(userId)) {
        this.#emit("watching", { userId, watching: false });
        if (this.#world) this.#pushOwnState(this.#world);
      }
      return null;
    });
  }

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

  // ------------------------------------------------------- window and system

  async setCloseToTray(enabled: boolean) {
    void enabled;
    return null;
  }

  async setFullscreen(enabled: boolean) {
    void enabled;
    return null;
  }

  /** Opens web links only, as the shell does: other schemes could run things. */
  async openLink(url: string) {
    let parsed: URL;
    try {
      parsed = new URL((url ?? "").trim());
    } catch {
      throw invalidField("url", "not a link");
    }
    if (parsed.protocol !== "https:" && parsed.protocol !== "http:") throw invalidField("url", "only web links open");
    if (typeof window !== "undefined" && typeof window.open === "function") window.open(parsed.href, "_blank", "noopener");
    return null;
  }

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

  // ---------------------------------------------------------------- updates

  async getUpdateStatus() {
    return { ...UPDATE_IDLE };
  }

  checkForUpdates() {
    return this.#reply(400, () => {
      for (const handler of [...this.#updateHandlers]) {
        const status = { ...UPDATE_IDLE, state: "upToDate" };
        queueMicrotask(() => handler(status));
      }
      return null;
    });
  }

  async installUpdate() {
    return null;
  }

  async deferUpdate() {
    return null;
  }

  // ----------------------------------------------------------------- events

  #subscribe(set: Set<Handler>, handler: Handler): Promise<Unsubscribe> {
    set.add(handler);
    return Promise.resolve(() => {
      set.delete(handler);
    });
  }

  onEvent(handler: (event: unknown) => void) {
    return this.#subscribe(this.#handlers, handler);
  }

  onUpdateStatus(handler: (status: unknown) => void) {
    return this.#subscribe(this.#updateHandlers, handler);
  }

  onInlineFailed(handler: (payload: unknown) => void) {
    return this.#subscribe(this.#inlineHandlers, handler);
  }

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

  // ------------------------------------------------------------- simulation

  #startSimulation(world: World): void {
    const { refs } = world;
    this.#after(800, () => {
      this.#remoteSpeaking.add(refs.bot);
      this.#emit("speaking", { userId: refs.bot, speaking: true });
    });
    this.#every(320, () => this.#voiceActivity(world));
    this.#after(60, () => this.#emit("stream", { userId: refs.streamer, live: true }));
    this.#after(45_000, () => this.#setRemoteStreaming(world, refs.laterStreamer, true));
    this.#after(165_000, () => this.#setRemoteStreaming(world, refs.laterStreamer, false));
    this.#every(1000, () => {
      if (this.#voice.state !== "connected") return;
      const room = this.#voice.channelId;
      const speakingRemotes = world.guilds
        .flatMap((g) => g.voiceStates)
        .filter((v) => v.channelId === room && v.userId !== this.#meId() && this.#remoteSpeaking.has(v.userId)).length;
      this.#emit(
        "voiceStats",
        this.#stats.sample(this.#now(), {
          speakingRemotes,
          watchedStreams: this.#watching.size,
          selfSpeaking: this.#selfSpeaking,
          sharing: this.#sharing !== null,
        }),
      );
    });
    this.#every(5000, () => {
      if (this.#connection.state !== "connected") return;
      this.#connection = { ...this.#connection, pingMs: intBetween(this.#random, 8, 12) };
      this.#emit("connection", this.#connection);
    });
    const me = `<@${world.me.id}>`;
    this.#after(3500, () => this.#post(world, refs.announcements1, refs.repliers[0] as string, `${me} hoş geldin! Bu akşam 21:00'de sesli toplantımız var.`));
    this.#after(5200, () => this.#post(world, refs.announcements1, refs.repliers[1] as string, "Yeni sürüm yayında: ekran paylaşımı artık çok daha akıcı."));
    this.#after(9000, () => this.#incoming(world, refs.general2, pick(this.#random, CHAT_LINES)));
    this.#scheduleIncoming(world);
  }

  #scheduleIncoming(world: World): void {
    const delay = between(this.#random, 22_000, 40_000);
    const lead = between(this.#random, 2200, 4200);
    const roll = this.#random.next();
    const channelId = roll < 0.7 ? world.refs.general1 : roll < 0.85 ? world.refs.game1 : world.refs.general2;
    const snapshot = world.guilds.find((g) => g.channels.some((c) => c.id === channelId));
    const authors = (snapshot?.members ?? []).map((m) => m.member.userId).filter((id) => id !== world.me.id && id !== world.refs.bot);
    const author = pick(this.#random, authors);
    this.#after(delay - lead, () => this.#gateway("typingStart", { channelId, userId: author }));
    this.#after(delay, () => {
      this.#post(world, channelId, author, pick(this.#random, INCOMING_LINES));
      this.#scheduleIncoming(world);
    });
  }

  #voiceActivity(world: World): void {
    for (const snapshot of world.guilds) {
      for (const state of snapshot.voiceStates) {
        const userId = state.userId;
        if (state.channelId === null || userId === world.me.id || userId === world.refs.bot) continue;
        const speaking = this.#remoteSpeaking.has(userId);
        let next = speaking;
        if (state.selfMute || state.selfDeaf || state.serverMute) next = false;
        else if (speaking) next = !chance(this.#random, 0.28);
        else next = chance(this.#random, 0.35 * (world.talkativeness.get(userId) ?? 0.1));
        if (next === speaking) continue;
        if (next) this.#remoteSpeaking.add(userId);
        else this.#remoteSpeaking.delete(userId);
        this.#emit("speaking", { userId, speaking: next });
      }
    }
  }

  #setRemoteStreaming(world: World, userId: Snowflake, live: boolean): void {
    const state = world.guilds.flatMap((g) => g.voiceStates).find((v) => v.userId === userId && v.channelId !== null);
    if (!state) return;
    if (live) {
      state.streaming = true;
      this.#gateway("voiceStateUpdate", state);
      this.#emit("stream", { userId, live: true });
    } else {
      this.#endRemoteStream(userId, state);
      this.#gateway("voiceStateUpdate", state);
    }
  }

  #dropConnection(): void {
    const world = this.#world;
    if (!world) return;
    this.#connection = { state: "reconnecting", pingMs: null, region: DEMO_REGION };
    this.#emit("connection", this.#connection);
    const inVoice = this.#voice.state === "connected";
    if (inVoice) this.#setVoice({ state: "reconnecting" });
    this.#after(3000, () => {
      if (this.#world !== world) return;
      this.#connection = { state: "connected", pingMs: 10, region: DEMO_REGION };
      this.#emit("connection", this.#connection);
      if (inVoice && this.#voice.state === "reconnecting") this.#setVoice({ state: "connected" });
    });
  }
}


