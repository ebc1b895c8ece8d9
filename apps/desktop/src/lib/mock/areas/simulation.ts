// What keeps the demo world moving between the user's own actions: people
// talking in voice, streams starting and ending, statistics, ping changes,
// incoming messages and a dropped connection on request.
import type { Snowflake } from "../../types";
import { StatsSimulator } from "../audio";
import { CHAT_LINES, DEMO_REGION, INCOMING_LINES } from "../content";
import type { MockContext } from "../context";
import { between, chance, intBetween, pick } from "../random";
import type { VoiceRoom } from "../room";
import type { World } from "../world";
import type { MessagesArea } from "./messages";

export class Simulation {
  readonly #ctx: MockContext;
  readonly #room: VoiceRoom;
  readonly #messages: MessagesArea;
  readonly #stats: StatsSimulator;

  constructor(ctx: MockContext, room: VoiceRoom, messages: MessagesArea) {
    this.#ctx = ctx;
    this.#room = room;
    this.#messages = messages;
    this.#stats = new StatsSimulator(ctx.random);
  }

  start(world: World): void {
    const ctx = this.#ctx;
    const room = this.#room;
    const { refs } = world;
    ctx.after(800, () => {
      room.remoteSpeaking.add(refs.bot);
      ctx.emit("speaking", { userId: refs.bot, speaking: true });
    });
    ctx.every(320, () => this.#voiceActivity(world));
    ctx.after(60, () => ctx.emit("stream", { userId: refs.streamer, live: true }));
    ctx.after(45_000, () => this.#setRemoteStreaming(world, refs.laterStreamer, true));
    ctx.after(165_000, () => this.#setRemoteStreaming(world, refs.laterStreamer, false));
    ctx.every(1000, () => {
      if (ctx.voice.state !== "connected") return;
      const channelId = ctx.voice.channelId;
      const speakingRemotes = world.guilds
        .flatMap((g) => g.voiceStates)
        .filter((v) => v.channelId === channelId && v.userId !== ctx.meId() && room.remoteSpeaking.has(v.userId)).length;
      ctx.emit(
        "voiceStats",
        this.#stats.sample(ctx.now(), {
          speakingRemotes,
          watchedStreams: room.watching.size,
          selfSpeaking: room.selfSpeaking,
          sharing: room.sharing !== null,
        }),
      );
    });
    ctx.every(5000, () => {
      if (ctx.connection.state !== "connected") return;
      ctx.connection = { ...ctx.connection, pingMs: intBetween(ctx.random, 8, 12) };
      ctx.emit("connection", ctx.connection);
    });
    const me = `<@${world.me.id}>`;
    const messages = this.#messages;
    ctx.after(3500, () => messages.post(world, refs.announcements1, refs.repliers[0] as string, `${me} hoş geldin! Bu akşam 21:00'de sesli toplantımız var.`));
    ctx.after(5200, () => messages.post(world, refs.announcements1, refs.repliers[1] as string, "Yeni sürüm yayında: ekran paylaşımı artık çok daha akıcı."));
    ctx.after(9000, () => messages.incoming(world, refs.general2, pick(ctx.random, CHAT_LINES)));
    this.#scheduleIncoming(world);
  }

  #scheduleIncoming(world: World): void {
    const ctx = this.#ctx;
    const delay = between(ctx.random, 22_000, 40_000);
    const lead = between(ctx.random, 2200, 4200);
    const roll = ctx.random.next();
    const channelId = roll < 0.7 ? world.refs.general1 : roll < 0.85 ? world.refs.game1 : world.refs.general2;
    const snapshot = world.guilds.find((g) => g.channels.some((c) => c.id === channelId));
    const authors = (snapshot?.members ?? []).map((m) => m.member.userId).filter((id) => id !== world.me.id && id !== world.refs.bot);
    const author = pick(ctx.random, authors);
    ctx.after(delay - lead, () => ctx.gateway("typingStart", { channelId, userId: author }));
    ctx.after(delay, () => {
      this.#messages.post(world, channelId, author, pick(ctx.random, INCOMING_LINES));
      this.#scheduleIncoming(world);
    });
  }

  #voiceActivity(world: World): void {
    const ctx = this.#ctx;
    const room = this.#room;
    for (const snapshot of world.guilds) {
      for (const state of snapshot.voiceStates) {
        const userId = state.userId;
        if (state.channelId === null || userId === world.me.id || userId === world.refs.bot) continue;
        const speaking = room.remoteSpeaking.has(userId);
        let next = speaking;
        if (state.selfMute || state.selfDeaf || state.serverMute) next = false;
        else if (speaking) next = !chance(ctx.random, 0.28);
        else next = chance(ctx.random, 0.35 * (world.talkativeness.get(userId) ?? 0.1));
        if (next === speaking) continue;
        if (next) room.remoteSpeaking.add(userId);
        else room.remoteSpeaking.delete(userId);
        ctx.emit("speaking", { userId, speaking: next });
      }
    }
  }

  #setRemoteStreaming(world: World, userId: Snowflake, live: boolean): void {
    const ctx = this.#ctx;
    const state = world.guilds.flatMap((g) => g.voiceStates).find((v) => v.userId === userId && v.channelId !== null);
    if (!state) return;
    if (live) {
      state.streaming = true;
      ctx.gateway("voiceStateUpdate", state);
      ctx.emit("stream", { userId, live: true });
    } else {
      this.#room.endRemoteStream(userId, state);
      ctx.gateway("voiceStateUpdate", state);
    }
  }

  /** The console hook's: the connection drops and comes back after 3 s. */
  dropConnection(): void {
    const ctx = this.#ctx;
    const world = ctx.world;
    if (!world) return;
    ctx.connection = { state: "reconnecting", pingMs: null, region: DEMO_REGION };
    ctx.emit("connection", ctx.connection);
    const inVoice = ctx.voice.state === "connected";
    if (inVoice) ctx.setVoice({ state: "reconnecting" });
    ctx.after(3000, () => {
      if (ctx.world !== world) return;
      ctx.connection = { state: "connected", pingMs: 10, region: DEMO_REGION };
      ctx.emit("connection", ctx.connection);
      if (inVoice && ctx.voice.state === "reconnecting") ctx.setVoice({ state: "connected" });
    });
  }
}
