// The composer's rules, apart from its element: the length limit in code
// points, "@name" suggestions and their conversion to mention tokens, upload
// ids and when a message may be sent.
import { trLower } from "../../lib/formats";
import { memberDisplayName } from "../../lib/rules";
import { MESSAGE_MAX_CHARS } from "../../lib/limits";
import type { GuildMember, Snowflake } from "../../lib/types";

/** The counter shows above this many code points. */
export const COUNTER_FROM = 3800;
export const MAX_TILES = 10;
export const MAX_SUGGESTIONS = 8;

export function codePointCount(text: string): number {
  let n = 0;
  for (const _ of text) n++;
  return n;
}

export interface MentionTarget {
  id: Snowflake;
  username: string;
}

const MENTION_WORD = /(^|\s)@([A-Za-z0-9_.-]{2,32})(?=$|[\s.,!?:;])/g;

/** Turns "@name" words that name a member into "<@id>"; other words stay. */
export function convertMentions(text: string, members: readonly MentionTarget[]): string {
  const byName = new Map<string, Snowflake>();
  for (const m of members) if (!byName.has(trLower(m.username))) byName.set(trLower(m.username), m.id);
  return text.replace(MENTION_WORD, (whole, lead: string, word: string) => {
    // Dots belong to names, so "@bob." may be the name "bob" and a full stop:
    // try the longest name whose next character may follow a mention.
    for (let k = word.length; k >= 2; k--) {
      if (k < word.length && word[k] !== ".") break;
      const id = byName.get(trLower(word.slice(0, k)));
      if (id !== undefined) return lead + "<@" + id + ">" + word.slice(k);
    }
    return whole;
  });
}

const QUERY_AT_CARET = /(?:^|\s)@([\p{L}\p{N}_.-]{0,32})$/u;

/** The text after "@" right before the caret, or null when no mention is being typed. */
export function mentionQuery(beforeCaret: string): string | null {
  const match = QUERY_AT_CARET.exec(beforeCaret);
  return match ? (match[1] ?? "") : null;
}

export function mentionSuggestions(
  members: readonly GuildMember[],
  meId: Snowflake | null,
  query: string,
): GuildMember[] {
  const q = trLower(query);
  const found: GuildMember[] = [];
  for (const gm of members) {
    if (gm.member.userId === meId || !gm.user) continue;
    const names = [gm.user.username, memberDisplayName(gm.user, gm.member)];
    if (!names.some((n) => trLower(n).startsWith(q))) continue;
    found.push(gm);
    if (found.length === MAX_SUGGESTIONS) break;
  }
  return found;
}

/** Replaces "@query" before the caret by "@username " and gives the new caret. */
export function insertMention(text: string, caret: number, query: string, username: string): { text: string; caret: number } {
  const start = caret - query.length - 1;
  const inserted = "@" + username + " ";
  return { text: text.slice(0, start) + inserted + text.slice(caret), caret: start + inserted.length };
}

export function makeUploadId(now: number = Date.now(), random: () => number = Math.random): string {
  let tail = "";
  for (let i = 0; i < 6; i++) tail += Math.floor(random() * 36).toString(36);
  return "up-" + now.toString(36) + "-" + tail;
}

export interface SendCheck {
  text: string;
  /** Tiles whose upload finished. */
  ready: number;
  uploading: number;
  allowed: boolean;
}

export function canSend({ text, ready, uploading, allowed }: SendCheck): boolean {
  return allowed && (text.trim() !== "" || ready > 0) && uploading === 0 && codePointCount(text) <= MESSAGE_MAX_CHARS;
}

/** Unsent texts by channel id, for the life of the page (never stored). */
export const drafts = new Map<Snowflake, string>();
