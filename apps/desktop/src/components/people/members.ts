// The member list's flat entries: a header per group, then its members.
import { memberGroups } from "../../lib/rules";
import type { GroupView, MemberSlot } from "../../lib/state/member-order";
import { texts } from "../../lib/texts";
import type { GuildMember, GuildSnapshot, PresenceStatus, Snowflake } from "../../lib/types";

export type MemberEntry =
  | { kind: "header"; key: string; label: string }
  | { kind: "member"; key: string; member: GuildMember; name: string; offline: boolean; owner: boolean };

/** The rows' heights before any is drawn; the list then uses those it measures
 *  (they follow the font size). Every row of a kind has the same height. */
export const HEADER_SIZE = 36;
export const MEMBER_SIZE = 44;

export interface RowSizes {
  header: number;
  member: number;
}

export const MEMBER_LABELS = () => ({ owner: texts.members.owner, online: texts.members.online, offline: texts.members.offline });

export function groupHeader(group: GroupView): string {
  return group.id === "owner" ? group.label : texts.members.group(group.label, group.size);
}

/**
 * The list's entries, made one at a time as the list asks for them: a guild
 * of a hundred thousand members shows a screenful, so the rest are never made.
 * Every row of a kind has one height, so where an entry stands and which one
 * stands at a height are found group by group, never entry by entry.
 */
export class MemberEntries implements Iterable<MemberEntry> {
  readonly groups: readonly GroupView[];
  readonly length: number;
  /** Where each group's header stands. */
  readonly #starts: number[] = [];

  constructor(groups: readonly GroupView[]) {
    this.groups = groups;
    let at = 0;
    for (const group of groups) {
      this.#starts.push(at);
      at += 1 + group.size;
    }
    this.length = at;
  }

