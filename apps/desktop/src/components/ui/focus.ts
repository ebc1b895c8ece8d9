// Focus handling shared by dialogs, popovers and the quick switcher: keep Tab
// inside the open layer, hand focus back when it goes, and close a floating
// panel on a press outside it.

const CANDIDATES = "a[href], button, input, select, textarea, [tabindex]";

function isDisabled(el: Element): boolean {
  return (
    (el instanceof HTMLButtonElement ||
      el instanceof HTMLInputElement ||
      el instanceof HTMLSelectElement ||
      el instanceof HTMLTextAreaElement) &&
    el.disabled
  );
}

/** Displayed: neither it nor an ancestor is hidden or has display none. */
function isDisplayed(el: Element): boolean {
  const view = el.ownerDocument.defaultView;
  for (let node: Element | null = el; node; node = node.parentElement) {
    if (node instanceof HTMLElement && node.hidden) return false;
    if (view && view.getComputedStyle(node).display === "none") return false;
  }
  return true;
}

export function isFocusable(el: Element): boolean {
  if (!(el instanceof HTMLElement)) return false;
  const tabIndex = el.getAttribute("tabindex");
  if (tabIndex !== null && Number(tabIndex) === -1) return false;
  if (el instanceof HTMLAnchorElement) {
    if (!el.hasAttribute("href") && tabIndex === null) return false;
  } else if (isDisabled(el)) return false;
  else if (
    tabIndex === null &&
    !(el instanceof HTMLButtonElement || el instanceof HTMLInputElement || el instanceof HTMLSelectElement || el instanceof HTMLTextAreaElement)
  )
    return false;
  if (el instanceof HTMLInputElement && el.type === "hidden") return false;
  return el === el.ownerDocument.activeElement || isDisplayed(el);
}

export function focusableIn(container: HTMLElement): HTMLElement[] {
  return [...container.querySelectorAll<HTMLElement>(CANDIDATES)].filter(isFocusable);
}

/** The element focus goes to when a layer opens. */
export function initialFocus(container: HTMLElement): HTMLElement {
  const marked = container.querySelector<HTMLElement>("[autofocus], [data-autofocus]");
  if (marked) return marked;
  return focusableIn(container)[0] ?? container;
}

/** Where Tab (or Shift+Tab) goes from the focused element, or null to let the
 *  browser move on by itself inside the container. */
export function tabTarget(container: HTMLElement, backwards: boolean): HTMLElement | "stay" | null {
  const list = focusableIn(container);
  if (list.length === 0) return "stay";
  const active = container.ownerDocument.activeElement;
  const at = list.indexOf(active as HTMLElement);
  if (at === -1) return backwards ? (list[list.length - 1] as HTMLElement) : (list[0] as HTMLElement);
  if (backwards && at === 0) return list[list.length - 1] as HTMLElement;
  if (!backwards && at === list.length - 1) return list[0] as HTMLElement;
  return null;
}

function focusWithoutScroll(el: HTMLElement): void {
  el.focus({ preventScroll: true });
}

/** Attachment: traps Tab inside `node` while it is mounted and gives focus
 *  back to the element that had it before. */
export function trapFocus(node: HTMLElement): () => void {
  const doc = node.ownerDocument;
  const before = doc.activeElement;
  if (!node.hasAttribute("tabindex")) node.setAttribute("tabindex", "-1");
  // After the current task, so that the content is in place and the opening
  // key or click has finished.
  const timer = setTimeout(() => {
    if (node.isConnected) focusWithoutScroll(initialFocus(node));
  }, 0);
  const onKey = (event: KeyboardEvent) => {
    if (event.key !== "Tab" || event.defaultPrevented) return;
    const target = tabTarget(node, event.shiftKey);
    if (target === null) return;
    event.preventDefault();
    if (target !== "stay") focusWithoutScroll(target);
  };
  node.addEventListener("keydown", onKey);
  return () => {
    clearTimeout(timer);
    node.removeEventListener("keydown", onKey);
    if (before instanceof HTMLElement && before.isConnected) focusWithoutScroll(before);
  };
}

/** Attachment factory: calls `close` on a press anywhere outside the node.
 *  Armed only after the event that opened the node has passed. */
export function outsidePress(close: () => void): (node: HTMLElement) => () => void {
  return (node) => {
    const win = node.ownerDocument.defaultView ?? window;
    const onPress = (event: PointerEvent) => {
      if (event.target instanceof Node && node.contains(event.target)) return;
      close();
    };
    let armed = false;
    const timer = setTimeout(() => {
      armed = true;
      win.addEventListener("pointerdown", onPress, true);
    }, 0);
    return () => {
      clearTimeout(timer);
      if (armed) win.removeEventListener("pointerdown", onPress, true);
    };
  };
}

/** Attachment factory: Escape inside the node calls `close` and goes no
 *  further, so only the innermost layer closes. */
export function escapeCloses(close: () => void): (node: HTMLElement) => () => void {
  return (node) => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.stopPropagation();
      event.preventDefault();
      close();
    };
    node.addEventListener("keydown", onKey);
    return () => node.removeEventListener("keydown", onKey);
  };
}
