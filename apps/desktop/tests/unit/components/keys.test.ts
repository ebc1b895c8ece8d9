import { describe, expect, it } from "vitest";
import { globalKey, isTextField, pttMouseCode, webLink } from "../../../src/components/keys";

const key = (key: string, code: string, mods: { ctrl?: boolean; meta?: boolean; shift?: boolean } = {}) => ({
  key,
  code,
  ctrlKey: mods.ctrl ?? false,
  metaKey: mods.meta ?? false,
  shiftKey: mods.shift ?? false,
  altKey: false,
});

describe("global keys", () => {
  it.each([
    ["Ctrl+K", key("k", "KeyK", { ctrl: true }), "quickSwitcher"],
    ["Cmd+K", key("k", "KeyK", { meta: true }), "quickSwitcher"],
    ["Ctrl+K with caps lock", key("K", "KeyK", { ctrl: true }), "quickSwitcher"],
    ["Ctrl+Shift+K", key("K", "KeyK", { ctrl: true, shift: true }), null],
    ["K alone", key("k", "KeyK"), null],
    // A layout where the K key types another letter does not open the switcher.
    ["Ctrl on the K key typing another letter", key("ı", "KeyK", { ctrl: true }), null],
    ["Ctrl+,", key(",", "Comma", { ctrl: true }), "settings"],
    ["Ctrl+Shift+M", key("M", "KeyM", { ctrl: true, shift: true }), "mute"],
    // Mute goes by the physical key, whatever character it types.
    ["Ctrl+Shift on the M key of another layout", key("Ö", "KeyM", { ctrl: true, shift: true }), "mute"],
    ["Ctrl+M without Shift", key("m", "KeyM", { ctrl: true }), null],
    ["Cmd+Shift+D", key("D", "KeyD", { meta: true, shift: true }), "deafen"],
    ["Escape", key("Escape", "Escape"), "escape"],
  ])("%s", (_name, event, expected) => expect(globalKey(event)).toBe(expected));
});

describe("window-wide pointer rules", () => {
  it.each([
    [0, null],
    [2, null],
    [3, "Mouse4"],
    [4, "Mouse5"],
  ])("mouse button %d gives %s", (button, code) => expect(pttMouseCode(button)).toBe(code));

  it.each([
    [`<a href="https://ornek.com/x">x</a>`, "https://ornek.com/x"],
    [`<a href="HTTP://ornek.com"><span>inner</span></a>`, "HTTP://ornek.com"],
    [`<a href="mailto:a@b.c">m</a>`, null],
    [`<a href="/v1/local">l</a>`, null],
    [`<a href="javascript:alert(1)">j</a>`, null],
    [`<button>b</button>`, null],
  ])("the link of %s is %s", (html, href) => {
    const holder = document.createElement("div");
    holder.innerHTML = html;
    const deepest = holder.querySelector("span") ?? holder.firstElementChild;
    expect(webLink(deepest)).toBe(href);
  });

  it.each([
    [`<input>`, true],
    [`<textarea></textarea>`, true],
    [`<div contenteditable="true"><b>x</b></div>`, true],
    [`<div contenteditable="false">x</div>`, false],
    [`<button>x</button>`, false],
  ])("%s is a text field: %s", (html, expected) => {
    const holder = document.createElement("div");
    holder.innerHTML = html;
    expect(isTextField(holder.querySelector("b") ?? holder.firstElementChild)).toBe(expected);
  });
});
