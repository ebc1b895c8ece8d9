// Message histories, sending with its acknowledgement or failure, replies
// from others, edits, deletions and typing.
import { trLower } from "../../formats";
import { mentionedIds } from "../../markup";
import { compareIds } from "../../rules";
import type { ErrorInfo } from "../../errors";
import { MESSAGE_MAX_CHARS } from "../../limits";
import type { Attachment, Message, Snowflake, UnsentMessage } from "../../types";
import { REPLIES } from "../content";
import { codePoints, type MockContext } from "../context";
import { forbidden, internal, invalidField, notFound } from "../failures";
import { between, chance, pick, ulidText } from "../random";
import { message, type World } from "../world";
import type { FilesArea } from "./files";

interface PendingSend {
  nonce: string;
  channelId: Snowflake;
  content: string;
  attachments: Attachment[];
}

interface FailedSend extends PendingSend {
  error: ErrorInfo;
}

export class MessagesArea {
  readonly #ctx: MockContext;
  readonly #files: FilesArea;
  #failNext = false;
  /** Sends on their way, in the order they were made, as the core's outbox queues them. */
  readonly #queued = new Map<string, PendingSend>();
  readonly #failed = new Map<string, FailedSend>();
  readonly #failedTexts = new Set<string>();

  constructor(ctx: MockContext, files: FilesArea) {
    this.#ctx = ctx;
    this.#files = files;
    ctx.onRunEnd(() => {
      this.#queued.clear();
      this.#failed.clear();
      this.#failedTexts.clear();
      this.#failNext = false;
    });
  }

  /** The console hook's: the next message sent fails once. */
  failNextMessage(): void {
    this.#failNext = true;
  }

