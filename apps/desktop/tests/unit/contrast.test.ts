import { describe, expect, it } from "vitest";
import {
  blend,
  contrastRatio,
  dimmedOpacity,
  parseHex,
  roleNameColor,
  shadedToContrast,
  type Rgb,
} from "../../src/lib/contrast";
import { THEME_COLORS, THEMES } from "../../src/lib/state/appearance.svelte";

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

describe("a colour shaded in its own hue until it reads", () => {
  const LIGHT = "#dfe6f1";
  const DARK = "#1a2540";
  // [colour, background, ratio, opacity, left as it is]
  it.each<[string, string, number, number, boolean]>([
    ["#e0a526", LIGHT, 4.5, 1, false], // gold
    ["#1c7f4e", LIGHT, 4.5, 1, false], // green, just short
    ["#a23b72", LIGHT, 4.5, 1, true], // dark enough already
    ["#3b6fd9", LIGHT, 3, 0.7, false], // dimmed
    ["#3e4c66", LIGHT, 3, 0.7, true],
    ["#ffffff", LIGHT, 4.5, 1, false], // no hue: a grey
    ["#ffd400", LIGHT, 7, 1, false],
    ["#2c3e50", DARK, 4.5, 1, false], // navy on a dark surface: lightened
    ["#000080", DARK, 4.5, 1, false],
    ["#1f1f1f", DARK, 4.5, 1, false], // no hue
    ["#3b6fd9", DARK, 3, 0.5, false], // dimmed
    ["#e0a526", DARK, 4.5, 1, true], // light enough already
  ])("%s on %s at %f:1, drawn at %f", (colour, background, ratio, opacity, kept) => {
    const out = shadedToContrast(colour, [{ background, ratio }], opacity);
    const reads = (hex: string) => contrastRatio(blend(rgb(hex), rgb(background), opacity), rgb(background));
    expect(reads(out)).toBeGreaterThanOrEqual(ratio);
    if (kept) {
      expect(out).toBe(colour);
      return;
    }
    // Just far enough: one step back toward the colour no longer reads.
    const step = background === LIGHT ? 3 : -3;
    const back = rgb(out).map((v) => Math.min(255, Math.max(0, v + step))) as unknown as Rgb;
    expect(contrastRatio(blend(back, rgb(background), opacity), rgb(background))).toBeLessThan(ratio + 0.25);
    const [hue, saturation] = hueAndSaturation(colour);
    const [outHue, outSaturation] = hueAndSaturation(out);
    if (saturation > 0) expect(Math.abs(outHue - hue)).toBeLessThan(3);
    expect(Math.abs(outSaturation - saturation)).toBeLessThan(0.05);
  });

  it("gives black or white when no shade reads, and leaves what is no hex colour alone", () => {
    expect(shadedToContrast("#e0a526", [{ background: LIGHT, ratio: 3 }], 0.3)).toBe("#000000");
    expect(shadedToContrast("#2c3e50", [{ background: DARK, ratio: 3 }], 0.3)).toBe("#ffffff");
    expect(shadedToContrast("var(--text)", [{ background: LIGHT, ratio: 4.5 }])).toBe("var(--text)");
  });

  it("reads on every background it is asked for", () => {
    const needs = [
      { background: "#0b1220", ratio: 4.5 },
      { background: "#202c4a", ratio: 4.5 },
    ];
    const out = shadedToContrast("#000080", needs);
    for (const { background, ratio } of needs) expect(contrastRatio(rgb(out), rgb(background))).toBeGreaterThanOrEqual(ratio);
    // The lighter surface is the one that asks most.
    expect(out).toBe(shadedToContrast("#000080", [needs[1]!]));
  });
});

describe("a role's colour as a name is drawn", () => {
  // Dark role colours (as a server picks them for a light client) and pale ones.
  const COLOURS = ["#2c3e50", "#000080", "#1f1f1f", "#a23b72", "#e0a526", "#1c7f4e", "#3b6fd9", "#ffd400", "#f4f7fb", "#ffffff"];
  const cases = THEMES.flatMap((theme) => COLOURS.map((colour) => [theme, colour] as const));

  it.each(cases)("in %s, %s reads 4.5:1 on every surface, 3:1 on the selected row and 3:1 dimmed", (theme, colour) => {
    const { bg0, bg1, bg2, bg3, selected } = THEME_COLORS[theme];
    const full = roleNameColor(colour, theme);
    const dimmed = roleNameColor(colour, theme, true);
    for (const surface of [bg0, bg1, bg2, bg3]) {
      expect(contrastRatio(rgb(full), rgb(surface))).toBeGreaterThanOrEqual(4.5);
      expect(contrastRatio(blend(rgb(dimmed), rgb(surface), dimmedOpacity(theme)), rgb(surface))).toBeGreaterThanOrEqual(3);
    }
    expect(contrastRatio(rgb(full), rgb(selected))).toBeGreaterThanOrEqual(3);
  });

  it.each<[string, string, string]>([
    ["gece", "#e0a526", "#e0a526"], // reads already: the server's colour
    ["oled", "#3dd68c", "#3dd68c"],
    ["gunduz", "#a23b72", "#a23b72"],
    ["gece", "#2c3e50", "#6f8fb0"], // the same hue, lightened
    ["grafit", "#000080", "#7e7eff"],
    ["oled", "#1f1f1f", "#7d7d7d"],
    ["gunduz", "#e0a526", "#856113"], // the light theme's names as they were
  ])("in %s, %s is drawn as %s", (theme, colour, drawn) => {
    expect(roleNameColor(colour, theme as "gece")).toBe(drawn);
  });
});
