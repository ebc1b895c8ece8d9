// Messages as the main store keeps them: arrival (unread marks, the mention
// inbox, sounds and notifications, typing) and the per-channel logs with
// optimistic sending, edits, deletions and uploads.
import { SvelteMap } from "svelte/reactivity";
import type { FileLike } from "../backend";
import { isolated } from "../bidi";
import { PageErrorCode, normalizeError, type ErrorInfo } from "../errors";
import { mentionedIds } from "../markup";
import { compareIds, idTime, nonceTime } from "../rules";
import { texts } from "../texts";
import type { Attachment, Message, PendingMessage, Snowflake, UnsentMessage } from "../types";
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
import type { StoreServices, StoreView } from "./store-context";

export interface InboxEntry {
  message: Message;
  at: number;
}

export interface UnreadMark {
  count: number;
  mentions: number;
}

export type Outcome = { kind: "ack"; message: Message } | { kind: "failed"; error: ErrorInfo };

export const INBOX_SIZE = 50;
export const TYPING_SHOWN_MS = 8_000;
export const TYPING_NOTICE_MS = 7_000;
export const TYPING_SWEEP_MS = 1_000;
const NOTIFY_BODY_MAX = 180;

const EMPTY_LOG = new MessageLog();

/** What a pending entry shows when neither the outbox nor its channel holds it any more. */
const NOT_SENT: ErrorInfo = { code: PageErrorCode.UNKNOWN, message: "" };
/** How far the server's clock may run behind the one that stamped a nonce: the server never
 *  stores a message much older than its nonce. */
export const CLOCK_SLACK_MS = 10 * 60_000;
/** How far back a channel reads by itself, in the largest pages, to settle its entries that the
 *  outbox no longer held; the user's own reading back goes on from there. */
export const LOOK_BACK_PAGES = 10;
export const LOOK_BACK_SIZE = 100;

/** The id of the oldest message that the log holds read from the server, without a gap. */
function oldestSent(items: readonly LogEntry[]): Snowflake | null {
  return items[0]?.state === "sent" ? items[0].message.id : null;
}

export class MessageStore {
  readonly #services: StoreServices;
  readonly #store: StoreView;

  inbox = $state.raw<InboxEntry[]>([]);
  inboxUnseen = $state(0);
  readonly typing = new SvelteMap<Snowflake, Readonly<Record<Snowflake, number>>>();
  readonly unread = new SvelteMap<Snowflake, UnreadMark>();
  readonly logs = new SvelteMap<Snowflake, MessageLog>();
  readonly uploads = new SvelteMap<string, number>();

  /** Acknowledgements and failures that came before their send's reply, by nonce. */
  readonly #orphans = new Map<string, Outcome>();
  #localSeq = 0;
  /** Counts the times the page missed events, so that a send answered after one looks again. */
  #resyncs = 0;
  readonly #typingSentAt = new Map<Snowflake, number>();
  #typingSweep: ReturnType<typeof setInterval> | null = null;

  constructor(services: StoreServices, store: StoreView) {
    this.#services = services;
    this.#store = store;
  }

  get orphans(): ReadonlyMap<string, Outcome> {
    return this.#orphans;
  }

  get typingSweep(): ReturnType<typeof setInterval> | null {
    return this.#typingSweep;
  }

  reset(): void {
    this.inbox = [];
    this.inboxUnseen = 0;
    this.typing.clear();
    this.unread.clear();
    this.logs.clear();
    this.#orphans.clear();
  }

  /** Drops the logs of channels the session no longer holds. */
  keepLogs(channelIds: ReadonlySet<Snowflake>): void {
    for (const channelId of [...this.logs.keys()]) {
      if (!channelIds.has(channelId)) this.logs.delete(channelId);
    }
  }

  forgetChannel(channelId: Snowflake): void {
    this.logs.delete(channelId);
    this.unread.delete(channelId);
  }

  markInboxSeen(): void {
    this.inboxUnseen = 0;
  }

  markRead(channelId: Snowflake): void {
    this.unread.delete(channelId);
  }

