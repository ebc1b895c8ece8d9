import { describe, expect, it, vi } from "vitest";
import { flushSync } from "svelte";
import ListSelect from "../../../src/components/ui/ListSelect.svelte";
import SegmentedChoice, { nextChoosable, type SegmentedOption } from "../../../src/components/ui/SegmentedChoice.svelte";
import Slider from "../../../src/components/ui/Slider.svelte";
import Switch from "../../../src/components/ui/Switch.svelte";
import BusyButton from "./fixtures/BusyButton.svelte";
import { mountedComponent } from "./fixtures/mounted";

const show = mountedComponent();

const OPTIONS: SegmentedOption[] = [
  { value: "a", label: "A" },
  { value: "b", label: "B", disabled: true },
  { value: "c", label: "C", locked: true, lockedHint: "Pro gerekir" },
  { value: "d", label: "D" },
];

describe("segmented choice", () => {
  it.each([
    [0, 1, 3],
    [3, 1, 0],
    [0, -1, 3],
    [3, -1, 0],
  ] as const)("from %d in direction %d lands on %d, skipping disabled and locked", (from, step, to) => {
    expect(nextChoosable(OPTIONS, from, step)).toBe(to);
  });

  it("stays put when nothing else can be chosen", () => {
    expect(nextChoosable([{ value: "x", label: "X" }, { value: "y", label: "Y", locked: true }], 0, 1)).toBe(0);
  });

  it("keeps only the chosen option in the tab order, moves by arrow and refuses locked options", () => {
    const onchange = vi.fn();
    show(SegmentedChoice, { label: "Çözünürlük", options: OPTIONS, value: "a", onchange });
    const radios = [...document.querySelectorAll<HTMLButtonElement>("[role='radio']")];
    expect(radios.map((r) => r.tabIndex)).toEqual([0, -1, -1, -1]);
    expect(radios[2]!.title).toBe("Pro gerekir");
    radios[2]!.click();
    expect(onchange).not.toHaveBeenCalled();
    radios[0]!.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowRight", bubbles: true }));
    expect(onchange).toHaveBeenCalledWith("d");
    expect(document.activeElement).toBe(radios[3]);
  });
});

describe("form controls", () => {
  it("a busy button ignores presses and says it is busy", () => {
    const onclick = vi.fn();
    const onsubmit = vi.fn((e: Event) => e.preventDefault());
    show(BusyButton, { busy: true, onclick, onsubmit });
    const [busy, plain] = [...document.querySelectorAll("button")];
    busy!.click();
    expect(onclick).not.toHaveBeenCalled();
    expect(busy!.getAttribute("aria-busy")).toBe("true");
    // A plain button inside a form never submits it.
    plain!.click();
    expect(onsubmit).not.toHaveBeenCalled();
  });

  it("a switch reports its state and asks for the inverse", () => {
    const onchange = vi.fn();
    show(Switch, { label: "Bildir", hint: "Açıklama", checked: true, onchange });
    const control = document.querySelector("[role='switch']") as HTMLButtonElement;
    expect(control.getAttribute("aria-checked")).toBe("true");
    expect(document.getElementById(control.getAttribute("aria-labelledby")!)?.textContent).toBe("Bildir");
    control.click();
    expect(onchange).toHaveBeenCalledWith(false);
  });

  it("a slider reads out its formatted value and reports numbers", () => {
    const oninput = vi.fn();
    show(Slider, { label: "Ses", min: 0, max: 200, value: 50, format: (v: number) => `%${v}`, oninput });
    const range = document.querySelector("input[type='range']") as HTMLInputElement;
    expect(range.getAttribute("aria-valuetext")).toBe("%50");
    range.value = "120";
    range.dispatchEvent(new Event("input", { bubbles: true }));
    expect(oninput).toHaveBeenCalledWith(120);
  });
});

describe("list select", () => {
  const DEVICES = [
    { value: "", label: "Sistem varsayılanı" },
    { value: "usb", label: "USB mikrofon" },
    { value: "hdmi", label: "HDMI" },
  ];
  const key = (el: Element, k: string) => {
    const event = new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true });
    el.dispatchEvent(event);
    flushSync();
    return event;
  };

  it("opens a themed listbox on the chosen option, moves by keys, chooses, and closes on Escape alone", async () => {
    const onchange = vi.fn();
    const outer = vi.fn();
    window.addEventListener("keydown", outer);
    show(ListSelect, { label: "Giriş cihazı", options: DEVICES, value: "usb", onchange });
    const button = document.querySelector<HTMLButtonElement>("[data-list-select]")!;
    expect([button.textContent?.trim(), button.getAttribute("aria-expanded")]).toEqual(["USB mikrofon", "false"]);
    expect(document.querySelector("select")).toBeNull();
    key(button, "ArrowDown");
    await new Promise((resolve) => setTimeout(resolve));
    const list = document.querySelector<HTMLElement>("[role='listbox']")!;
    expect(document.activeElement).toBe(list);
    const selected = () => list.getAttribute("aria-activedescendant");
    expect(document.getElementById(selected()!)?.textContent?.trim()).toBe("USB mikrofon");
    key(list, "End");
    expect(document.getElementById(selected()!)?.textContent?.trim()).toBe("HDMI");
    key(list, "Home");
    key(list, "Escape");
    const reached = outer.mock.calls.map(([e]) => (e as KeyboardEvent).key);
    expect([onchange.mock.calls.length, reached.includes("Escape"), document.querySelector("[role='listbox']")]).toEqual([0, false, null]);
    expect(document.activeElement).toBe(button);
    button.click();
    await new Promise((resolve) => setTimeout(resolve));
    key(document.querySelector("[role='listbox']")!, "ArrowDown");
    key(document.querySelector("[role='listbox']")!, "Enter");
    expect(onchange).toHaveBeenCalledWith("hdmi");
    expect(document.querySelector("[role='listbox']")).toBeNull();
    window.removeEventListener("keydown", outer);
  });
});
