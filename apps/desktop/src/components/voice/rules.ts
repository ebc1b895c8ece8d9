// The voice screens' pure rules: connection quality and its colours, the
// signal bars, the statistics colours, the sparkline's geometry, who may drag
// whom where, the stream stage's rectangle in physical pixels and the share
// picker's locks and corrections.
import {
  autoResolution,
  bestFps,
  canInChannel,
  canModerate,
  canMoveTo,
  isChannelFull,
  planAllows,
  PermissionBits,
  withinServerCap,
} from "../../lib/rules";
import { texts } from "../../lib/texts";
import type {
  Channel,
  ConnectionState,
  GuildSnapshot,
  Snowflake,
  VoiceConnection,
  VoiceState,
  VoiceStats,
} from "../../lib/types";

// ------------------------------------------------------------------ quality

export type Quality = "good" | "fair" | "poor" | "unknown";

export const PING_BOUNDS = { warn: 60, bad: 120 } as const;
export const LOSS_BOUNDS = { warn: 1, bad: 5 } as const;
export const JITTER_BOUNDS = { warn: 30, bad: 60 } as const;

/** The larger of the two losses of a sample, 0 without one. */
export function worstLoss(sample: Pick<VoiceStats, "lossInPct" | "lossOutPct"> | null | undefined): number {
  if (!sample) return 0;
  return Math.max(sample.lossInPct ?? 0, sample.lossOutPct ?? 0);
}

export function connectionQuality(
  voice: VoiceConnection,
  connection: ConnectionState,
  pingMs: number | null,
  latest: Pick<VoiceStats, "lossInPct" | "lossOutPct"> | null,
): Quality {
  if (voice !== "connected" || connection !== "connected") return "poor";
  if (pingMs === null) return "unknown";
  const loss = worstLoss(latest);
  if (pingMs > PING_BOUNDS.bad || loss > LOSS_BOUNDS.bad) return "poor";
  if (pingMs > PING_BOUNDS.warn || loss > LOSS_BOUNDS.warn) return "fair";
  return "good";
}

export const COLORS = {
  // The text shades: these colour the voice state and the statistics as well as the bars.
  ok: "var(--ok-text)",
  warn: "var(--warn-text)",
  danger: "var(--danger)",
  text2: "var(--text2)",
  text3: "var(--text3)",
  accentText: "var(--accent-text)",
  bg4: "var(--bg4)",
  border: "var(--border)",
} as const;

/** While connecting or reconnecting everything is in the warning colour. */
export function qualityColor(voice: VoiceConnection, quality: Quality): string {
  if (voice === "connecting" || voice === "reconnecting") return COLORS.warn;
  return { good: COLORS.ok, fair: COLORS.warn, unknown: COLORS.text2, poor: COLORS.danger }[quality];
}

/** The panel's state line and the connection state it takes its colour from: without the sound
 *  server a connected call neither hears nor sends, so it reads as a connection being made. */
export function voiceLine(voice: VoiceConnection, soundServerLost: boolean): { text: string; colorOf: VoiceConnection } {
  if (soundServerLost && voice === "connected") return { text: texts.voice.soundServerLost, colorOf: "reconnecting" };
  return { text: texts.voice.state[voice], colorOf: voice };
}

export const BARS_LIT: Readonly<Record<Quality, number>> = { good: 3, fair: 2, poor: 1, unknown: 0 };

/** The three bars of the 18 by 18 signal icon. */
export const SIGNAL_BARS = [0, 1, 2].map((i) => ({ x: 2 + 5.5 * i, y: 12 - 4 * i, width: 3.5, height: 4 + 4 * i, rx: 1 }));

/** The colour of a statistic against its warning and bad bounds. */
export function statColor(value: number | null | undefined, warn: number, bad: number): string {
  if (value === null || value === undefined || !Number.isFinite(value)) return COLORS.text3;
  if (value > bad) return COLORS.danger;
  if (value > warn) return COLORS.warn;
  return COLORS.ok;
}

// ---------------------------------------------------------------- sparkline

export const SPARK_WIDTH = 200;

export interface SparkSeries {
  values: readonly (number | null | undefined)[];
  color: string;
}

export interface SparkShape {
  lines: { points: string; color: string }[];
  dots: { cx: number; cy: number; color: string }[];
  baseY: number;
}

const oneDecimal = (v: number) => Math.round(v * 10) / 10;
const usable = (v: number | null | undefined): v is number => typeof v === "number" && Number.isFinite(v);

/** Each series sits against the right edge; a gap breaks its line, and a
 *  lone point between gaps becomes a dot. */
