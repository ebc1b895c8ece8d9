// A demo backend under fake timers: a private storage, the events it sent,
// and helpers that let the clock run until a reply is in.
import { afterEach, beforeEach, vi } from "vitest";
import { MockBackend } from "../../../src/lib/mock/backend";
import type { StorageLike } from "../../../src/lib/storage";
import type { GuildSnapshot, Me } from "../../../src/lib/types";

export type ClientEvent = { type: string; data: any };

/** Runs every test of the file on a fake clock that starts at the same instant. */
export function useFakeClock(): void {
  beforeEach(() => {
    vi.useFakeTimers({ now: new Date("2026-12-15T10:00:00Z") });
  });
  afterEach(() => {
    vi.useRealTimers();
  });
}

export function memoryStorage(): StorageLike & { items: Map<string, string> } {
  const items = new Map<string, string>();
  return {
    items,
    getItem: (key) => items.get(key) ?? null,
    setItem: (key, value) => void items.set(key, value),
    removeItem: (key) => void items.delete(key),
  };
}

type Outcome<T> = { ok: true; value: T } | { ok: false; error: any };

/** Lets `ms` of fake time pass, then hands back how the call ended. */
export async function outcome<T>(call: Promise<T>, ms = 1000): Promise<Outcome<T>> {
  const settled = call.then(
    (value): Outcome<T> => ({ ok: true, value }),
    (error): Outcome<T> => ({ ok: false, error }),
  );
  await vi.advanceTimersByTimeAsync(ms);
  return settled;
}

export async function settle<T>(call: Promise<T>, ms = 1000): Promise<T> {
  const result = await outcome(call, ms);
  if (!result.ok) throw new Error(`expected success, got ${JSON.stringify(result.error)}`);
  return result.value;
}

export async function failure(call: Promise<unknown>, ms = 1000): Promise<any> {
  const result = await outcome(call, ms);
  if (result.ok) throw new Error(`expected a failure, got ${JSON.stringify(result.value)}`);
  return result.error;
}

export async function demo(username = "ada", seed = 7) {
  const storage = memoryStorage();
  const mock = new MockBackend({ seed, storage });
  const events: ClientEvent[] = [];
  await mock.onEvent((event) => events.push(event as ClientEvent));
  const me = username === "" ? null : await settle(mock.login("https://demo.test", username, "password1") as Promise<Me>);
  // Past the connect delay, so the first snapshot is out.
  if (me) await vi.advanceTimersByTimeAsync(600);
  const snapshot = me ? await settle(mock.getSnapshot()) : null;
  const guilds: GuildSnapshot[] = snapshot ? (snapshot as { guilds: GuildSnapshot[] }).guilds : [];
  return { mock, storage, events, me, guilds };
}

export const gatewayEvents = (events: ClientEvent[], t: string) =>
  events.filter((e) => e.type === "gateway" && e.data.t === t).map((e) => e.data.d);

export const ofType = (events: ClientEvent[], type: string) => events.filter((e) => e.type === type).map((e) => e.data);

export function textChannel(guild: GuildSnapshot, name: string) {
  const channel = guild.channels.find((c) => c.name === name);
  if (!channel) throw new Error(`no channel ${name}`);
  return channel;
}
