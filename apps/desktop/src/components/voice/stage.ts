// The page's side of the inline stream view: while any stage is mounted the
// document is transparent under it and the shell hears the stage's rectangle.
// Counted, so that a stage handing over to its full-screen form never sends
// the null of the one leaving after the rectangle of the one arriving.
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
  if (mounted > 0) return;
  document.documentElement.removeAttribute("data-underlay");
  sendViewport(null);
}
