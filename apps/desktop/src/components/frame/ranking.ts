// Ranking of the quick switcher: a direct substring beats a scattered match,
// an earlier hit beats a later one, and a guild name counts for less than the
// channel's own. With no query, channels that want attention come first.
import { trLower } from "../../lib/formats";
import type { Channel, GuildSnapshot, Snowflake } from "../../lib/types";

export const MAX_RESULTS = 30;

const PLAIN: Readonly<Record<string, string>> = { ç: "c", ğ: "g", ı: "i", ö: "o", ş: "s", ü: "u" };

/** Lower case by Turkish rules, then the six Turkish letters as plain Latin. */
export function fold(text: string): string {
  return trLower(text).replace(/[çğıöşü]/g, (c) => PLAIN[c] ?? c);
}

/** The query as it is compared: trimmed, one leading "#" dropped, folded. */
export function normalizeQuery(query: string): string {
  const trimmed = query.trim();
  return fold(trimmed.startsWith("#") ? trimmed.slice(1) : trimmed);
}

/** Score of a name against a normalised query; 0 means no match. */
export function scoreName(name: string, query: string): number {
  if (query === "") return 1;
  const folded = fold(name);
  const at = folded.indexOf(query);
  if (at >= 0) return 100 - at;
  let from = 0;
  let skipped = 0;
  for (const ch of query) {
    const found = folded.indexOf(ch, from);
    if (found === -1) return 0;
    skipped += found - from;
    from = found + ch.length;
  }
  return Math.max(1, 50 - skipped);
}

export interface Marks {
  count: number;
  mentions: number;
}

export interface SwitcherResult {
  guild: GuildSnapshot;
  channel: Channel;
  score: number;
}

const SWITCHABLE = new Set(["text", "announcement", "voice"]);

export function rankChannels(
  guilds: readonly GuildSnapshot[],
  query: string,
  unreadOf: (channelId: Snowflake) => Marks | undefined,
  activeGuildId: Snowflake | null,
): SwitcherResult[] {
  const q = normalizeQuery(query);
  const results: SwitcherResult[] = [];
  for (const guild of guilds) {
    const guildScore = q === "" ? 0 : 0.4 * scoreName(guild.guild.name, q);
    for (const channel of guild.channels) {
      if (!SWITCHABLE.has(channel.kind)) continue;
      let score = Math.max(scoreName(channel.name, q), guildScore);
      if (score === 0) continue;
      if (q === "") {
        const marks = unreadOf(channel.id);
        score = marks && marks.mentions > 0 ? 300 : marks && marks.count > 0 ? 200 : 0;
        if (guild.guild.id === activeGuildId) score += 50;
        score -= channel.position;
      }
      results.push({ guild, channel, score });
    }
  }
  // Array.prototype.sort is stable, so equal scores keep the guild and channel order.
  results.sort((a, b) => b.score - a.score);
  return results.slice(0, MAX_RESULTS);
}
