// Voice and streams as the main store keeps them: the own connection and
// flags, who speaks and streams, levels and statistics, per-user volumes,
// screen sharing and the streams watched, popped out, inline or parked.
import { SvelteMap, SvelteSet } from "svelte/reactivity";
import { isolated } from "../bidi";
import { memberDisplayName } from "../rules";
import { texts } from "../texts";
import type {
  AudioLevels,
  DeviceError,
  GuildSnapshot,
  ShareSize,
  ShareState,
  Snowflake,
  VoiceActivity,
  UserVolumes,
  VoiceConnection,
  VoiceNotice,
  VoiceState,
  VoiceStats,
  VoiceStatus,
} from "../types";
import type { StoreServices, StoreView } from "./store-context";

export interface OwnVoice {
  state: VoiceConnection;
  channelId: Snowflake | null;
}

export interface ParkedStream {
  userId: Snowflake;
  channelId: Snowflake;
}

export const STATS_HISTORY = 35;
export const VOLUME_DELAY_MS = 60;
export const DEFAULT_VOLUME: Readonly<UserVolumes> = { voice: 1, stream: 1 };
export const VOLUME_MIN = 0;
export const VOLUME_MAX = 2;

function replaceAll(set: Set<Snowflake>, ids: readonly Snowflake[]): void {
  const wanted = new Set(ids);
  for (const id of set) if (!wanted.has(id)) set.delete(id);
  for (const id of wanted) set.add(id);
}

const clampVolume = (value: number) => Math.min(VOLUME_MAX, Math.max(VOLUME_MIN, value));

export class VoiceStore {
  readonly #services: StoreServices;
  readonly #store: StoreView;

  voice = $state.raw<OwnVoice>({ state: "idle", channelId: null });
  selfMute = $state(false);
  selfDeaf = $state(false);
  levels = $state.raw<AudioLevels>({ inputDb: -100, voiceDb: -100, speaking: false });
  share = $state.raw<ShareState>({ sharing: false });
  stats = $state.raw<VoiceStats[]>([]);
  shareAudioFailed = $state(false);
  /** The share is of a Kestro window with its application's sound: there is none to take,
   *  since Kestro never shares its own sound. */
  shareAudioOwn = $state(false);
  deviceError = $state.raw<DeviceError | null>(null);
  /** The sound server does not answer: no device works, and the engine is reaching for it. */
  soundServerLost = $state(false);
  inlineStream = $state<Snowflake | null>(null);
  parkedStream = $state.raw<ParkedStream | null>(null);

  readonly speaking = new SvelteSet<Snowflake>();
  readonly live = new SvelteSet<Snowflake>();
  readonly watching = new SvelteSet<Snowflake>();
  readonly volumes = new SvelteMap<Snowflake, UserVolumes>();

  readonly #volumeTimers = new Map<string, ReturnType<typeof setTimeout>>();
  /** The voice volume from before a local mute, to restore on unmute. */
  readonly #mutedVolume = new Map<Snowflake, number>();
  #muteBeforeDeaf = false;
  #parking: Promise<void> | null = null;
  /** While the microphone or the sound output has failed: the toast saying so (-1 when
   *  none of ours is known to show it). */
  #inputFault: number | null = null;
  #outputFault: number | null = null;
  /** Each side's last fault, for the one still failed when the other comes back. */
  #inputError: DeviceError | null = null;
  #outputError: DeviceError | null = null;
  /** The toast saying the sound server is away, while it is. */
  #soundServerToast: number | null = null;

