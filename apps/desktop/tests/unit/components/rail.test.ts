// The server rail draws only the guilds in view: a ready may list a hundred thousand of them.
import { flushSync } from "svelte";
import { afterEach, describe, expect, it } from "vitest";
import ServerRail from "../../../src/components/frame/ServerRail.svelte";
import { RAIL_OVERSCAN, listHeight, shownSlots, slotTop } from "../../../src/components/frame/rail";
import { appState } from "../../../src/lib/state/app.svelte";
import type { GuildSnapshot } from "../../../src/lib/types";
import { mountedComponent } from "./fixtures/mounted";
import { guild } from "../fixtures/guild";

const show = mountedComponent();

describe("rail slots", () => {
  it.each<[string, number, number, number, number, { first: number; last: number }]>([
    ["the top of a long list", 100_000, 0, 560, 16, { first: 0, last: 10 + RAIL_OVERSCAN }],
    ["the middle, at a larger font", 100_000, 56_000, 560, 20, { first: 800 - RAIL_OVERSCAN, last: 808 + RAIL_OVERSCAN }],
    ["past the end", 100, 56_000, 560, 16, { first: 100, last: 100 }],
    ["a list shorter than the view", 3, 0, 560, 16, { first: 0, last: 3 }],
    ["above the list (the home button in view)", 50, -200, 560, 16, { first: 0, last: 7 + RAIL_OVERSCAN }],
  ])("%s", (_, count, top, height, remPx, expected) => {
    expect(shownSlots(count, top, height, remPx)).toEqual(expected);
  });
});

describe("the rail of a thousand guilds", () => {
  afterEach(() => {
    appState.guilds = [];
  });

  it("draws a screenful of buttons, the first ones, with every guild's height kept", () => {
    const base = guild();
    appState.guilds = Array.from({ length: 1000 }, (_, i): GuildSnapshot => ({
      ...base,
      guild: { ...base.guild, id: String(5000 + i), name: `Sunucu ${i}` },
    }));
    show(ServerRail, {});
    flushSync();
    const buttons = [...document.querySelectorAll<HTMLElement>("nav [data-guild]")];
    expect(buttons.length).toBeGreaterThan(0);
    expect(buttons.length).toBeLessThanOrEqual(40);
    expect(buttons[0]!.dataset.guild).toBe("5000");
    const list = buttons[0]!.parentElement!.parentElement!;
    expect(list.style.height).toBe(`${listHeight(1000)}rem`);

    // Scrolled to the 500th guild: it and its neighbours are drawn.
    const nav = document.querySelector<HTMLElement>("nav")!;
    nav.scrollTop = 500 * 56 + list.offsetTop;
    nav.dispatchEvent(new Event("scroll"));
    flushSync();
    const drawn = [...document.querySelectorAll<HTMLElement>("nav [data-guild]")].map((b) => Number(b.dataset.guild) - 5000);
    expect(drawn).toContain(500);
    // The first ones no longer, but for the one guild in the tab order (the keys walk from it).
    expect(drawn).not.toContain(1);
    expect(drawn[0]).toBe(0);
    expect(drawn.length).toBeLessThanOrEqual(40);
    const row = document.querySelector<HTMLElement>("nav [data-guild='5500']")!.parentElement!;
    expect(row.style.top).toBe(`${slotTop(500)}rem`);
  });
});
