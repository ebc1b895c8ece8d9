import { describe, expect, it } from "vitest";
import {
  blend,
  contrastRatio,
  darkenedToContrast,
  dimmedOpacity,
  parseHex,
  roleNameColor,
  type Rgb,
} from "../../src/lib/contrast";
import { THEME_COLORS } from "../../src/lib/state/appearance.svelte";

const rgb = (hex: string) => parseHex(hex) as Rgb;

/** Hue and saturation in HSL, to compare a colour with its darkened shade. */
function hueAndSaturation(hex: string): [number, number] {
  const [r, g, b] = rgb(hex).map((v) => v / 255) as [number, number, number];
  const max = Math.max(r, g, b);
  const min = Math.min(r, g, b);
  const d = max - min;
  const l = (max + min) / 2;
  const s = d === 0 ? 0 : l > 0.5 ? d / (2 - max - min) : d / (max + min);
  const h = d === 0 ? 0 : max === r ? ((g - b) / d + 6) % 6 : max === g ? (b - r) / d + 2 : (r - g) / d + 4;
  return [h * 60, s];
}

describe("WCAG contrast", () => {
  it.each<[string, string, number]>([
    ["#000000", "#ffffff", 21],
    ["#ffffff", "#ffffff", 1],
    ["#777777", "#ffffff", 4.48],
    ["#fff", "#000", 21],
  ])("%s on %s is %f:1", (a, b, expected) => {
    expect(contrastRatio(rgb(a), rgb(b))).toBeCloseTo(expected, 2);
  });

  it("reads hex colours only", () => {
    expect([parseHex("#E0A526"), parseHex("#abc"), parseHex("e0a526"), parseHex("#e0a52"), parseHex("var(--text)")]).toEqual([
      [0xe0, 0xa5, 0x26], [0xaa, 0xbb, 0xcc], null, null, null,
    ]);
  });

  it("blends a colour over its background as an opacity does", () => {
    expect(blend([0, 0, 0], [255, 255, 255], 0.5)).toEqual([128, 128, 128]);
    expect(blend([224, 165, 38], [238, 242, 248], 1)).toEqual([224, 165, 38]);
  });
});

describe("a colour darkened in its own hue until it reads", () => {
  const BG = "#dfe6f1";
  // [colour, ratio, opacity, left as it is]
  it.each<[string, number, number, boolean]>([
    ["#e0a526", 4.5, 1, false], // gold
    ["#1c7f4e", 4.5, 1, false], // green, just short
    ["#a23b72", 4.5, 1, true], // dark enough already
    ["#3b6fd9", 3, 0.7, false], // dimmed
    ["#3e4c66", 3, 0.7, true],
    ["#ffffff", 4.5, 1, false], // no hue: a grey
    ["#ffd400", 7, 1, false],
  ])("%s at %f:1, drawn at %f", (colour, ratio, opacity, kept) => {
    const out = darkenedToContrast(colour, BG, ratio, opacity);
    const reads = (hex: string) => contrastRatio(blend(rgb(hex), rgb(BG), opacity), rgb(BG));
    expect(reads(out)).toBeGreaterThanOrEqual(ratio);
    if (kept) {
      expect(out).toBe(colour);
      return;
    }
    // Just far enough: one step lighter no longer reads.
    const lighter = rgb(out).map((v) => Math.min(255, v + 3)) as unknown as Rgb;
    expect(contrastRatio(blend(lighter, rgb(BG), opacity), rgb(BG))).toBeLessThan(ratio + 0.25);
    const [hue, saturation] = hueAndSaturation(colour);
    const [outHue, outSaturation] = hueAndSaturation(out);
    if (saturation > 0) expect(Math.abs(outHue - hue)).toBeLessThan(3);
    expect(Math.abs(outSaturation - saturation)).toBeLessThan(0.05);
  });

  it("gives black when no shade reads, and leaves what is no hex colour alone", () => {
    expect(darkenedToContrast("#e0a526", BG, 3, 0.3)).toBe("#000000");
    expect(darkenedToContrast("var(--text)", BG, 4.5)).toBe("var(--text)");
  });
});

describe("a role's colour as a name is drawn", () => {
  const surfaces = Object.values({ ...THEME_COLORS.gunduz, text: undefined }).filter((c): c is string => c !== undefined);

  it.each(["#e0a526", "#1c7f4e", "#3b6fd9", "#d9a43b", "#0d9488", "#ffd400"])(
    "%s reads 4.5:1, and 3:1 dimmed, on every light surface",
    (colour) => {
      const full = roleNameColor(colour, "gunduz");
      const dimmed = roleNameColor(colour, "gunduz", true);
      for (const surface of surfaces) {
        expect(contrastRatio(rgb(full), rgb(surface))).toBeGreaterThanOrEqual(4.5);
        expect(contrastRatio(blend(rgb(dimmed), rgb(surface), dimmedOpacity("gunduz")), rgb(surface))).toBeGreaterThanOrEqual(3);
      }
    },
  );

  it("is the server's colour in the dark themes", () => {
    expect(["gece", "lacivert", "grafit", "oled"].map((t) => roleNameColor("#1c7f4e", t as "gece", true))).toEqual(
      Array(4).fill("#1c7f4e"),
    );
    expect(dimmedOpacity("gece")).toBe(0.5);
  });
});
