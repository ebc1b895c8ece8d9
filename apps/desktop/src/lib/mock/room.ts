// The user's side of the voice room the demo keeps: what they watch and
// share, who talks, and the push-to-talk key. Voice, streams, audio levels and
// the simulation all read and change it.
import type { Snowflake, VoiceState } from "../types";
import type { MockContext } from "./context";
import { voiceState, type World } from "./world";

export class VoiceRoom {
  readonly #ctx: MockContext;

  watching = new Set<Snowflake>();
  sharing: { width: number; height: number } | null = null;
  remoteSpeaking = new Set<Snowflake>();
  selfSpeaking = false;
  // The key's state outlives a sign-in, as a held key would.
  pttPressed = false;
  pttReleasedAt = -Infinity;

  constructor(ctx: MockContext) {
    this.#ctx = ctx;
    ctx.onRunEnd(() => {
      this.watching = new Set();
      this.sharing = null;
      this.remoteSpeaking = new Set();
      this.selfSpeaking = false;
    });
  }

  /** The voice channel the id names, or null. */
  voiceChannel(world: World, channelId: Snowflake | null) {
    if (channelId === null) return null;
    for (const snapshot of world.guilds) {
      const channel = snapshot.channels.find((c) => c.id === channelId);
      if (channel) return { snapshot, channel };
    }
    return null;
  }

  /** Publishes the own voice state from the current flags. */
  pushOwnState(world: World, extra: Partial<VoiceState> = {}): void {
    const ctx = this.#ctx;
    const found = this.voiceChannel(world, ctx.voice.channelId);
    if (!found || ctx.voice.state !== "connected") return;
    const { snapshot, channel } = found;
    const state = voiceState(snapshot.guild.id, ctx.meId(), channel.id, {
      selfMute: ctx.voice.selfMute || ctx.voice.selfDeaf,
      selfDeaf: ctx.voice.selfDeaf,
      streaming: this.sharing !== null,
      watching: [...this.watching],
      ...extra,
    });
    snapshot.voiceStates = [...snapshot.voiceStates.filter((v) => v.userId !== state.userId), state];
    ctx.gateway("voiceStateUpdate", state);
  }

  /** Ends a remote user's stream and stops watching it. */
  endRemoteStream(userId: Snowflake, state: VoiceState): void {
    state.streaming = false;
    this.#ctx.emit("stream", { userId, live: false });
    if (this.watching.delete(userId)) this.#ctx.emit("watching", { userId, watching: false });
  }
}
