// The window-wide keys and pointer rules of the root, as pure functions of
// the event so that they can be tested without a page.

export type GlobalKey = "quickSwitcher" | "settings" | "mute" | "deafen" | "escape";

type KeyLike = Pick<KeyboardEvent, "key" | "code" | "ctrlKey" | "metaKey" | "shiftKey" | "altKey">;

/** Ctrl and Cmd count alike on every system. The switcher and the settings go
 *  by the character typed; mute and deafen by the physical key, so that they
 *  sit in one place on every keyboard layout. */
export function globalKey(event: KeyLike): GlobalKey | null {
  if (event.key === "Escape") return "escape";
  if (!(event.ctrlKey || event.metaKey)) return null;
  if (!event.shiftKey && (event.key === "k" || event.key === "K")) return "quickSwitcher";
  if (event.key === ",") return "settings";
  if (event.shiftKey && event.code === "KeyM") return "mute";
  if (event.shiftKey && event.code === "KeyD") return "deafen";
  return null;
}

/** Buttons beyond the third go to push-to-talk as Mouse4, Mouse5, … */
export function pttMouseCode(button: number): string | null {
  return button >= 3 ? "Mouse" + (button + 1) : null;
}

/** An input, a text area or editable content keeps the web view's own menu
 *  and its own Escape. */
export function isTextField(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  return target.closest('input, textarea, [contenteditable]:not([contenteditable="false"])') !== null;
}

/** The web address of a pressed link, or null when the press is no web link. */
export function webLink(target: EventTarget | null): string | null {
  if (!(target instanceof Element)) return null;
  const anchor = target.closest("a[href]");
  const href = anchor?.getAttribute("href") ?? "";
  return /^https?:/i.test(href) ? href : null;
}
