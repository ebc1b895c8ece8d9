// The arithmetic of a channel's role overwrites as the channel dialog edits
// them, the channel-name rule, and the test whether the overwrites changed.
import { trLower } from "../../lib/formats";
import type { PermissionOverwrite } from "../../lib/guild-records";
import { PermissionBits as P } from "../../lib/rules";
import { texts } from "../../lib/texts";
import type { Snowflake } from "../../lib/types";

export type OverwriteState = "allow" | "inherit" | "deny";

/** A permission set as the server writes it: decimal digits only. Anything
 *  else is refused rather than read as an empty set, which would silently
 *  drop the bits that the text was meant to hold. */
export function readPermissionText(text: unknown): bigint | null {
  if (typeof text !== "string" || !/^[0-9]{1,20}$/.test(text)) return null;
  const value = BigInt(text);
  return value < 1n << 64n ? value : null;
}

export class BadPermissionText extends Error {
  constructor(readonly text: unknown) {
    super("permission set is not a number");
  }
}

function bits(text: unknown): bigint {
  const value = readPermissionText(text);
  if (value === null) throw new BadPermissionText(text);
  return value;
}

function roleEntry(list: readonly PermissionOverwrite[], roleId: Snowflake): PermissionOverwrite | undefined {
  return list.find((o) => o.target?.type === "role" && o.target.id === roleId);
}

export function overwriteState(list: readonly PermissionOverwrite[], roleId: Snowflake, bit: bigint): OverwriteState {
  const entry = roleEntry(list, roleId);
  if (!entry) return "inherit";
  if ((bits(entry.deny) & bit) !== 0n) return "deny";
  if ((bits(entry.allow) & bit) !== 0n) return "allow";
  return "inherit";
}

/** The list with one role's bit set to `state`: the role's entry moves to
 *  the end, or goes when nothing is left in it. Member entries stay as they
 *  are. Throws BadPermissionText for an entry whose sets are not numbers. */
export function withOverwrite(
  list: readonly PermissionOverwrite[],
  roleId: Snowflake,
  bit: bigint,
  state: OverwriteState,
): PermissionOverwrite[] {
  const entry = roleEntry(list, roleId);
  let allow = entry ? bits(entry.allow) & ~bit : 0n;
  let deny = entry ? bits(entry.deny) & ~bit : 0n;
  if (state === "allow") allow |= bit;
  if (state === "deny") deny |= bit;
  const rest = list.filter((o) => o !== entry);
  if (allow === 0n && deny === 0n) return rest;
  return [...rest, { target: { type: "role", id: roleId }, allow: allow.toString(), deny: deny.toString() }];
}

/** Private means the default role (id = guild id) has VIEW_CHANNEL denied. */
export function isPrivate(list: readonly PermissionOverwrite[], guildId: Snowflake): boolean {
  return overwriteState(list, guildId, P.VIEW_CHANNEL) === "deny";
}

export function withPrivate(list: readonly PermissionOverwrite[], guildId: Snowflake, on: boolean): PermissionOverwrite[] {
  return withOverwrite(list, guildId, P.VIEW_CHANNEL, on ? "deny" : "inherit");
}

function entryKeys(list: readonly PermissionOverwrite[]): Set<string> {
  const keys = new Set<string>();
  for (const o of list) {
    if (String(o.allow) === "0" && String(o.deny) === "0") continue;
    keys.add([o.target?.type, o.target?.id, o.allow, o.deny].join(":"));
  }
  return keys;
}

/** Compared as sets of entries; entries with nothing in them do not count. */
export function overwritesDiffer(a: readonly PermissionOverwrite[], b: readonly PermissionOverwrite[]): boolean {
  const left = entryKeys(a);
  const right = entryKeys(b);
  if (left.size !== right.size) return true;
  for (const key of left) if (!right.has(key)) return true;
  return false;
}

/** Text-like channels are lower-cased (Turkish rules) with every run of white
 *  space turned into one "-"; voice channels are only trimmed. */
export function normalizeChannelName(name: string, textLike: boolean): string {
  const trimmed = name.trim();
  return textLike ? trLower(trimmed).replace(/\s+/g, "-") : trimmed;
}

export function channelNameFits(name: string): boolean {
  const length = [...name].length;
  return length >= 1 && length <= 100;
}

export interface PermissionRow {
  bit: bigint;
  label: string;
  hint: string;
}

/** The permissions the dialog offers per channel kind, in order. */
export function channelPermissionRows(kind: string): PermissionRow[] {
  const perm = texts.serverSettings.perm;
  const view = { bit: P.VIEW_CHANNEL, label: texts.createChannel.perms.view, hint: texts.createChannel.perms.viewHint };
  const row = (bit: bigint, entry: { label: string; hint: string }) => ({ bit, label: entry.label, hint: entry.hint });
  if (kind === "voice") {
    return [
      view,
      row(P.CONNECT, perm.connect),
      row(P.SPEAK, perm.speak),
      row(P.USE_VOICE_ACTIVITY, perm.voiceActivity),
      row(P.STREAM, perm.stream),
      row(P.MUTE_MEMBERS, perm.mute),
      row(P.MOVE_MEMBERS, perm.move),
    ];
  }
  return [
    view,
    row(P.SEND_MESSAGES, perm.send),
    row(P.READ_MESSAGE_HISTORY, perm.history),
    row(P.ATTACH_FILES, perm.attach),
    row(P.MANAGE_MESSAGES, perm.manageMessages),
  ];
}