  // Each guild's unread marks summed once per change, so that the rail's guilds read theirs
  // without each walking every unread channel.
  #guildUnread = $derived.by(() => {
    const totals = new Map<Snowflake, UnreadMark>();
    for (const [channelId, mark] of this.unread) {
      const guildId = this.#store.channelIndex.get(channelId)?.guild.guild.id;
      if (guildId === undefined) continue;
      const total = totals.get(guildId) ?? { count: 0, mentions: 0 };
      totals.set(guildId, { count: total.count + mark.count, mentions: total.mentions + mark.mentions });
    }
    return totals;
  });

  guildUnread(guildId: Snowflake): UnreadMark {
    return this.#guildUnread.get(guildId) ?? { count: 0, mentions: 0 };
  }

  onUploadProgress(uploadId: string, sent: number, total: number): void {
    if (this.uploads.has(uploadId)) this.uploads.set(uploadId, total === 0 ? 1 : sent / total);
  }

  // --------------------------------------------------------- message arrival

  #isDm(channelId: Snowflake): boolean {
    return this.#store.dms.some((d) => d.id === channelId);
  }

  #isLookedAt(channelId: Snowflake, isDm: boolean): boolean {
    const ui = this.#services.ui;
    if (!ui.windowFocused) return false;
    if (isDm) return ui.homeOpen && ui.dmChannelId === channelId;
    return ui.activeChannelId === channelId && ui.voiceViewId === null && !ui.homeOpen;
  }

  onMessageCreate(message: Message): void {
    const store = this.#store;
    const { ui, sounds, windowPrefs } = this.#services;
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
    if (isDm && store.dms[0]?.id !== channelId) {
      const dm = store.dms.find((d) => d.id === channelId)!;
      store.dms = [dm, ...store.dms.filter((d) => d.id !== channelId)];
    }
    const meId = store.meId;
    if (message.authorId === meId || this.#isLookedAt(channelId, isDm)) return;
    const dnd = store.statusSetting === "doNotDisturb";
    if (!dnd) sounds.play("message");
    const mentionsMe = meId !== null && message.mentions.includes(meId);
    if ((isDm || mentionsMe) && !ui.windowFocused && !dnd && windowPrefs.notifyMentions) {
      this.#notify(message, isDm);
    }
    if (mentionsMe && !isDm) {
      this.inbox = [{ message, at: Date.now() }, ...this.inbox].slice(0, INBOX_SIZE);
      if (!(ui.homeOpen && ui.homeTab === "inbox" && ui.dmChannelId === null)) this.inboxUnseen++;
    }
    const mark = this.unread.get(channelId) ?? { count: 0, mentions: 0 };
    this.unread.set(channelId, { count: mark.count + 1, mentions: mark.mentions + (mentionsMe ? 1 : 0) });
  }

  onMessageUpdate(message: Message): void {
    const log = this.logs.get(message.channelId);
    if (log && holdsId(log.items, message.id)) log.items = mergeMessage(log.items, message);
  }

  onMessageDelete(channelId: Snowflake, id: Snowflake): void {
    const log = this.logs.get(channelId);
    if (log && log.items.some((e) => e.message.id === id)) log.items = log.items.filter((e) => e.message.id !== id);
  }

  #notify(message: Message, isDm: boolean): void {
    const store = this.#store;
    const ref = isDm ? null : store.channelIndex.get(message.channelId);
    const guildId = ref?.guild.guild.id ?? null;
    const author = isolated(store.nameIn(guildId, message.authorId));
    const title = ref ? author + " · #" + isolated(ref.channel.name) : author;
    const text = message.content.replace(/<@([0-9]+)>/g, (_, id: string) => "@" + isolated(store.nameIn(guildId, id)));
    const body = Array.from(text).slice(0, NOTIFY_BODY_MAX).join("") || texts.files.attach;
    this.#services.backend.notify(title, body).catch(() => {});
  }

  // ------------------------------------------------------------------ typing

  typingIn(channelId: Snowflake): Snowflake[] {
    const now = Date.now();
    return Object.entries(this.typing.get(channelId) ?? {})
      .filter(([userId, expiry]) => expiry > now && userId !== this.#store.meId)
      .map(([userId]) => userId);
  }

  notifyTyping(channelId: Snowflake): void {
    const now = Date.now();
    const last = this.#typingSentAt.get(channelId);
    if (last !== undefined && now - last < TYPING_NOTICE_MS) return;
    this.#typingSentAt.set(channelId, now);
    this.#services.backend.sendTyping(channelId).catch(() => {});
  }

  onTyping(channelId: Snowflake, userId: Snowflake): void {
    if (userId === this.#store.meId) return;
    this.typing.set(channelId, { ...(this.typing.get(channelId) ?? {}), [userId]: Date.now() + TYPING_SHOWN_MS });
    if (this.#typingSweep === null) this.#typingSweep = setInterval(() => this.#sweepTyping(), TYPING_SWEEP_MS);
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
    if (this.typing.size === 0 && this.#typingSweep !== null) {
      clearInterval(this.#typingSweep);
      this.#typingSweep = null;
    }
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
      page = (await this.#services.backend.listMessages(channelId, null, PAGE_SIZE)) as Message[];
    } catch (error) {
      log.status = "error";
      log.arrivedWhileLoading = [];
      this.#services.errorToast(error);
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
    // Those that the page showed sent were merged away above; the others may lie further back.
    if (log.unconfirmed.size > 0) {
      this.#settleUnconfirmed(log, new Set(), oldestSent(log.items), !log.hasMore);
      if (log.unconfirmed.size > 0) void this.#lookBack(channelId, log);
    }
  }

  /** Settles the log's entries that the outbox no longer held, by what the server's pages showed
   *  back to `oldest` (to the channel's start when `reachedStart`): one whose nonce `found` holds
   *  was sent and is dropped (it lies in the history further up); one older than everything read
   *  back to was never sent and is shown failed. The rest stay pending until a read reaches them. */
  #settleUnconfirmed(log: MessageLog, found: ReadonlySet<string>, oldest: Snowflake | null, reachedStart: boolean): void {
    const readBackTo = oldest === null ? null : idTime(oldest);
    const passed = (nonce: string) => {
      if (reachedStart) return true;
      const made = nonceTime(nonce);
      return made !== null && readBackTo !== null && readBackTo < made - CLOCK_SLACK_MS;
    };
    let changed = false;
    const items = log.items.flatMap((e) => {
      if (e.state !== "pending" || e.nonce === null || !log.unconfirmed.has(e.nonce)) return [e];
      if (found.has(e.nonce)) {
        changed = true;
        return [];
      }
      if (!passed(e.nonce)) return [e];
      changed = true;
      return [{ ...e, state: "failed" as const, error: NOT_SENT }];
    });
    if (changed) log.items = items;
    const open = new Set(items.flatMap((e) => (e.state === "pending" && e.nonce !== null ? [e.nonce] : [])));
    for (const nonce of [...log.unconfirmed]) if (!open.has(nonce) || passed(nonce)) log.unconfirmed.delete(nonce);
  }

  /** Reads the channel's older pages, without adding them to its log, until every entry the
   *  outbox no longer held is settled or the bound is reached. A failed read leaves them pending. */
  async #lookBack(channelId: Snowflake, log: MessageLog): Promise<void> {
    let before = oldestSent(log.items);
    for (let i = 0; i < LOOK_BACK_PAGES && before !== null && log.unconfirmed.size > 0; i++) {
      let page: Message[];
      try {
        page = (await this.#services.backend.listMessages(channelId, before, LOOK_BACK_SIZE)) as Message[];
      } catch {
        return;
      }
      // Read afresh meanwhile: the new log settles its entries itself.
      if (this.logs.get(channelId) !== log) return;
      const meId = this.#store.meId;
      const found = new Set(page.flatMap((m) => (m.nonce && m.authorId === meId ? [m.nonce] : [])));
      const oldest = page[0]?.id ?? null;
      this.#settleUnconfirmed(log, found, oldest ?? before, page.length < LOOK_BACK_SIZE);
      before = oldest !== null && compareIds(oldest, before) < 0 ? oldest : null;
    }
  }

  /** The core dropped its copy of the channel's messages (it could not bring
   *  it up to date after a reconnect): what the log holds may have a gap, so
   *  only its unsent entries stay and it is read afresh, at once when shown. */
  onMessagesStale(channelId: Snowflake): void {
    const old = this.logs.get(channelId);
    if (!old) return;
    const log = new MessageLog();
    log.items = old.items.filter((e) => e.state !== "sent");
    log.unconfirmed = new Set(old.unconfirmed);
    this.logs.set(channelId, log);
    const ui = this.#services.ui;
    const shown = ui.homeOpen ? ui.dmChannelId === channelId : ui.activeChannelId === channelId;
    if (shown) void this.openChannel(channelId);
  }

  /** The core outbox's unsent messages, or null when they cannot be read. */
  async readOutbox(): Promise<UnsentMessage[] | null> {
    try {
      return (await this.#services.backend.listUnsentMessages()) as UnsentMessage[];
    } catch {
      return null;
    }
  }

  /** Every log may have a gap (the page missed events): each is read afresh as a stale one.
   *  The outcome events of pending entries may have been dropped too, so they first take the
   *  state of `unsent`, the core's outbox as read just before (null leaves them as they are). */
  markAllStale(unsent: readonly UnsentMessage[] | null): void {
    this.#resyncs++;
    if (unsent) this.#applyUnsent(unsent, null);
    for (const channelId of [...this.logs.keys()]) this.onMessagesStale(channelId);
  }

  /** Pending entries (all, or only the one of `nonce`) as the outbox lists them: a failed one
   *  is shown failed with its error, a queued one stays pending. One it no longer holds was
   *  either sent (the page of its channel read after this listing shows it) or will never be:
   *  its log decides at that read (openChannel). Returns the channels of such entries. */
  #applyUnsent(unsent: readonly UnsentMessage[], nonce: string | null): Snowflake[] {
    const listed = new Map(unsent.map((u) => [u.nonce, u]));
    const unheld: Snowflake[] = [];
    for (const [channelId, log] of this.logs) {
      let failed = false;
      const items = log.items.map((e) => {
        if (e.state !== "pending" || e.nonce === null || (nonce !== null && e.nonce !== nonce)) return e;
        const entry = listed.get(e.nonce);
        if (entry === undefined) {
          log.unconfirmed.add(e.nonce);
          if (!unheld.includes(channelId)) unheld.push(channelId);
        } else if (entry.state === "failed") {
          failed = true;
          return { ...e, state: "failed" as const, error: normalizeError(entry.error) };
        }
        return e;
      });
      if (failed) log.items = items;
    }
    return unheld;
  }

  /** A send answered after the page missed events: its outcome may have been dropped. */
  async #recheck(nonce: string): Promise<void> {
    const unsent = await this.readOutbox();
    if (!unsent) return;
    // Read again, so that the page that decides comes after this listing.
    for (const channelId of this.#applyUnsent(unsent, nonce)) this.onMessagesStale(channelId);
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
      const page = (await this.#services.backend.listMessages(channelId, before, PAGE_SIZE)) as Message[];
      const { items, added } = addOlder(log.items, page);
      log.items = items;
      log.hasMore = page.length >= PAGE_SIZE;
      if (log.unconfirmed.size > 0) this.#settleUnconfirmed(log, new Set(), oldestSent(log.items), !log.hasMore);
      return added;
    } catch (error) {
      this.#services.errorToast(error);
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

  /** Changes an entry of the channel's log as it is now: a stale log read afresh meanwhile
   *  holds the unsent entries of the one it replaced. */
  #replaceEntry(channelId: Snowflake, key: string, change: (e: LogEntry) => LogEntry | null): void {
    const log = this.logs.get(channelId);
    if (!log) return;
    log.items = log.items.flatMap((e) => {
      if (e.key !== key) return [e];
      const next = change(e);
      return next ? [next] : [];
    });
  }

  sendMessage(channelId: Snowflake, content: string, attachments: Attachment[] = []): Promise<void> {
    return this.#send(channelId, content, attachments, null);
  }

  /** Sends under `nonce` when given: a send repeated, which the server's nonce check answers
   *  with the message it has, if it has it. */
  async #send(channelId: Snowflake, content: string, attachments: Attachment[], nonce: string | null): Promise<void> {
    const me = this.#store.me;
    if (!me) return;
    const key = "local:" + ++this.#localSeq;
    const entry: LogEntry = {
      key,
      message: {
        id: key,
        channelId,
        authorId: me.id,
        content,
        nonce,
        editedAt: null,
        attachments,
        mentions: mentionedIds(content),
      },
      state: "pending",
      nonce,
      error: null,
      at: Date.now(),
    };
    const log = this.logFor(channelId);
    log.items = [...log.items, entry];
    this.#typingSentAt.delete(channelId);
    const resyncs = this.#resyncs;
    let reply: PendingMessage;
    try {
      reply = (await this.#services.backend.sendMessage(
        channelId,
        content,
        attachments.map((a) => a.id),
        nonce,
      )) as PendingMessage;
    } catch (error) {
      const failed = normalizeError(error);
      this.#replaceEntry(channelId, key, (e) => ({ ...e, state: "failed", error: failed }));
      return;
    }
    const given = reply.nonce;
    // The echo came first: the sent message is there already.
    if (this.peekLog(channelId).items.some((e) => e.state === "sent" && e.nonce === given)) {
      this.#replaceEntry(channelId, key, () => null);
      this.#orphans.delete(given);
      return;
    }
    this.#replaceEntry(channelId, key, (e) => ({ ...e, nonce: given, message: { ...e.message, nonce: given } }));
    const early = this.#orphans.get(given);
    if (early) {
      this.#orphans.delete(given);
      this.resolveOutbox(given, early);
    } else if (this.#resyncs !== resyncs) {
      // The page missed events before it knew the nonce: the outcome may have been one of them.
      void this.#recheck(given);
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
    this.#orphans.set(nonce, outcome);
  }

  async retryMessage(channelId: Snowflake, key: string): Promise<void> {
    const log = this.logs.get(channelId);
    const entry = log?.items.find((e) => e.key === key);
    if (!log || !entry || entry.state !== "failed") return;
    if (entry.nonce !== null) {
      const nonce = entry.nonce;
      this.#replaceEntry(channelId, key, (e) => ({ ...e, state: "pending", error: null }));
      try {
        await this.#services.backend.retryMessage(nonce);
        return;
      } catch {
        // The core no longer holds it: sent again below under the same nonce, so that a
        // server that has the message answers with it instead of posting it twice.
      }
    }
    this.#replaceEntry(channelId, key, () => null);
    await this.#send(channelId, entry.message.content, entry.message.attachments, entry.nonce);
  }

  discardMessage(channelId: Snowflake, key: string): void {
    const log = this.logs.get(channelId);
    const entry = log?.items.find((e) => e.key === key);
    if (!log || !entry) return;
    this.#replaceEntry(channelId, key, () => null);
    if (entry.nonce !== null) this.#services.backend.discardMessage(entry.nonce).catch(() => {});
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
        // The new text is whole: a cut mark of the old one must not stay on it.
        const { fullLength: _, ...kept } = e.message;
        const after = { ...kept, content, editedAt, mentions };
        edited.set(e.key, { before: e.message, after });
        return { ...e, message: after };
      });
    }
    try {
      await this.#services.backend.editMessage(channelId, messageId, content);
    } catch (error) {
      if (log) {
        log.items = log.items.map((e) => {
          const change = edited.get(e.key);
          return change && e.message === change.after ? { ...e, message: change.before } : e;
        });
      }
      this.#services.errorToast(error);
    }
  }

  async deleteMessage(channelId: Snowflake, messageId: Snowflake): Promise<void> {
    const log = this.logs.get(channelId);
    const removed = log?.items.find((e) => e.state === "sent" && e.message.id === messageId) ?? null;
    if (log && removed) log.items = log.items.filter((e) => e !== removed);
    try {
      await this.#services.backend.deleteMessage(channelId, messageId);
    } catch (error) {
      // Put back only this message, into the list as it is now.
      const current = this.logs.get(channelId);
      if (current && removed && !holdsId(current.items, messageId)) current.items = restoreSent(current.items, removed);
      this.#services.errorToast(error);
    }
  }

  async uploadFile(channelId: Snowflake, file: FileLike, uploadId: string, signal?: AbortSignal): Promise<Attachment> {
    this.uploads.set(uploadId, 0);
    try {
      return (await this.#services.backend.uploadAttachment(channelId, file, uploadId, signal)) as Attachment;
    } finally {
      this.uploads.delete(uploadId);
    }
  }
}