  /** The group of an entry and its place among the group's members (-1: the header). */
  #locate(index: number): [GroupView, number] | null {
    if (!(index >= 0 && index < this.length)) return null;
    let g = 0;
    while (g + 1 < this.#starts.length && (this.#starts[g + 1] as number) <= index) g++;
    return [this.groups[g] as GroupView, index - (this.#starts[g] as number) - 1];
  }

  at(index: number): MemberEntry | undefined {
    const found = this.#locate(index);
    if (found === null) return undefined;
    const [group, offset] = found;
    if (offset < 0) return { kind: "header", key: "h:" + group.id, label: groupHeader(group) };
    const slot = group.at(offset) as MemberSlot;
    return {
      kind: "member",
      key: group.id + ":" + slot.id,
      member: slot.entry,
      name: slot.name,
      offline: group.id === "offline",
      owner: group.id === "owner",
    };
  }

  /** The entry's top, `padding` above the first. */
  offsetOf(index: number, sizes: RowSizes, padding = 0): number {
    const headers = this.#starts.filter((s) => s < index).length;
    return padding + headers * sizes.header + (index - headers) * sizes.member;
  }

  /** The entry at a height (the first or the last one past either end). */
  indexAt(y: number, sizes: RowSizes, padding = 0): number {
    let top = padding;
    for (let g = 0; g < this.groups.length; g++) {
      const size = (this.groups[g] as GroupView).size;
      const bottom = top + sizes.header + size * sizes.member;
      const start = this.#starts[g] as number;
      if (y < bottom || g === this.groups.length - 1) {
        if (y < top + sizes.header) return start;
        return Math.min(start + size, start + 1 + Math.floor((y - top - sizes.header) / sizes.member));
      }
      top = bottom;
    }
    return 0;
  }

  /** The height of every entry together. */
  totalSize(sizes: RowSizes): number {
    return this.offsetOf(this.length, sizes);
  }

  *[Symbol.iterator](): Iterator<MemberEntry> {
    for (let i = 0; i < this.length; i++) yield this.at(i) as MemberEntry;
  }
}

/** The member list's entries from a full sort of `members`: what the kept order must equal. */
export function memberEntries(
  snapshot: GuildSnapshot,
  presenceOf: (userId: Snowflake) => PresenceStatus | string,
  members: readonly GuildMember[] = snapshot.members,
): MemberEntries {
  const groups = memberGroups(snapshot, presenceOf, MEMBER_LABELS(), members);
  return new MemberEntries(
    groups.map((g) => ({
      id: g.id,
      label: g.label,
      size: g.members.length,
      at: (o: number) => {
        const entry = g.members[o];
        return entry && { id: entry.member.userId, group: g.id, name: g.names[o] as string, entry };
      },
    })),
  );
}

export const LIST_PADDING = { start: 8, end: 12 };
/** Rows drawn beyond the view either side, so that a scroll shows no gap before the next frame. */
export const LIST_OVERSCAN = 12;

export interface ShownRow {
  index: number;
  entry: MemberEntry;
  top: number;
}

/** The rows a list scrolled to `top` shows in a view of `height`, with some beyond either side, and the list's whole height. */
export function shownRows(entries: MemberEntries, top: number, height: number, sizes: RowSizes): { rows: ShownRow[]; total: number } {
  const total = entries.totalSize(sizes) + LIST_PADDING.start + LIST_PADDING.end;
  const rows: ShownRow[] = [];
  if (entries.length === 0) return { rows, total };
  const first = Math.max(0, entries.indexAt(top, sizes, LIST_PADDING.start) - LIST_OVERSCAN);
  const last = Math.min(entries.length, entries.indexAt(top + Math.max(height, 1), sizes, LIST_PADDING.start) + 1 + LIST_OVERSCAN);
  for (let index = first; index < last; index++) {
    rows.push({ index, entry: entries.at(index) as MemberEntry, top: entries.offsetOf(index, sizes, LIST_PADDING.start) });
  }
  return { rows, total };
}

function sameEntry(a: MemberEntry, b: MemberEntry): boolean {
  if (a.kind === "header") return b.kind === "header" && a.key === b.key && a.label === b.label;
  if (b.kind === "header") return false;
  return a.key === b.key && a.member === b.member && a.name === b.name && a.offline === b.offline && a.owner === b.owner;
}

/**
 * `next` with each row that equals one of `previous` (same entry, same place) replaced by
 * that earlier row: the list draws a row again only when its own object changed, so one
 * member's event runs the one row it changed, not every row in view.
 */
export function keepUnchangedRows(previous: readonly ShownRow[], next: ShownRow[]): ShownRow[] {
  if (previous.length === 0) return next;
  const held = new Map(previous.map((row) => [row.entry.key, row]));
  return next.map((row) => {
    const old = held.get(row.entry.key);
    return old && old.index === row.index && old.top === row.top && sameEntry(old.entry, row.entry) ? old : row;
  });
}

export function entrySize(entry: MemberEntry | undefined, sizes: RowSizes = { header: HEADER_SIZE, member: MEMBER_SIZE }): number {
  return entry?.kind === "header" ? sizes.header : sizes.member;
}

/** A presence as the lists and cards name it; invisible reads as offline. */
export function presenceText(status: PresenceStatus | string): string {
  const s = status as keyof typeof texts.members.status;
  return texts.members.status[s] ?? texts.members.status.offline;
}

/** What the speaking mark is read from: the speaking set and the own voice. */
export interface SpeakingFacts {
  speaking: ReadonlySet<Snowflake>;
  meId: Snowflake | null;
  /** The own voice connection's state. */
  voice: string;
  selfMute: boolean;
}

/** The own mark: only while the own voice is up and not muted, so that the
 *  audio page's microphone test, which runs the same gate, never shows. */
export function ownSpeaking(facts: SpeakingFacts): boolean {
  return facts.meId !== null && facts.voice === "connected" && !facts.selfMute && facts.speaking.has(facts.meId);
}

/** A member's mark in a guild: only while the member is in one of its voice
 *  channels and not muted there. */
export function memberSpeaking(snapshot: GuildSnapshot, userId: Snowflake, facts: SpeakingFacts): boolean {
  if (userId === facts.meId) return ownSpeaking(facts) && snapshot.voiceStates.some((v) => v.userId === userId && v.channelId);
  const state = snapshot.voiceStates.find((v) => v.userId === userId);
  return !!state?.channelId && !state.selfMute && !state.serverMute && facts.speaking.has(userId);
}
