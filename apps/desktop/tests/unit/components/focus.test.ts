import { afterEach, describe, expect, it, vi } from "vitest";
import { focusableIn, initialFocus, outsidePress, trapFocus } from "../../../src/components/ui/focus";

function container(html: string): HTMLElement {
  const el = document.createElement("div");
  el.innerHTML = html;
  document.body.append(el);
  return el;
}

function tab(from: HTMLElement, shift = false): KeyboardEvent {
  const event = new KeyboardEvent("keydown", { key: "Tab", shiftKey: shift, bubbles: true, cancelable: true });
  from.dispatchEvent(event);
  return event;
}

afterEach(() => {
  document.body.innerHTML = "";
  vi.useRealTimers();
});

describe("focusable elements", () => {
  it("counts links with an address, enabled controls and tab stops that are displayed", () => {
    const el = container(`
      <a id="a1" href="#x">x</a><a id="a2">no address</a>
      <button id="b1">b</button><button id="b2" disabled>d</button>
      <input id="i1"><input id="i2" type="hidden"><select id="s1"></select><textarea id="t1"></textarea>
      <div id="d1" tabindex="0">tab stop</div><div id="d2" tabindex="-1">script only</div><span id="p">plain</span>
      <div style="display:none"><button id="b3">hidden by parent</button></div>
      <button id="b4" hidden>hidden</button>`);
    expect(focusableIn(el).map((e) => e.id)).toEqual(["a1", "b1", "i1", "s1", "t1", "d1"]);
  });

  it("opens on the autofocus element, else the first focusable, else the container", () => {
    expect(initialFocus(container(`<button id="x">x</button><input id="y" data-autofocus>`)).id).toBe("y");
    expect(initialFocus(container(`<span>t</span><button id="x">x</button>`)).id).toBe("x");
    const empty = container(`<p>only text</p>`);
    expect(initialFocus(empty)).toBe(empty);
  });
});

describe("focus trap", () => {
  it("moves focus in after the current task and returns it when the layer goes", () => {
    vi.useFakeTimers();
    const opener = container(`<button id="opener">open</button>`).querySelector("button")!;
    opener.focus();
    const layer = container(`<button id="first">1</button><button id="last">2</button>`);
    const release = trapFocus(layer);
    expect(document.activeElement).toBe(opener);
    vi.runAllTimers();
    expect(document.activeElement?.id).toBe("first");
    release();
    expect(document.activeElement).toBe(opener);
  });

  it("does not hand focus back to an element that left the page", () => {
    vi.useFakeTimers();
    const holder = container(`<button>open</button>`);
    holder.querySelector("button")!.focus();
    const layer = container(`<button>1</button>`);
    const release = trapFocus(layer);
    vi.runAllTimers();
    holder.remove();
    release();
    expect(layer.contains(document.activeElement)).toBe(true);
  });

  it.each([
    ["Tab on the last wraps to the first", "last", false, "first"],
    ["Shift+Tab on the first wraps to the last", "first", true, "last"],
  ])("%s", (_name, from, shift, to) => {
    const layer = container(`<button id="first">1</button><input id="mid"><button id="last">2</button>`);
    const release = trapFocus(layer);
    const start = layer.querySelector<HTMLElement>(`#${from}`)!;
    start.focus();
    const event = tab(start, shift);
    expect(event.defaultPrevented).toBe(true);
    expect(document.activeElement?.id).toBe(to);
    release();
  });

  it("leaves Tab in the middle to the browser", () => {
    const layer = container(`<button id="first">1</button><input id="mid"><button id="last">2</button>`);
    const release = trapFocus(layer);
    const mid = layer.querySelector<HTMLElement>("#mid")!;
    mid.focus();
    expect(tab(mid).defaultPrevented).toBe(false);
    release();
  });

  it("keeps focus where it is when nothing can take it", () => {
    const layer = container(`<p>nothing to focus</p>`);
    const release = trapFocus(layer);
    layer.focus();
    expect(tab(layer).defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(layer);
    release();
  });
});

describe("outside press", () => {
  it("ignores the opening press, then closes on a press outside only", () => {
    vi.useFakeTimers();
    const panel = container(`<button id="inside">in</button>`);
    const outside = container(`<button id="out">out</button>`);
    const close = vi.fn();
    const stop = outsidePress(close)(panel);
    outside.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true }));
    expect(close).not.toHaveBeenCalled();
    vi.runAllTimers();
    panel.querySelector("button")!.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true }));
    expect(close).not.toHaveBeenCalled();
    outside.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true }));
    expect(close).toHaveBeenCalledTimes(1);
    stop();
    outside.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true }));
    expect(close).toHaveBeenCalledTimes(1);
  });
});
