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

export function memberEntries(
  snapshot: GuildSnapshot,
  presenceOf: (userId: Snowflake) => PresenceStatus | string,
  members: readonly GuildMember[] = snapshot.members,
): MemberEntry[] {
  const labels = { owner: texts.members.owner, online: texts.members.online, offline: texts.members.offline };
  const groups = memberGroups(snapshot, presenceOf, labels, members);
  const entries: MemberEntry[] = [];
  for (const group of groups) {
    entries.push({ kind: "header", key: "h:" + group.id, label: groupHeader(group) });
    for (const [i, member] of group.members.entries()) {
      entries.push({
        kind: "member",
        key: group.id + ":" + member.member.userId,
        member,
        name: group.names[i] as string,
        offline: group.id === "offline",
        owner: group.id === "owner",
      });
    }
  }
  return entries;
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
