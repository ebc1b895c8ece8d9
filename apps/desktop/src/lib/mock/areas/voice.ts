// Joining and leaving voice rooms, moving and disconnecting others, the own
// mute and deafen flags, per-user volumes and push-to-talk.
import { canDisconnect, canInChannel, canMoveTo, PermissionBits as P } from "../../rules";
import { readJson, writeJson } from "../../storage";
import type { Channel, GuildSnapshot, PttBinding, Snowflake, UserVolumes, VoiceState } from "../../types";
import { STORAGE_KEYS, type MockContext } from "../context";
import { forbidden, invalidField, planLimit } from "../failures";
import { between } from "../random";
import type { VoiceRoom } from "../room";
import type { World } from "../world";
import type { AudioArea } from "./audio";
import type { StreamsArea } from "./streams";

const clampVolume = (v: number) => (Number.isFinite(v) ? Math.min(2, Math.max(0, v)) : 1);

export class VoiceArea {
  readonly #ctx: MockContext;
  readonly #room: VoiceRoom;
  readonly #streams: StreamsArea;
  readonly #audio: AudioArea;
  /** Counts joins and leaves, so a connect that was overtaken does nothing. */
  #joinAttempt = 0;

  constructor(ctx: MockContext, room: VoiceRoom, streams: StreamsArea, audio: AudioArea) {
    this.#ctx = ctx;
    this.#room = room;
    this.#streams = streams;
    this.#audio = audio;
    ctx.onRunEnd(() => {
      this.#joinAttempt++;
    });
  }

