// Unread marks as the frame reads them from the main store.
import { appState } from "../../lib/state/app.svelte";
import type { Guild, Snowflake } from "../../lib/types";

export function unreadOf(channelId: Snowflake): { count: number; mentions: number } | undefined {
  return appState.unread.get(channelId);
}

/** The guild's icon address, or null to show its initials. */
export function guildIconUrl(_guild: Guild): string | null {
  return null;
}
