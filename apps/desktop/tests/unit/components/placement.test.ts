import { describe, expect, it } from "vitest";
import { placePopover, popoverMaxHeight } from "../../../src/components/ui/placement";

const base = { anchor: "top" as const, width: 224, height: 100, viewportWidth: 1000, viewportHeight: 700, titlebarHeight: 30 };

describe("popover placement", () => {
  it.each([
    ["fits where asked", { x: 100, y: 200 }, { left: 100, top: 200 }],
    ["near the right edge", { x: 1000 - 20, y: 200 }, { left: 1000 - 224 - 8, top: 200 }],
    ["left of the window", { x: -50, y: 200 }, { left: 8, top: 200 }],
    ["at the top, under the title bar", { x: 100, y: 0 }, { left: 100, top: 38 }],
    ["near the bottom", { x: 100, y: 690 }, { left: 100, top: 700 - 100 - 8 }],
    ["anchored at its bottom", { x: 100, y: 400, anchor: "bottom" as const }, { left: 100, top: 300 }],
    ["anchored at its bottom near the top", { x: 100, y: 60, anchor: "bottom" as const }, { left: 100, top: 38 }],
    ["wider than the window: the left bound wins", { x: 100, y: 200, width: 1200 }, { left: 8, top: 200 }],
    ["taller than the window: the top bound wins", { x: 100, y: 200, height: 900 }, { left: 100, top: 38 }],
    ["no title bar", { x: 100, y: 0, titlebarHeight: 0 }, { left: 100, top: 8 }],
  ])("%s", (_name, input, expected) => {
    expect(placePopover({ ...base, ...input })).toEqual(expected);
  });

  it("is at most the window height less the title bar and both margins", () => {
    expect(popoverMaxHeight(700, 30)).toBe(654);
    expect(popoverMaxHeight(20, 30)).toBe(0);
  });
});
