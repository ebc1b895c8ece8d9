// The rows of the message list, built from a channel's log: a top row, a day
// separator before each calendar day, and one row per message, which says
// whether it continues the previous message's group and whether it mentions
// the signed-in user.
import type { Range } from "@tanstack/virtual-core";
import { formatDayLabel } from "../../lib/formats";
import { MESSAGE_MAX_CHARS } from "../../lib/limits";
import type { LogEntry } from "../../lib/state/logs.svelte";
import type { Snowflake } from "../../lib/types";

/** A sender's messages closer together than this form one group. */
export const GROUP_GAP_MS = 420_000;

export type ListEntry =
  | { kind: "top"; key: "top" }
  | { kind: "day"; key: string; label: string }
  | { kind: "message"; key: string; item: LogEntry; grouped: boolean; mention: boolean };

function sameDay(a: number, b: number): boolean {
  const x = new Date(a);
  const y = new Date(b);
  return x.getFullYear() === y.getFullYear() && x.getMonth() === y.getMonth() && x.getDate() === y.getDate();
}

export function buildEntries(items: readonly LogEntry[], meId: Snowflake | null, now: number = Date.now()): ListEntry[] {
  const entries: ListEntry[] = [{ kind: "top", key: "top" }];
  let previous: LogEntry | null = null;
  for (const item of items) {
    if (previous === null || !sameDay(previous.at, item.at)) {
      entries.push({ kind: "day", key: "day:" + item.key, label: formatDayLabel(item.at, now) });
      previous = null;
    }
    const grouped =
      previous !== null &&
      previous.message.authorId === item.message.authorId &&
      item.at - previous.at < GROUP_GAP_MS &&
      previous.state !== "failed";
    const mention = meId !== null && item.message.authorId !== meId && item.message.mentions.includes(meId);
    entries.push({ kind: "message", key: item.key, item, grouped, mention });
    previous = item;
  }
  return entries;
}

/** About how many characters of a message's text fit on one line, and the line's height: the
 *  guess of a long message's size, so that the list does not draw a screenful of rows that the
 *  first of them fills already. */
const CHARS_PER_LINE = 90;
const LINE_PX = 21;

/** Size guesses before a row is drawn and measured, in pixels. */
export function estimateEntrySize(entry: ListEntry | undefined, hasMore: boolean, compact: boolean): number {
  if (!entry) return 40;
  if (entry.kind === "top") return hasMore ? 56 : 132;
  if (entry.kind === "day") return 44;
  const lines = Math.ceil(Math.min(entry.item.message.content.length, MESSAGE_MAX_CHARS) / CHARS_PER_LINE);
  return (compact || entry.grouped ? 26 : 70) + Math.max(0, lines - 1) * LINE_PX;
}

/** How far beyond each edge of the view rows are drawn ahead, in pixels. */
export const OVERSCAN_PX = 800;

/**
 * The rows to draw: those in view and up to `range.overscan` more beyond each
 * edge, but only as many as it takes to pass `limitPx`. Ten ordinary rows are
 * a few hundred pixels; ten rows of messages at the length bound are ten
 * screens of text, laid out and painted for nothing.
 */
export function rowsToDraw(range: Range, sizeOf: (index: number) => number, limitPx: number = OVERSCAN_PX): number[] {
  let start = range.startIndex;
  for (let px = 0, n = 0; start > 0 && n < range.overscan && px < limitPx; n++) px += sizeOf(--start);
  let end = range.endIndex;
  for (let px = 0, n = 0; end < range.count - 1 && n < range.overscan && px < limitPx; n++) px += sizeOf(++end);
  const rows = new Array<number>(end - start + 1);
  for (let i = 0; i < rows.length; i++) rows[i] = start + i;
  return rows;
}

export const IMAGE_TYPES: ReadonlySet<string> = new Set(["image/png", "image/jpeg", "image/gif", "image/webp"]);

/** An inline image's drawn size: fitted into 400 by 300, never enlarged. */
export function fitImage(width: number, height: number): { width: number; height: number } {
  const factor = Math.min(400 / width, 300 / height, 1);
  return { width: Math.max(1, Math.round(width * factor)), height: Math.max(1, Math.round(height * factor)) };
}
