// Screen sharing and watching the streams of others.
import { planAllows } from "../../rules";
import type { Snowflake } from "../../types";
import { SHARE_SOURCES, SILENT_SOURCE_ID } from "../content";
import type { MockContext } from "../context";
import { invalidField, notFound, planLimit } from "../failures";
import type { VoiceRoom } from "../room";
import type { World } from "../world";

export class StreamsArea {
  readonly #ctx: MockContext;
  readonly #room: VoiceRoom;

  constructor(ctx: MockContext, room: VoiceRoom) {
    this.#ctx = ctx;
    this.#room = room;
  }

  endShare(world: World): void {
    const ctx = this.#ctx;
    if (!this.#room.sharing) return;
    this.#room.sharing = null;
    ctx.emit("shareState", { sharing: false, width: 0, height: 0 });
    ctx.emit("stream", { userId: ctx.meId(), live: false });
    this.#room.pushOwnState(world);
  }

  /** Who speaks, the own share and the watched streams, as the demo holds them now. */
  getVoiceActivity() {
    const ctx = this.#ctx;
    return ctx.reply(20, () => {
      const room = this.#room;
      const speaking = [...room.remoteSpeaking];
      if (room.selfSpeaking) speaking.push(ctx.meId());
      const share = room.sharing ? { sharing: true, ...room.sharing } : { sharing: false, width: null, height: null };
      return { speaking, share, watching: [...room.watching] };
    });
  }

  stopWatchingAll(): void {
    for (const userId of this.#room.watching) this.#ctx.emit("watching", { userId, watching: false });
    this.#room.watching = new Set();
  }

  listShareSources() {
    return this.#ctx.reply(220, () => SHARE_SOURCES.map((s) => ({ ...s })));
  }

  sharePreview() {
    return this.#ctx.reply(150, () => null as string | null);
  }

  startScreenShare(sourceId: string, kind: string, resolution: string | null, fps: number, audio: unknown) {
    const ctx = this.#ctx;
    return ctx.reply(500, () => {
      const world = ctx.requireWorld();
      const found = this.#room.voiceChannel(world, ctx.voice.channelId);
      if (ctx.voice.state !== "connected" || !found) throw invalidField("voice", "not in voice");
      if (!SHARE_SOURCES.some((s) => s.id === sourceId && s.kind === kind)) throw notFound();
      const plan = found.snapshot.guild.plan;
      if (!planAllows(plan, resolution ?? "auto", fps)) throw planLimit("plan limit reached", "maxStream");
      const heights: Record<string, number> = { "720p": 720, "1080p": 1080, "1440p": 1440, "2160p": 2160, source: 1440 };
      const height = heights[resolution ?? ""] ?? (plan === "free" ? 720 : 1080);
      const width = Math.round((height * 16) / 9);
      const wantsAudio = audio !== null && audio !== undefined && audio !== "none";
      this.#room.sharing = { width, height };
      ctx.emit("shareState", { sharing: true, width, height });
      ctx.emit("stream", { userId: ctx.meId(), live: true });
      this.#room.pushOwnState(world);
      return { width, height, audio: wantsAudio && sourceId !== SILENT_SOURCE_ID };
    });
  }

  stopScreenShare() {
    return this.#ctx.reply(120, () => {
      this.endShare(this.#ctx.requireWorld());
      return null;
    });
  }

  watchStream(userId: Snowflake) {
    const ctx = this.#ctx;
    return ctx.reply(300, () => {
      const world = ctx.requireWorld();
      const live = world.guilds.some((g) => g.voiceStates.some((v) => v.userId === userId && v.streaming && v.channelId !== null));
      if (!live) throw notFound("stream not found");
      if (!this.#room.watching.has(userId)) {
        this.#room.watching.add(userId);
        ctx.emit("watching", { userId, watching: true });
        this.#room.pushOwnState(world);
      }
      return null;
    });
  }

  stopWatching(userId: Snowflake) {
    const ctx = this.#ctx;
    return ctx.reply(60, () => {
      if (this.#room.watching.delete(userId)) {
        ctx.emit("watching", { userId, watching: false });
        if (ctx.world) this.#room.pushOwnState(ctx.world);
      }
      return null;
    });
  }
}
