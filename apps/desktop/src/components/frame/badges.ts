// How counts are shown on badges and read out to assistive technology.
import { texts } from "../../lib/texts";

/** A count above 99 shows as "99+". */
export function capped(count: number): string {
  return count > 99 ? "99+" : String(count);
}

/** The accessible label of a guild or channel with its marks. */
export function markedLabel(name: string, count: number, mentions: number): string {
  if (mentions > 0) return name + ", " + texts.channels.mentions(mentions);
  if (count > 0) return name + ", " + texts.channels.unread(count);
  return name;
}
