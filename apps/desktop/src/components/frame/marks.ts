// What the frame reads per guild and channel: unread marks and guild icons.
import { appState } from "../../lib/state/app.svelte";
import type { Guild, Snowflake } from "../../lib/types";
import { mediaUrl } from "../people/media";

export function unreadOf(channelId: Snowflake): { count: number; mentions: number } | undefined {
  return appState.unread.get(channelId);
}

/** The guild's icon address, or null to show its initials. The demo keeps
 *  its images in the page, the server under its media path. */
export function guildIconUrl(guild: Guild): string | null {
  return mediaUrl("icons", guild.id, guild.icon);
}
