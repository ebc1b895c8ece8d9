import { describe, expect, it, vi } from "vitest";
import Layers from "./fixtures/Layers.svelte";
import { mountedComponent } from "./fixtures/mounted";

const show = mountedComponent();

function open() {
  vi.useFakeTimers();
  const onPopoverClose = vi.fn();
  const onModalClose = vi.fn();
  show(Layers, { onPopoverClose, onModalClose });
  vi.runAllTimers();
  return { onPopoverClose, onModalClose };
}

const key = (target: Element, k: string, shift = false) => {
  const event = new KeyboardEvent("keydown", { key: k, shiftKey: shift, bubbles: true, cancelable: true });
  target.dispatchEvent(event);
  return event;
};

describe("a modal above a popover", () => {
  it("takes the focus and closes alone on Escape, which goes no further", () => {
    const { onPopoverClose, onModalClose } = open();
    const first = document.getElementById("first")!;
    // The header's close button is the dialog's first focusable element.
    expect(document.activeElement?.getAttribute("aria-label")).toBe("Kapat");
    const reachedWindow = vi.fn();
    window.addEventListener("keydown", reachedWindow);
    key(first, "Escape");
    window.removeEventListener("keydown", reachedWindow);
    expect(onModalClose).toHaveBeenCalledTimes(1);
    expect(onPopoverClose).not.toHaveBeenCalled();
    expect(reachedWindow).not.toHaveBeenCalled();
  });

  it("wraps Tab from its last button to its first field, not to the page behind", () => {
    open();
    const last = document.getElementById("last")!;
    last.focus();
    expect(key(last, "Tab").defaultPrevented).toBe(true);
    // The close button in the header comes first in the dialog.
    expect(document.activeElement?.getAttribute("aria-label")).toBe("Kapat");
    key(document.activeElement!, "Tab", true);
    expect(document.activeElement).toBe(last);
  });

  it("closes on a press on its dim layer, and the popover closes on that press too", () => {
    const { onPopoverClose, onModalClose } = open();
    const layer = document.querySelector("[aria-modal='true']")!.parentElement!;
    layer.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true }));
    expect(onModalClose).toHaveBeenCalledTimes(1);
    expect(onPopoverClose).toHaveBeenCalledTimes(1);
    // A press inside the dialog closes neither.
    document.getElementById("first")!.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true }));
    expect(onModalClose).toHaveBeenCalledTimes(1);
  });

  it("names the dialog by its title", () => {
    open();
    const dialog = document.querySelector("[aria-modal='true']")!;
    const title = document.getElementById(dialog.getAttribute("aria-labelledby")!);
    expect(title?.textContent).toBe("Pencere");
    expect(dialog.getAttribute("aria-modal")).toBe("true");
  });
});
