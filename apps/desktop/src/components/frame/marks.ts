// What the frame reads per guild and channel: unread marks and guild icons.
import { backend } from "../../lib/backend";
import { pageImageUrl } from "../../lib/images";
import { appState } from "../../lib/state/app.svelte";
import type { Guild, Snowflake } from "../../lib/types";
import { DEFAULT_SERVER_URL } from "../server";

export function unreadOf(channelId: Snowflake): { count: number; mentions: number } | undefined {
  return appState.unread.get(channelId);
}

/** The guild's icon address, or null to show its initials. The demo keeps
 *  its images in the page, the server under its media path. */
export function guildIconUrl(guild: Guild): string | null {
  if (!guild.icon) return null;
  if (backend.kind === "mock") return pageImageUrl(guild.icon);
  return `${DEFAULT_SERVER_URL}/v1/media/icons/${encodeURIComponent(guild.id)}/${encodeURIComponent(guild.icon)}`;
}
