// One channel's message list and the pure rules that keep it in order: sent
// entries first by ascending id without duplicates, then the user's own
// unsent entries in the order they were made.
import type { ErrorInfo } from "../errors";
import { compareIds, idTime } from "../rules";
import type { Message } from "../types";

export type EntryState = "sent" | "pending" | "failed";

export interface LogEntry {
  key: string;
  message: Message;
  state: EntryState;
  nonce: string | null;
  error: ErrorInfo | null;
  at: number;
}

export type LogStatus = "idle" | "loading" | "ready" | "error";

export const PAGE_SIZE = 50;
export const KEPT_SENT = 200;

export class MessageLog {
  /** Replaced as a whole on every change. */
  items = $state.raw<LogEntry[]>([]);
  status = $state<LogStatus>("idle");
  loadingOlder = $state(false);
  hasMore = $state(true);
  /** Messages that came in while the first page was on its way; merged once
   *  it is in, so none is lost between the server's page and the live feed. */
  arrivedWhileLoading: Message[] = [];
  /** Nonces of pending entries that the core's outbox no longer held when the
   *  page asked: the next page read after that shows them sent, or they never
   *  will be and are shown failed. */
  unconfirmed = new Set<string>();
}

export function sentEntry(message: Message): LogEntry {
  return { key: message.id, message, state: "sent", nonce: message.nonce ?? null, error: null, at: idTime(message.id) };
}

export function sentCount(items: readonly LogEntry[]): number {
  let n = 0;
  while (n < items.length && items[n]!.state === "sent") n++;
  return n;
}

function insertSent(sent: LogEntry[], entry: LogEntry): void {
  const at = sent.findIndex((e) => e.message.id === entry.message.id);
  if (at >= 0) {
    sent[at] = entry;
    return;
  }
  let i = sent.length;
  while (i > 0 && compareIds(sent[i - 1]!.message.id, entry.message.id) > 0) i--;
  sent.splice(i, 0, entry);
}

/** Merges one message: drops the unsent entries carrying its nonce, then
 *  replaces the sent entry of its id or inserts one in id order. */
export function mergeMessage(items: readonly LogEntry[], message: Message): LogEntry[] {
  const n = sentCount(items);
  const sent = items.slice(0, n);
  let others = items.slice(n);
  if (message.nonce) others = others.filter((e) => e.nonce !== message.nonce);
  insertSent(sent, sentEntry(message));
  return [...sent, ...others];
}

/** Adds the messages of an older page that the list does not hold yet, and
 *  drops the unsent entries carrying their nonces (sent while the page missed
 *  events, further back than the newest page reached). */
export function addOlder(items: readonly LogEntry[], messages: readonly Message[]): { items: LogEntry[]; added: number } {
  const n = sentCount(items);
  const sent = items.slice(0, n);
  const held = new Set(sent.map((e) => e.message.id));
  const nonces = new Set<string>();
  let added = 0;
  for (const message of messages) {
    if (held.has(message.id)) continue;
    held.add(message.id);
    insertSent(sent, sentEntry(message));
    if (message.nonce) nonces.add(message.nonce);
    added++;
  }
  const others = items.slice(n).filter((e) => e.nonce === null || !nonces.has(e.nonce));
  return { items: [...sent, ...others], added };
}

/** Keeps the newest `keep` sent entries; unsent ones always stay. */
export function trimSent(items: readonly LogEntry[], keep = KEPT_SENT): { items: LogEntry[]; removed: number } {
  const excess = sentCount(items) - keep;
  if (excess <= 0) return { items: [...items], removed: 0 };
  return { items: items.slice(excess), removed: excess };
}

export function holdsId(items: readonly LogEntry[], id: string): boolean {
  return items.some((e) => e.state === "sent" && e.message.id === id);
}

/** Puts a sent entry back at its place by id (a failed deletion). */
export function restoreSent(items: readonly LogEntry[], entry: LogEntry): LogEntry[] {
  const n = sentCount(items);
  const sent = items.slice(0, n);
  insertSent(sent, entry);
  return [...sent, ...items.slice(n)];
}
