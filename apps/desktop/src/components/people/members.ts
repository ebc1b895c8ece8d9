// The member list's flat entries: a header per group, then its members.
import { memberGroups, type MemberGroup } from "../../lib/rules";
import { texts } from "../../lib/texts";
import type { GuildMember, GuildSnapshot, PresenceStatus, Snowflake } from "../../lib/types";

export type MemberEntry =
  | { kind: "header"; key: string; label: string }
  | { kind: "member"; key: string; member: GuildMember; name: string; offline: boolean; owner: boolean };

export const HEADER_ESTIMATE = 40;
export const MEMBER_ESTIMATE = 44;

export function groupHeader(group: MemberGroup): string {
  return group.id === "owner" ? group.label : texts.members.group(group.label, group.members.length);
}

/**
 * The list's entries, made one at a time as the list asks for them: a guild
 * of a hundred thousand members shows a screenful, so the rest are never made.
 */
export class MemberEntries implements Iterable<MemberEntry> {
  readonly groups: readonly MemberGroup[];
  readonly length: number;
  /** Where each group's header stands. */
  readonly #starts: number[] = [];

  constructor(groups: readonly MemberGroup[]) {
    this.groups = groups;
    let at = 0;
    for (const group of groups) {
      this.#starts.push(at);
      at += 1 + group.members.length;
    }
    this.length = at;
  }

  /** The group of an entry and its place among the group's members (-1: the header). */
  #locate(index: number): [MemberGroup, number] | null {
    if (!(index >= 0 && index < this.length)) return null;
    let g = 0;
    while (g + 1 < this.#starts.length && (this.#starts[g + 1] as number) <= index) g++;
    return [this.groups[g] as MemberGroup, index - (this.#starts[g] as number) - 1];
  }

  at(index: number): MemberEntry | undefined {
    const found = this.#locate(index);
    if (found === null) return undefined;
    const [group, offset] = found;
    if (offset < 0) return { kind: "header", key: "h:" + group.id, label: groupHeader(group) };
    const member = group.members[offset] as GuildMember;
    return {
      kind: "member",
      key: group.id + ":" + member.member.userId,
      member,
      name: group.names[offset] as string,
      offline: group.id === "offline",
      owner: group.id === "owner",
    };
  }

  /** An entry's key and size estimate, without making the entry. */
  keyAt(index: number): string | number {
    const found = this.#locate(index);
    if (found === null) return index;
    const [group, offset] = found;
    return offset < 0 ? "h:" + group.id : group.id + ":" + (group.members[offset] as GuildMember).member.userId;
  }

  sizeAt(index: number): number {
    const found = this.#locate(index);
    return found !== null && found[1] < 0 ? HEADER_ESTIMATE : MEMBER_ESTIMATE;
  }

  *[Symbol.iterator](): Iterator<MemberEntry> {
    for (let i = 0; i < this.length; i++) yield this.at(i) as MemberEntry;
  }
}

/** The member list's entries: a header per group, then its members. */
export function memberEntries(
  snapshot: GuildSnapshot,
  presenceOf: (userId: Snowflake) => PresenceStatus | string,
  members: readonly GuildMember[] = snapshot.members,
): MemberEntries {
  const labels = { owner: texts.members.owner, online: texts.members.online, offline: texts.members.offline };
  return new MemberEntries(memberGroups(snapshot, presenceOf, labels, members));
}

export function entryEstimate(entry: MemberEntry | undefined): number {
  return entry?.kind === "header" ? HEADER_ESTIMATE : MEMBER_ESTIMATE;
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
