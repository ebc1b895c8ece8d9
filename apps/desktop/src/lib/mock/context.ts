// What every area of the demo backend shares: the world of the current
// sign-in, the random source, the timers of the run, event delivery and the
// lookups most operations start with.
import type { Unsubscribe } from "../backend";
import type { StorageLike } from "../storage";
import type {
  Channel,
  ConnectionStatus,
  GuildSnapshot,
  Me,
  Message,
  PresenceUpdate,
  Snowflake,
  StatusSetting,
  User,
  VoiceStatus,
} from "../types";
import { PEOPLE, PERSON } from "./content";
import { notFound, unauthorized } from "./failures";
import { between, type Random } from "./random";
import type { World } from "./world";

export const STORAGE_KEYS = {
  session: "kestro.mock.session",
  volumes: "kestro.mock.volumes",
  audio: "kestro.mock.audio",
  ptt: "kestro.mock.ptt",
} as const;

export type Handler = (payload: unknown) => void;

export const codePoints = (text: string) => [...text].length;

export function objectUrl(file: Blob): string {
  try {
    return typeof URL.createObjectURL === "function" ? URL.createObjectURL(file) : "";
  } catch {
    return "";
  }
}

export function subscribe(set: Set<Handler>, handler: Handler): Promise<Unsubscribe> {
  set.add(handler);
  return Promise.resolve(() => {
    set.delete(handler);
  });
}

const idleVoice = (): VoiceStatus => ({ state: "idle", guildId: null, channelId: null, selfMute: false, selfDeaf: false });

export class MockContext {
  readonly random: Random;
  /** Off when seeded: tests get no simulation, only what their own calls start. */
  readonly simulate: boolean;
  readonly storage: StorageLike | null;
  readonly #handlers = new Set<Handler>();
  readonly #timers = new Set<ReturnType<typeof setTimeout>>();
  readonly #intervals = new Set<ReturnType<typeof setInterval>>();
  readonly #runResets: (() => void)[] = [];

  world: World | null = null;
  me: Me | null = null;
  connection: ConnectionStatus = { state: "offline", pingMs: null };
  status: StatusSetting = "online";
  presenceVersion = 1;
  voice: VoiceStatus = idleVoice();
  /** What the core would say of the sound server now (its snapshot's field): lost while it is
   *  away and the audio engine runs. */
  soundServerLost = false;

  constructor(random: Random, simulate: boolean, storage: StorageLike | null) {
    this.random = random;
    this.simulate = simulate;
    this.storage = storage;
  }

  // ------------------------------------------------------------- timing

  now(): number {
    return Date.now();
  }

  wait(ms: number): Promise<void> {
    return ms <= 0 ? Promise.resolve() : new Promise((resolve) => setTimeout(resolve, ms));
  }

  /** Waits the operation's delay, then runs it; the reply is a copy the page may change freely. */
  async reply<T>(delay: number | [number, number], body: () => T | Promise<T>): Promise<T> {
    await this.wait(typeof delay === "number" ? delay : between(this.random, delay[0], delay[1]));
    const result = await body();
    return result === undefined || result === null ? result : structuredClone(result);
  }

  after(ms: number, action: () => void): void {
    const timer = setTimeout(() => {
      this.#timers.delete(timer);
      action();
    }, ms);
    this.#timers.add(timer);
  }

  every(ms: number, action: () => void): void {
    this.#intervals.add(setInterval(action, ms));
  }

  /** Adds what an area forgets when a run ends (sign-in and sign-out). */
  onRunEnd(reset: () => void): void {
    this.#runResets.push(reset);
  }