export function sparkline(series: readonly SparkSeries[], slots: number, minMax: number, height = 32): SparkShape {
  let largest = minMax;
  for (const s of series) for (const v of s.values) if (usable(v) && v > largest) largest = v;
  const top = 1.1 * largest;
  const lines: SparkShape["lines"] = [];
  const dots: SparkShape["dots"] = [];
  for (const s of series) {
    const values = s.values.slice(-slots);
    const n = values.length;
    let run: [number, number][] = [];
    const flush = () => {
      if (run.length === 1) dots.push({ cx: run[0]![0], cy: run[0]![1], color: s.color });
      else if (run.length > 1) lines.push({ points: run.map(([x, y]) => `${x},${y}`).join(" "), color: s.color });
      run = [];
    };
    values.forEach((v, i) => {
      if (!usable(v)) return flush();
      const slot = slots - n + i;
      const x = oneDecimal((slot / Math.max(1, slots - 1)) * SPARK_WIDTH);
      const y = oneDecimal(height - 1 - (top > 0 ? (Math.min(v, top) / top) * (height - 2) : 0));
      run.push([x, y]);
    });
    flush();
  }
  return { lines, dots, baseY: height - 0.5 };
}

// -------------------------------------------------------------------- moves

export interface VoiceDragRecord {
  guildId: Snowflake;
  userId: Snowflake;
  fromChannelId: Snowflake;
}

/** Oneself always; another member with MOVE_MEMBERS here and a higher rank. */
export function canDragMember(snapshot: GuildSnapshot, meId: Snowflake | null, userId: Snowflake, channelId: Snowflake): boolean {
  if (meId === null) return false;
  if (userId === meId) return true;
  return canInChannel(snapshot, channelId, PermissionBits.MOVE_MEMBERS) && canModerate(snapshot, meId, userId);
}

export function acceptsDrop(
  snapshot: GuildSnapshot,
  meId: Snowflake | null,
  record: VoiceDragRecord | null,
  channel: Channel,
): boolean {
  if (!record || meId === null || record.guildId !== snapshot.guild.id || record.fromChannelId === channel.id) return false;
  if (record.userId === meId) return canInChannel(snapshot, channel.id, PermissionBits.CONNECT) && !isChannelFull(snapshot, channel);
  return canMoveTo(snapshot, meId, record.userId, channel.id);
}

// ------------------------------------------------------------------- stage

export interface InlineRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** The stage's page rectangle in whole physical pixels, never negative. */
export function inlineRect(box: InlineRect, devicePixelRatio: number | undefined): InlineRect {
  const ratio = devicePixelRatio && Number.isFinite(devicePixelRatio) && devicePixelRatio > 0 ? devicePixelRatio : 1;
  const px = (v: number) => Math.max(0, Math.round(v * ratio));
  return { x: px(box.x), y: px(box.y), width: px(box.width), height: px(box.height) };
}

/** The voice states of the guild that watch `streamerId`, other than the streamer's. */
export function viewersOf(snapshot: GuildSnapshot, streamerId: Snowflake): VoiceState[] {
  return snapshot.voiceStates.filter((v) => v.userId !== streamerId && v.channelId !== null && (v.watching ?? []).includes(streamerId));
}

// ------------------------------------------------------------------ sharing

export const RESOLUTION_CHOICES = ["auto", "720p", "1080p", "1440p", "source"] as const;
export const FPS_CHOICES = [15, 30, 60] as const;

/** Why an option cannot be chosen, or null when it can. */
export function lockHint(plan: string, resolution: string, fps: number): string | null {
  const plans = planAllows(plan, resolution, fps);
  const cap = withinServerCap(resolution, fps);
  if (plans && cap) return null;
  return cap ? texts.share.locked : texts.share.serverLocked;
}

export const resolutionLock = (plan: string, resolution: string) => lockHint(plan, resolution, 15);

/** A resolution the plan or the cap refuses becomes "auto"; then the frame
 *  rate falls to the best one both allow with it. */
export function correctChoice(plan: string, choice: { resolution: string; fps: number }): { resolution: string; fps: number } {
  const resolution = resolutionLock(plan, choice.resolution) === null ? choice.resolution : "auto";
  const fps = lockHint(plan, resolution, choice.fps) === null ? choice.fps : bestFps(plan, resolution);
  return { resolution, fps };
}

export function sentResolution(plan: string, resolution: string): string {
  return resolution === "auto" ? autoResolution(plan) : resolution;
}

/** A screen has no application sound: a stored "app" shows and goes as "system". */
export function shownAudio(kind: string, audio: string): string {
  return kind === "screen" && audio === "app" ? "system" : audio;
}

export interface NamedSource {
  kind: string;
  id: string;
  title: string;
  primary: boolean;
  width: number | null;
  height: number | null;
  app: string | null;
  /** The engine found the window to be Kestro's own (its process or one it started). */
  own?: boolean;
}

/** A window of Kestro itself, whose sound is never shared: the engine's answer, which follows
 *  the process and not its name. */
export function isOwnWindow(source: NamedSource): boolean {
  return source.kind === "window" && source.own === true;
}

export function sourceName(source: NamedSource, all: readonly NamedSource[]): string {
  if (source.kind === "screen") return texts.share.screenName(all.filter((s) => s.kind === "screen").indexOf(source) + 1);
  return source.title || source.app || texts.share.untitled;
}

export function sourceSubtitle(source: NamedSource): string {
  if (source.kind === "screen") {
    const parts: string[] = [];
    if (source.primary) parts.push(texts.share.primary);
    if (source.width && source.height) parts.push(texts.share.sharingSize(source.width, source.height));
    return parts.join(" · ");
  }
  return source.app && source.app !== source.title ? source.app : "";
}
