// Where a popover goes: at the pointer or anchor, kept 8 px inside the window
// and 8 px below the title bar. When the panel cannot fit, the lower bounds win.

export const POPOVER_MARGIN = 8;

export interface PlacementInput {
  x: number;
  y: number;
  anchor: "top" | "bottom";
  width: number;
  height: number;
  viewportWidth: number;
  viewportHeight: number;
  titlebarHeight: number;
}

export function placePopover(p: PlacementInput): { left: number; top: number } {
  const m = POPOVER_MARGIN;
  const rawTop = p.anchor === "bottom" ? p.y - p.height : p.y;
  const left = Math.max(m, Math.min(p.x, p.viewportWidth - p.width - m));
  const top = Math.max(p.titlebarHeight + m, Math.min(rawTop, p.viewportHeight - p.height - m));
  return { left, top };
}

/** The largest height a popover may take. */
export function popoverMaxHeight(viewportHeight: number, titlebarHeight: number): number {
  return Math.max(0, viewportHeight - titlebarHeight - 2 * POPOVER_MARGIN);
}

/** The title bar's height as published on the document element. */
export function titlebarHeight(doc: Document = document): number {
  const value = parseFloat(getComputedStyle(doc.documentElement).getPropertyValue("--titlebar-h"));
  return Number.isFinite(value) ? value : 0;
}