  /** Leaves the current room, if any, with the events the page expects. */
  leave(world: World): void {
    const ctx = this.#ctx;
    this.#joinAttempt++;
    if (ctx.voice.state === "idle") return;
    this.#streams.endShare(world);
    this.#streams.stopWatchingAll();
    const found = this.#room.voiceChannel(world, ctx.voice.channelId);
    if (found) {
      const own = found.snapshot.voiceStates.find((v) => v.userId === ctx.meId());
      found.snapshot.voiceStates = found.snapshot.voiceStates.filter((v) => v.userId !== ctx.meId());
      if (own) ctx.gateway("voiceStateUpdate", { ...own, channelId: null });
    }
    if (this.#room.selfSpeaking) ctx.emit("speaking", { userId: ctx.meId(), speaking: false });
    this.#room.selfSpeaking = false;
    ctx.setVoice({ state: "idle", guildId: null, channelId: null });
    this.#audio.syncLevels();
  }

  #connect(world: World, snapshot: GuildSnapshot, channel: Channel, movedBy: Snowflake | null): void {
    const ctx = this.#ctx;
    this.leave(world);
    const attempt = ++this.#joinAttempt;
    ctx.setVoice({ state: "connecting", guildId: snapshot.guild.id, channelId: channel.id });
    // The core starts its audio engine with the join.
    this.#audio.syncLevels();
    ctx.after(between(ctx.random, 450, 800), () => {
      if (attempt !== this.#joinAttempt || ctx.world !== world) return;
      ctx.setVoice({ state: "connected" });
      this.#room.pushOwnState(world, { movedBy });
      this.#audio.syncLevels();
    });
  }

  async joinVoice(channelId: Snowflake) {
    const ctx = this.#ctx;
    await ctx.wait(40);
    const world = ctx.requireWorld();
    const { snapshot, channel } = ctx.channel(world, channelId);
    if (channel.kind !== "voice") throw invalidField("channelId", "not a voice channel");
    if (!canInChannel(snapshot, channelId, P.CONNECT)) throw forbidden();
    const max = channel.voice?.maxUsers;
    const others = snapshot.voiceStates.filter((v) => v.channelId === channelId && v.userId !== ctx.meId()).length;
    if (max && others >= max) throw planLimit("channel full", "maxUsers", { limit: max });
    this.#connect(world, snapshot, channel, null);
    return null;
  }

  leaveVoice() {
    return this.#ctx.reply(60, () => {
      const world = this.#ctx.world;
      if (world) this.leave(world);
      return null;
    });
  }

  #inVoice(snapshot: GuildSnapshot, userId: Snowflake): VoiceState {
    const state = snapshot.voiceStates.find((v) => v.userId === userId && v.channelId !== null);
    if (!state) throw invalidField("userId", "not in voice");
    return state;
  }

  moveVoiceMember(guildId: Snowflake, userId: Snowflake, channelId: Snowflake) {
    const ctx = this.#ctx;
    return ctx.reply(80, () => {
      const world = ctx.requireWorld();
      const snapshot = ctx.guild(world, guildId);
      const state = this.#inVoice(snapshot, userId);
      if (!canMoveTo(snapshot, ctx.meId(), userId, channelId)) throw forbidden();
      const channel = snapshot.channels.find((c) => c.id === channelId) as Channel;
      const by = ctx.meId();
      if (userId === by) {
        ctx.gateway("voiceStateUpdate", { ...state, channelId, movedBy: by });
        this.#connect(world, snapshot, channel, by);
        return null;
      }
      ctx.after(between(ctx.random, 300, 600), () => {
        if (ctx.world !== world || !snapshot.voiceStates.includes(state)) return;
        state.channelId = channelId;
        state.movedBy = by;
        ctx.gateway("voiceStateUpdate", state);
      });
      return null;
    });
  }

  disconnectVoiceMember(guildId: Snowflake, userId: Snowflake) {
    const ctx = this.#ctx;
    return ctx.reply(80, () => {
      const world = ctx.requireWorld();
      const snapshot = ctx.guild(world, guildId);
      const state = this.#inVoice(snapshot, userId);
      if (!canDisconnect(snapshot, ctx.meId(), userId)) throw forbidden();
      if (state.streaming) this.#room.endRemoteStream(userId, state);
      this.#room.remoteSpeaking.delete(userId);
      snapshot.voiceStates = snapshot.voiceStates.filter((v) => v !== state);
      ctx.gateway("voiceStateUpdate", { ...state, channelId: null, streaming: false, movedBy: ctx.meId() });
      return null;
    });
  }

  #setSelf(flags: { muted?: boolean; deafened?: boolean }): void {
    const ctx = this.#ctx;
    const world = ctx.requireWorld();
    ctx.setVoice({
      ...(flags.muted !== undefined ? { selfMute: flags.muted } : {}),
      ...(flags.deafened !== undefined ? { selfDeaf: flags.deafened } : {}),
    });
    this.#room.pushOwnState(world);
  }

  setSelfMute(muted: boolean) {
    return this.#ctx.reply(10, () => {
      // Unmuting also undeafens.
      this.#setSelf(muted ? { muted } : { muted, deafened: false });
      return null;
    });
  }

  setSelfDeaf(deafened: boolean) {
    return this.#ctx.reply(10, () => {
      this.#setSelf({ deafened });
      return null;
    });
  }

  // ------------------------------------------------------------- volumes

  #volumes(): Record<Snowflake, UserVolumes> {
    const stored = readJson(this.#ctx.storage, STORAGE_KEYS.volumes);
    return stored && typeof stored === "object" && !Array.isArray(stored) ? (stored as Record<Snowflake, UserVolumes>) : {};
  }

  setVolume(userId: Snowflake, which: keyof UserVolumes, volume: number): null {
    const all = this.#volumes();
    const entry = all[userId] ?? { voice: 1, stream: 1 };
    entry[which] = clampVolume(volume);
    all[userId] = entry;
    writeJson(this.#ctx.storage, STORAGE_KEYS.volumes, all);
    return null;
  }

  getUserVolumes() {
    return this.#ctx.reply(20, () => this.#volumes());
  }

  // ------------------------------------------------------------- push-to-talk

  async setPushToTalk(pressed: boolean) {
    const room = this.#room;
    if (room.pttPressed && !pressed) room.pttReleasedAt = this.#ctx.now();
    room.pttPressed = pressed;
    return null;
  }

  getPttBinding() {
    return this.#ctx.reply(10, () => {
      const stored = readJson(this.#ctx.storage, STORAGE_KEYS.ptt) as { binding?: unknown } | undefined;
      return (stored?.binding ?? null) as PttBinding | null;
    });
  }

  setPttBinding(binding: object | null) {
    return this.#ctx.reply(10, () => {
      // A binding without a key code is no binding.
      const code = (binding as { code?: unknown } | null)?.code;
      writeJson(this.#ctx.storage, STORAGE_KEYS.ptt, { binding: typeof code === "string" && code.trim() !== "" ? binding : null });
      return null;
    });
  }
}
