// Where the server rail's guilds stand, so that it draws only those in view: a
// ready may list a hundred thousand guilds, and a button for each made the
// window wait for their layout. Every slot has one height (in rem, so it
// follows the font size), so the slots in view are found by division.

/** A guild's button (size-12), in rem. */
export const BUTTON_REM = 3;
/** A guild's button and the gap below it (gap-2), in rem. */
export const SLOT_REM = BUTTON_REM + 0.5;
/** The divider after the first guild (h-0.5) and its gap, in rem. */
export const DIVIDER_REM = 0.625;
/** Slots drawn past either edge of the view, so that a short scroll draws nothing new. */
export const RAIL_OVERSCAN = 8;

/** The top of the guild at `index` within the rail's list, in rem. */
export function slotTop(index: number): number {
  return index * SLOT_REM + (index >= 1 ? DIVIDER_REM : 0);
}

/** The height of a list of `count` guilds, in rem (no gap after the last). */
export function listHeight(count: number): number {
  if (count === 0) return 0;
  return count * SLOT_REM - (SLOT_REM - BUTTON_REM) + (count >= 2 ? DIVIDER_REM : 0);
}

/** The guilds to draw, [first, last), for a view from `top` (px, from the list's own top) of
 *  `height` px, with `remPx` pixels to the rem. */
export function shownSlots(count: number, top: number, height: number, remPx: number): { first: number; last: number } {
  const slot = SLOT_REM * Math.max(remPx, 1);
  const first = Math.max(0, Math.floor(top / slot) - RAIL_OVERSCAN);
  const last = Math.min(count, Math.ceil((top + Math.max(height, 0)) / slot) + RAIL_OVERSCAN);
  return { first: Math.min(first, last), last };
}

/** The guilds drawn, in order: those of `slots`, and `kept` (the one the keyboard is on) wherever it is. */
export function drawnSlots(slots: { first: number; last: number }, kept: number | null): number[] {
  const out: number[] = [];
  if (kept !== null && kept < slots.first) out.push(kept);
  for (let i = slots.first; i < slots.last; i++) out.push(i);
  if (kept !== null && kept >= slots.last) out.push(kept);
  return out;
}