  voiceChannel = $derived.by(() => {
    const id = this.voice.channelId;
    return id === null ? null : (this.#store.channelIndex.get(id) ?? null);
  });
  inVoice = $derived(this.voice.state !== "idle" && this.voice.channelId !== null);
  latestStats = $derived(this.stats.length > 0 ? this.stats[this.stats.length - 1]! : null);

  constructor(services: StoreServices, store: StoreView) {
    this.#services = services;
    this.#store = store;
  }

  get mutedVolume(): ReadonlyMap<Snowflake, number> {
    return this.#mutedVolume;
  }

  reset(): void {
    this.voice = { state: "idle", channelId: null };
    this.share = { sharing: false };
    this.stats = [];
    this.selfMute = false;
    this.selfDeaf = false;
    this.deviceError = null;
    this.soundServerLost = false;
    this.#soundServerToast = null;
    this.#inputFault = null;
    this.#outputFault = null;
    this.#inputError = null;
    this.#outputError = null;
    this.speaking.clear();
    this.live.clear();
    this.watching.clear();
    this.parkedStream = null;
    this.volumes.clear();
  }

  volumeOf(userId: Snowflake): UserVolumes {
    return this.volumes.get(userId) ?? DEFAULT_VOLUME;
  }

  loadVolumes(volumes: Record<Snowflake, UserVolumes> | null): void {
    for (const [userId, v] of Object.entries(volumes ?? {})) this.volumes.set(userId, { voice: v.voice, stream: v.stream });
  }

  // ------------------------------------------------------------ client events

  applyVoiceStatus(status: VoiceStatus): void {
    const sounds = this.#services.sounds;
    const previous = this.voice.state;
    if (status.state === "connected" && previous === "connecting") sounds.play("join");
    if (status.state === "idle" && (previous === "connected" || previous === "reconnecting")) sounds.play("leave");
    this.voice = { state: status.state, channelId: status.channelId ?? null };
    if (typeof status.selfMute === "boolean") this.selfMute = status.selfMute;
    if (typeof status.selfDeaf === "boolean") this.selfDeaf = status.selfDeaf;
    if (status.state === "idle") {
      this.stats = [];
      this.share = { sharing: false };
      this.shareAudioFailed = false;
      this.shareAudioOwn = false;
      this.watching.clear();
      this.parkedStream = null;
      const meId = this.#store.meId;
      if (meId !== null) this.speaking.delete(meId);
    }
  }

  onNotice(notice: VoiceNotice): void {
    const { toasts } = this.#services;
    if (notice.kind === "otherDevice") {
      toasts.info(texts.voice.otherDevice, texts.voice.otherDeviceDetail);
      return;
    }
    const store = this.#store;
    const gm = store.member(notice.guildId, notice.by);
    const actor = memberDisplayName(gm?.user ?? store.user(notice.by), gm?.member ?? null);
    if (notice.kind === "moved") {
      const channel = store.guild(notice.guildId)?.channels.find((c) => c.id === notice.channelId);
      toasts.info(texts.voice.movedBy(isolated(actor), isolated(channel?.name ?? "")));
    } else {
      toasts.info(texts.voice.disconnectedBy(isolated(actor)));
    }
  }

  onSpeaking(userId: Snowflake, speaking: boolean): void {
    if (speaking) this.speaking.add(userId);
    else this.speaking.delete(userId);
    // The own transmit gate opens only on captured sound: the microphone is back.
    if (speaking && userId === this.#store.meId && this.#inputFault !== null) this.onDeviceRecovered(true);
  }

  /** The media's own news of a stream. The live mark follows the server's voice states, in
   *  voice or not (the core reports every stream ended when the user leaves, while the server
   *  still has them live); an ended stream ends only the watching of it. */
  onStream(userId: Snowflake, live: boolean): void {
    if (!live) this.#mediaEnded(userId);
  }

  onShareState(share: ShareState): void {
    this.share = share;
    if (!share.sharing) {
      this.shareAudioFailed = false;
      this.shareAudioOwn = false;
    }
  }

  onStats(stats: VoiceStats): void {
    this.stats = [...this.stats, stats].slice(-STATS_HISTORY);
  }

  onDeviceError(error: DeviceError): void {
    this.deviceError = error;
    const { toasts } = this.#services;
    const text = error.input ? texts.audio.deviceError.input : texts.audio.deviceError.output;
    // A fault already on screen is not shown twice; its toast is the one to drop later.
    const toast =
      toasts.error(text, texts.audio.deviceErrorHint) ??
      toasts.items.find((t) => t.kind === "error" && t.text === text)?.id ??
      -1;
    if (error.input) [this.#inputFault, this.#inputError] = [toast, error];
    else [this.#outputFault, this.#outputError] = [toast, error];
    if (!error.input) return;
    // No sound is captured now, so the own gate's closing may never come.
    const meId = this.#store.meId;
    if (meId !== null) this.speaking.delete(meId);
  }

  /** The sound server went away or answers again. While it is away that is the one notice,
   *  kept until it answers: no device is at fault, and the user has nothing to pick. */
  onSoundServer(answering: boolean): void {
    const { toasts } = this.#services;
    if (answering) {
      this.soundServerLost = false;
      if (this.#soundServerToast !== null) toasts.dismiss(this.#soundServerToast);
      this.#soundServerToast = null;
      return;
    }
    if (this.soundServerLost) return;
    this.soundServerLost = true;
    this.#soundServerToast = toasts.show({
      kind: "error",
      text: texts.audio.soundServerLost,
      detail: texts.audio.soundServerLostHint,
    });
    // Nothing is captured while it is away.
    const meId = this.#store.meId;
    if (meId !== null) this.speaking.delete(meId);
  }

  /** The device of that side works again: its fault leaves the screen. */
  onDeviceRecovered(input: boolean): void {
    const toast = input ? this.#inputFault : this.#outputFault;
    if (toast !== null && toast >= 0) this.#services.toasts.dismiss(toast);
    if (input) [this.#inputFault, this.#inputError] = [null, null];
    else [this.#outputFault, this.#outputError] = [null, null];
    // The settings' notice moves to the side still failed, if any.
    if (this.deviceError?.input === input) this.deviceError = input ? this.#outputError : this.#inputError;
  }

  onWatching(userId: Snowflake, watching: boolean): void {
    if (watching) this.watching.add(userId);
    else {
      this.watching.delete(userId);
      if (this.inlineStream === userId) {
        this.inlineStream = null;
        this.setStageFullscreen(false);
      }
    }
  }

  /** After lost events: who speaks, the own share and the watched streams become the core's
   *  current ones; a stream no longer watched leaves the inline view. */
  async readActivity(): Promise<void> {
    let activity: VoiceActivity | null;
    try {
      activity = (await this.#services.backend.getVoiceActivity()) as VoiceActivity | null;
    } catch {
      return; // The next resync reads it again.
    }
    if (!activity) return;
    replaceAll(this.speaking, activity.speaking);
    this.onShareState(activity.share);
    replaceAll(this.watching, activity.watching);
    if (this.inlineStream !== null && !this.watching.has(this.inlineStream)) {
      this.inlineStream = null;
      this.setStageFullscreen(false);
    }
  }

  /** The live streams are exactly those of these guilds. */
  setStreamers(guilds: readonly GuildSnapshot[]): void {
    this.live.clear();
    for (const g of guilds) this.addStreamers(g);
  }

  addStreamers(snapshot: GuildSnapshot): void {
    for (const v of snapshot.voiceStates) if (v.streaming && v.channelId) this.live.add(v.userId);
  }

  /** A voice state the store has just put into its guild, after `previous`. */
  onVoiceState(state: VoiceState, previous: VoiceState | null): void {
    const own = this.voice;
    if (own.state === "connected" && own.channelId !== null && state.userId !== this.#store.meId) {
      const was = previous?.channelId === own.channelId;
      const is = state.channelId === own.channelId;
      if (!was && is) this.#services.sounds.play("userJoin");
      if (was && !is) this.#services.sounds.play("userLeave");
    }
    if (state.streaming && state.channelId) this.live.add(state.userId);
    else this.#streamEnded(state.userId);
    if (!state.channelId) this.speaking.delete(state.userId);
  }

  #streamEnded(userId: Snowflake): void {
    this.live.delete(userId);
    this.#mediaEnded(userId);
  }

  #mediaEnded(userId: Snowflake): void {
    this.watching.delete(userId);
    if (this.parkedStream?.userId === userId) this.parkedStream = null;
  }

  // -------------------------------------------------------------------- voice

  async joinVoice(channelId: Snowflake): Promise<void> {
    if (this.voice.channelId === channelId && this.voice.state !== "idle") return;
    const before = this.voice;
    this.voice = { state: "connecting", channelId };
    try {
      await this.#services.backend.joinVoice(channelId);
    } catch (error) {
      this.voice = before.state === "idle" ? { state: "idle", channelId: null } : before;
      this.#services.errorToast(error, texts.errors.voiceFailed);
    }
  }

  async leaveVoice(): Promise<void> {
    try {
      await this.#services.backend.leaveVoice();
    } catch (error) {
      this.#services.errorToast(error);
    }
  }

  async moveVoiceMember(guildId: Snowflake, userId: Snowflake, channelId: Snowflake): Promise<void> {
    try {
      await this.#services.backend.moveVoiceMember(guildId, userId, channelId);
    } catch (error) {
      this.#services.errorToast(error, texts.voiceMod.moveFailed);
    }
  }

  async disconnectVoiceMember(guildId: Snowflake, userId: Snowflake): Promise<void> {
    try {
      await this.#services.backend.disconnectVoiceMember(guildId, userId);
    } catch (error) {
      this.#services.errorToast(error, texts.voiceMod.disconnectFailed);
    }
  }

  async toggleMute(): Promise<void> {
    const { backend, sounds } = this.#services;
    sounds.play(this.selfMute || this.selfDeaf ? "unmute" : "mute");
    try {
      if (this.selfDeaf) {
        this.selfDeaf = false;
        this.selfMute = false;
        await backend.setSelfDeaf(false);
        await backend.setSelfMute(false);
      } else {
        this.selfMute = !this.selfMute;
        await backend.setSelfMute(this.selfMute);
      }
    } catch (error) {
      this.#services.errorToast(error);
    }
  }

  async toggleDeaf(): Promise<void> {
    const { backend, sounds } = this.#services;
    sounds.play(this.selfDeaf ? "unmute" : "mute");
    try {
      if (this.selfDeaf) {
        this.selfDeaf = false;
        this.selfMute = this.#muteBeforeDeaf;
        await backend.setSelfDeaf(false);
        await backend.setSelfMute(this.#muteBeforeDeaf);
      } else {
        this.#muteBeforeDeaf = this.selfMute;
        this.selfDeaf = true;
        this.selfMute = true;
        await backend.setSelfDeaf(true);
      }
    } catch (error) {
      this.#services.errorToast(error);
    }
  }

  // ------------------------------------------------------------------ volumes

  setVoiceVolume(userId: Snowflake, value: number): void {
    const voice = clampVolume(value);
    this.volumes.set(userId, { ...this.volumeOf(userId), voice });
    if (voice > 0) this.#mutedVolume.delete(userId);
    this.#sendVolume("voice:" + userId, () => this.#services.backend.setUserVolume(userId, voice));
  }

  setStreamVolume(userId: Snowflake, value: number): void {
    const stream = clampVolume(value);
    this.volumes.set(userId, { ...this.volumeOf(userId), stream });
    this.#sendVolume("stream:" + userId, () => this.#services.backend.setStreamVolume(userId, stream));
  }

  /** A slider sends only where it comes to rest: each change restarts the
   *  key's short wait. */
  #sendVolume(key: string, send: () => Promise<unknown>): void {
    const pending = this.#volumeTimers.get(key);
    if (pending !== undefined) clearTimeout(pending);
    this.#volumeTimers.set(
      key,
      setTimeout(() => {
        this.#volumeTimers.delete(key);
        send().catch((error) => this.#services.errorToast(error));
      }, VOLUME_DELAY_MS),
    );
  }

  toggleLocalMute(userId: Snowflake): void {
    const current = this.volumeOf(userId).voice;
    if (current === 0) {
      const restore = this.#mutedVolume.get(userId) ?? 1;
      this.#mutedVolume.delete(userId);
      this.setVoiceVolume(userId, restore);
    } else {
      this.#mutedVolume.set(userId, current);
      this.setVoiceVolume(userId, 0);
    }
  }

  resetVolumes(userId: Snowflake): void {
    this.#mutedVolume.delete(userId);
    this.setVoiceVolume(userId, 1);
    this.setStreamVolume(userId, 1);
  }

  isLocallyMuted(userId: Snowflake): boolean {
    return this.volumeOf(userId).voice === 0;
  }

  // ------------------------------------------------------------------ sharing

  async startShare(
    sourceId: string,
    kind: string,
    resolution: string,
    fps: number,
    content: string,
    cursor: boolean,
    audio: string,
    ownWindow = false,
  ): Promise<boolean> {
    try {
      const size = (await this.#services.backend.startScreenShare(sourceId, kind, resolution, fps, content, cursor, audio)) as ShareSize;
      this.share = { sharing: true, width: size.width, height: size.height };
      this.shareAudioOwn = ownWindow && audio === "app" && size.audio === false;
      this.shareAudioFailed = audio !== "none" && size.audio === false && !this.shareAudioOwn;
      return true;
    } catch (error) {
      this.#services.errorToast(error);
      return false;
    }
  }

  async stopShare(): Promise<void> {
    try {
      await this.#services.backend.stopScreenShare();
      this.share = { sharing: false };
    } catch (error) {
      this.#services.errorToast(error);
    }
  }

  // ------------------------------------------------------------------ streams

  async watch(userId: Snowflake): Promise<void> {
    if (this.parkedStream?.userId === userId) this.parkedStream = null;
    try {
      await this.#services.backend.watchStream(userId, true);
      this.watching.add(userId);
      this.#services.toasts.info(texts.share.watchOpened(this.#store.nameIn(this.voiceChannel?.guild.guild.id, userId)));
    } catch (error) {
      this.#services.errorToast(error);
    }
  }

  async stopWatching(userId: Snowflake): Promise<void> {
    if (this.parkedStream?.userId === userId) this.parkedStream = null;
    if (this.inlineStream === userId) {
      this.inlineStream = null;
      this.setStageFullscreen(false);
    }
    try {
      await this.#services.backend.stopWatching(userId);
    } catch (error) {
      this.#services.errorToast(error);
    } finally {
      this.watching.delete(userId);
    }
  }

  async watchInline(userId: Snowflake): Promise<void> {
    const backend = this.#services.backend;
    try {
      if (!this.watching.has(userId)) {
        await backend.watchStream(userId, false);
        this.watching.add(userId);
      }
      await backend.showInlineStream(userId);
      this.inlineStream = userId;
    } catch (error) {
      this.#services.errorToast(error);
    }
  }

  async popOutStream(userId: Snowflake): Promise<void> {
    this.setStageFullscreen(false);
    try {
      await this.#services.backend.openStreamWindow(userId);
      if (this.inlineStream === userId) await this.hideInline();
    } catch (error) {
      this.#services.errorToast(error);
    }
  }

  async hideInline(): Promise<void> {
    this.inlineStream = null;
    this.setStageFullscreen(false);
    await this.#services.backend.hideInlineStream().catch(() => {});
  }

  async parkInline(): Promise<void> {
    const userId = this.inlineStream;
    if (userId === null) return;
    const channelId = this.voice.channelId;
    this.parkedStream = this.voice.state !== "idle" && channelId !== null ? { userId, channelId } : null;
    this.#parking = (async () => {
      await this.hideInline();
      await this.#services.backend.stopWatching(userId).catch(() => {});
      this.watching.delete(userId);
    })();
    await this.#parking;
  }

  async resumeInline(): Promise<void> {
    const parked = this.parkedStream;
    this.parkedStream = null;
    if (!parked) return;
    if (this.#parking) await this.#parking;
    if (parked.channelId !== this.voice.channelId || this.watching.has(parked.userId)) return;
    const state = this.voiceChannel?.guild.voiceStates.find((v) => v.userId === parked.userId);
    if (state?.channelId !== parked.channelId || !state.streaming) return;
    await this.watchInline(parked.userId);
  }

  setStageFullscreen(on: boolean): void {
    const ui = this.#services.ui;
    if (ui.stageFullscreen === on) return;
    ui.stageFullscreen = on;
    this.#services.backend.setFullscreen(on).catch(() => {});
  }
}
