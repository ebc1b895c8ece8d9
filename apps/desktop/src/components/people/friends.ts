// The friends view's lists and the add form's result line.
import { isolated } from "../../lib/bidi";
import { compareNames } from "../../lib/rules";
import { texts } from "../../lib/texts";
import type { PresenceStatus, Relationship, Snowflake } from "../../lib/types";

export type FriendsTab = "online" | "all" | "pending" | "add";

export function relationshipName(r: Relationship): string {
  return r.user.displayName || r.user.username;
}

export function startTab(relationships: readonly Relationship[]): FriendsTab {
  return relationships.some((r) => r.kind === "incoming") ? "pending" : "online";
}

export function friendsList(
  relationships: readonly Relationship[],
  tab: Exclude<FriendsTab, "add">,
  presenceOf: (userId: Snowflake) => PresenceStatus,
): Relationship[] {
  if (tab === "pending") return relationships.filter((r) => r.kind !== "friend");
  const friends = relationships.filter((r) => r.kind === "friend" && (tab === "all" || presenceOf(r.user.id) !== "offline"));
  return friends.sort((a, b) => compareNames(relationshipName(a), relationshipName(b)));
}

export interface AddResult {
  ok: boolean;
  text: string;
}

function asciiLower(text: string): string {
  return text.replace(/[A-Z]/g, (c) => c.toLowerCase());
}

/** The line under the add form once `addFriend` has answered: `failure` is
 *  the store's text for a refusal, null on success. */
export function addFriendResult(typed: string, failure: string | null, relationships: readonly Relationship[]): AddResult {
  if (failure !== null) return { ok: false, text: failure };
  const wanted = asciiLower(typed);
  const found = relationships.find((r) => asciiLower(r.user.username) === wanted);
  return { ok: true, text: found?.kind === "friend" ? texts.friends.nowFriends(typed) : texts.friends.sent(typed) };
}

/** A mention's text for the inbox: every "<@id>" as "@name", cut to 240 characters. */
export function inboxText(content: string, nameOf: (userId: Snowflake) => string): string {
  const named = content.replace(/<@(\d+)>/g, (_, id: string) => "@" + isolated(nameOf(id)));
  return Array.from(named).slice(0, 240).join("");
}
