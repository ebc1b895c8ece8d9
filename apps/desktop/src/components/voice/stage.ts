// The page's side of the inline stream view: while any stage is mounted the
// document is transparent under it and the shell hears the stage's rectangle.
// Counted, and the last release settles after the current update, so that a
// stage handing over to its full-screen form (the old one may go first)
// never sends a null between the two rectangles.
import { backend, isDesktopShell } from "../../lib/backend";
import { inlineRect, type InlineRect } from "./rules";

let mounted = 0;

/** Only the shell draws under the page; the demo paints its own stage. */
export const reportsViewport = (): boolean => isDesktopShell();

export function sendViewport(rect: InlineRect | null): void {
  if (reportsViewport()) backend.setInlineViewport(rect).catch(() => {});
}

export function measure(node: Element): InlineRect {
  const box = node.getBoundingClientRect();
  return inlineRect({ x: box.left, y: box.top, width: box.width, height: box.height }, window.devicePixelRatio);
}

export function acquireStage(): void {
  mounted++;
  document.documentElement.setAttribute("data-underlay", "");
}

export function releaseStage(): void {
  mounted = Math.max(0, mounted - 1);
  queueMicrotask(() => {
    const root = document.documentElement;
    // Two stages leaving together send one null.
    if (mounted > 0 || !root.hasAttribute("data-underlay")) return;
    root.removeAttribute("data-underlay");
    sendViewport(null);
  });
}