  /** Stops the run's timers and forgets its state; the world itself stays to the caller. */
  endRun(): void {
    for (const timer of this.#timers) clearTimeout(timer);
    for (const interval of this.#intervals) clearInterval(interval);
    this.#timers.clear();
    this.#intervals.clear();
    this.voice = idleVoice();
    this.soundServerLost = false;
    this.status = "online";
    this.presenceVersion = 1;
    for (const reset of this.#runResets) reset();
  }

  // ------------------------------------------------------------- events

  onEvent(handler: Handler): Promise<Unsubscribe> {
    return subscribe(this.#handlers, handler);
  }

  emit(type: string, data: unknown): void {
    this.prepare(type, data)();
  }

  /** An event copied for each handler now, so that later changes inside the mock do not reach
   *  it, and sent when the returned function is called. */
  prepare(type: string, data: unknown): () => void {
    const copies = [...this.#handlers].map((handler) => ({ handler, copy: structuredClone({ type, data }) }));
    return () => {
      for (const { handler, copy } of copies) queueMicrotask(() => handler(copy));
    };
  }

  /** Events of one type as the shell's event route carries them, each as its JSON text, and a
   *  delivery of those in [from, to) as one poll's answer: parsed at once and handed to every
   *  handler in order, in the caller's task, as the shell bridge does (benchmarks). */
  prepareStream(type: string, list: readonly unknown[]): { sizes: number[]; deliver(from: number, to: number): void } {
    const texts = list.map((data) => JSON.stringify({ type, data }));
    return {
      sizes: texts.map((text) => text.length),
      deliver: (from, to) => {
        const batch = JSON.parse("[" + texts.slice(from, to).join(",") + "]") as unknown[];
        for (const event of batch) for (const handler of [...this.#handlers]) handler(event);
      },
    };
  }

  gateway(t: string, d: unknown): void {
    this.emit("gateway", { t, d });
  }

  setVoice(next: Partial<VoiceStatus>): void {
    this.voice = { ...this.voice, ...next };
    this.emit("voice", this.voice);
  }

  // ------------------------------------------------------------- lookups

  requireWorld(): World {
    if (!this.world || !this.me) throw unauthorized();
    return this.world;
  }

  meId(): Snowflake {
    return (this.me as Me).id;
  }

  guild(world: World, guildId: Snowflake): GuildSnapshot {
    const snapshot = world.guilds.find((g) => g.guild.id === guildId);
    if (!snapshot) throw notFound();
    return snapshot;
  }

  channel(world: World, channelId: Snowflake): { snapshot: GuildSnapshot; channel: Channel } {
    for (const snapshot of world.guilds) {
      const channel = snapshot.channels.find((c) => c.id === channelId);
      if (channel) return { snapshot, channel };
    }
    throw notFound();
  }

  /** A guild text channel or a direct-message channel. */
  messageList(world: World, channelId: Snowflake): Message[] {
    const list = world.messages.get(channelId);
    if (list) return list;
    if (world.dms.some((d) => d.id === channelId)) {
      const fresh: Message[] = [];
      world.messages.set(channelId, fresh);
      return fresh;
    }
    throw notFound();
  }

  user(world: World, userId: Snowflake): User | undefined {
    return world.users.find((u) => u.id === userId);
  }

  // ------------------------------------------------------------- presence

  presenceOf(world: World, userId: Snowflake): PresenceUpdate {
    const version = this.presenceVersion;
    if (userId === this.meId()) {
      const status = this.status === "invisible" ? "offline" : this.status;
      return { userId, status, version, platforms: status === "offline" ? [] : [...PEOPLE[PERSON.me]!.platforms] };
    }
    const presence = world.presence.get(userId);
    const status = presence?.status ?? "offline";
    return { userId, status, version, platforms: status === "offline" ? [] : [...(presence?.platforms ?? [])] };
  }

  /** The guild as the page receives it: with the presences of its members who are not offline. */
  guildForPage(world: World, snapshot: GuildSnapshot): GuildSnapshot {
    const presences = snapshot.members
      .filter((m) => m.member.userId !== this.meId())
      .map((m) => this.presenceOf(world, m.member.userId))
      .filter((p) => p.status !== "offline");
    if (this.status !== "invisible") presences.push(this.presenceOf(world, this.meId()));
    return { ...snapshot, presences, presenceVersion: this.presenceVersion };
  }
}