  listMessages(channelId: Snowflake, before: Snowflake | null, limit: number | null) {
    const ctx = this.#ctx;
    return ctx.reply(before === null ? [120, 260] : [350, 650], () => {
      const list = ctx.messageList(ctx.requireWorld(), channelId);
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

  sendMessage(channelId: Snowflake, content: string, attachmentIds: Snowflake[], given: string | null = null) {
    const ctx = this.#ctx;
    return ctx.reply(15, () => {
      const world = ctx.requireWorld();
      ctx.messageList(world, channelId);
      const text = content ?? "";
      const ids = attachmentIds ?? [];
      if ((text.trim() === "" && ids.length === 0) || codePoints(text) > MESSAGE_MAX_CHARS) {
        throw invalidField("content", "length");
      }
      // A send repeated under its nonce, as the core does it: never queued twice, and
      // answered with the stored message when there is one.
      if (given !== null) {
        if (this.#queued.has(given)) return { nonce: given };
        const failed = this.#failed.get(given);
        if (failed) {
          this.#failed.delete(given);
          this.#queued.set(given, failed);
          ctx.after(between(ctx.random, 300, 700), () => this.#deliver(world, failed, false, false));
          return { nonce: given };
        }
      }
      const nonce = given ?? ulidText(ctx.random, ctx.now());
      const attachments = ids.flatMap((id) => {
        const found = this.#files.uploaded(id);
        return found ? [found] : [];
      });
      const pending: PendingSend = { nonce, channelId, content: text, attachments };
      const forced = this.#failNext;
      this.#failNext = false;
      this.#queued.set(nonce, pending);
      const slow = trLower(text).includes("yavaş");
      ctx.after(slow ? 4000 : between(ctx.random, 300, 800), () => this.#deliver(world, pending, forced, true));
      return { nonce };
    });
  }

  #deliver(world: World, pending: PendingSend, forcedFailure: boolean, mayFail: boolean): void {
    const ctx = this.#ctx;
    if (ctx.world !== world) return;
    this.#queued.delete(pending.nonce);
    const failsOnText = trLower(pending.content).includes("hata") && !this.#failedTexts.has(pending.content);
    if (mayFail && (forcedFailure || failsOnText)) {
      if (failsOnText) this.#failedTexts.add(pending.content);
      const error = internal();
      this.#failed.set(pending.nonce, { ...pending, error });
      ctx.emit("messageFailed", { nonce: pending.nonce, error });
      return;
    }
    const list = world.messages.get(pending.channelId) ?? [];
    world.messages.set(pending.channelId, list);
    const stored = list.find((m) => m.nonce === pending.nonce && m.authorId === ctx.meId());
    if (stored) {
      ctx.emit("messageAck", { nonce: pending.nonce, message: stored });
      return;
    }
    const sent: Message = {
      ...message(world.ids.message(ctx.now()), pending.channelId, ctx.meId(), pending.content, pending.nonce),
      attachments: pending.attachments,
    };
    list.push(sent);
    ctx.emit("messageAck", { nonce: pending.nonce, message: sent });
    ctx.gateway("messageCreate", sent);
    if (chance(ctx.random, 0.45)) this.#replyTo(world, pending.channelId);
  }

  #replyTo(world: World, channelId: Snowflake): void {
    const ctx = this.#ctx;
    const author = pick(ctx.random, world.refs.repliers);
    ctx.after(between(ctx.random, 900, 1600), () => {
      ctx.gateway("typingStart", { channelId, userId: author });
      ctx.after(between(ctx.random, 1800, 3000), () => this.post(world, channelId, author, pick(ctx.random, REPLIES)));
    });
  }

  /** A message from someone else. */
  post(world: World, channelId: Snowflake, authorId: Snowflake, content: string): void {
    const ctx = this.#ctx;
    if (ctx.world !== world) return;
    const list = world.messages.get(channelId);
    if (!list) return;
    const posted = message(world.ids.message(ctx.now()), channelId, authorId, content);
    list.push(posted);
    ctx.gateway("messageCreate", posted);
  }

  /** A message from a member of the channel's guild other than the user and the bot. */
  incoming(world: World, channelId: Snowflake, content: string): void {
    const snapshot = world.guilds.find((g) => g.channels.some((c) => c.id === channelId));
    const authors = (snapshot?.members ?? [])
      .map((m) => m.member.userId)
      .filter((id) => id !== this.#ctx.meId() && id !== world.refs.bot);
    if (authors.length > 0) this.post(world, channelId, pick(this.#ctx.random, authors), content);
  }

  retryMessage(nonce: string) {
    const ctx = this.#ctx;
    return ctx.reply(10, () => {
      const world = ctx.requireWorld();
      const pending = this.#failed.get(nonce);
      if (!pending) throw notFound();
      this.#failed.delete(nonce);
      this.#queued.set(nonce, pending);
      ctx.after(between(ctx.random, 300, 700), () => this.#deliver(world, pending, false, false));
      return null;
    });
  }

  discardMessage(nonce: string) {
    return this.#ctx.reply(10, () => {
      if (!this.#failed.delete(nonce)) throw notFound();
      return null;
    });
  }

  /** The queued sends in the order they were made, then the failed ones oldest first. */
  listUnsentMessages() {
    const ctx = this.#ctx;
    return ctx.reply(10, () => {
      ctx.requireWorld();
      const queued = [...this.#queued.values()].map(
        (p): UnsentMessage => ({ nonce: p.nonce, channelId: p.channelId, state: "queued", error: null }),
      );
      const failed = [...this.#failed.values()].map(
        (f): UnsentMessage => ({ nonce: f.nonce, channelId: f.channelId, state: "failed", error: f.error }),
      );
      return [...queued, ...failed];
    });
  }

  editMessage(channelId: Snowflake, messageId: Snowflake, content: string) {
    const ctx = this.#ctx;
    return ctx.reply(120, () => {
      const list = ctx.messageList(ctx.requireWorld(), channelId);
      const found = list.find((m) => m.id === messageId);
      if (!found) throw notFound();
      if (found.authorId !== ctx.meId()) throw forbidden();
      const text = content ?? "";
      if (text.trim() === "" || codePoints(text) > MESSAGE_MAX_CHARS) throw invalidField("content", "length");
      found.content = text;
      found.editedAt = ctx.now();
      found.mentions = mentionedIds(text);
      ctx.gateway("messageUpdate", found);
      return null;
    });
  }

  deleteMessage(channelId: Snowflake, messageId: Snowflake) {
    const ctx = this.#ctx;
    return ctx.reply(120, () => {
      const list = ctx.messageList(ctx.requireWorld(), channelId);
      const index = list.findIndex((m) => m.id === messageId);
      if (index < 0) throw notFound();
      list.splice(index, 1);
      ctx.gateway("messageDelete", { id: messageId, channelId });
      return null;
    });
  }

  async sendTyping(channelId: Snowflake) {
    this.#ctx.messageList(this.#ctx.requireWorld(), channelId);
    return null;
  }
}
