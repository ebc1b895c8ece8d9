// Colour contrast as WCAG measures it, and a colour the server chose (a role's)
// made readable on a light surface: the same hue and saturation, darkened just
// as far as the contrast asks.
import { THEME_COLORS, type Theme } from "./state/appearance.svelte";

export type Rgb = readonly [number, number, number];

/** "#rgb" or "#rrggbb" (either case); null for anything else. */
export function parseHex(hex: string): Rgb | null {
  const m = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(hex);
  if (!m) return null;
  const digits = (m[1] as string).length === 3 ? [...(m[1] as string)].map((d) => d + d).join("") : (m[1] as string);
  const n = parseInt(digits, 16);
  return [(n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff];
}

export function toHex(rgb: Rgb): string {
  return "#" + rgb.map((v) => Math.round(Math.min(255, Math.max(0, v))).toString(16).padStart(2, "0")).join("");
}

export function luminance(rgb: Rgb): number {
  const [r, g, b] = rgb.map((v) => {
    const s = v / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  }) as [number, number, number];
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

export function contrastRatio(a: Rgb, b: Rgb): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x) as [number, number];
  return (hi + 0.05) / (lo + 0.05);
}

/** `color` drawn at `opacity` over `background`, mixed per channel as the page's compositor does. */
export function blend(color: Rgb, background: Rgb, opacity: number): Rgb {
  return color.map((c, i) => Math.round(c * opacity + (background[i] as number) * (1 - opacity))) as unknown as Rgb;
}

function toHsl([r, g, b]: Rgb): [number, number, number] {
  const [rn, gn, bn] = [r / 255, g / 255, b / 255];
  const max = Math.max(rn, gn, bn);
  const min = Math.min(rn, gn, bn);
  const l = (max + min) / 2;
  if (max === min) return [0, 0, l];
  const d = max - min;
  const s = l > 0.5 ? d / (2 - max - min) : d / (max + min);
  const h = max === rn ? (gn - bn) / d + (gn < bn ? 6 : 0) : max === gn ? (bn - rn) / d + 2 : (rn - gn) / d + 4;
  return [h / 6, s, l];
}

function fromHsl(h: number, s: number, l: number): Rgb {
  if (s === 0) return [l * 255, l * 255, l * 255].map(Math.round) as unknown as Rgb;
  const q = l < 0.5 ? l * (1 + s) : l + s - l * s;
  const p = 2 * l - q;
  const channel = (t: number) => {
    const u = t < 0 ? t + 1 : t > 1 ? t - 1 : t;
    if (u < 1 / 6) return p + (q - p) * 6 * u;
    if (u < 1 / 2) return q;
    if (u < 2 / 3) return p + (q - p) * (2 / 3 - u) * 6;
    return p;
  };
  return [channel(h + 1 / 3), channel(h), channel(h - 1 / 3)].map((v) => Math.round(v * 255)) as unknown as Rgb;
}

/**
 * `color` as it reads at least `ratio` against a light `background` when drawn
 * at `opacity`: the colour itself when it already does, else the lightest
 * shade of its hue and saturation that does (black when none does).
 * Colours that are not hex come back as given.
 */
export function darkenedToContrast(color: string, background: string, ratio: number, opacity = 1): string {
  const rgb = parseHex(color);
  const bg = parseHex(background);
  if (!rgb || !bg) return color;
  const reads = (c: Rgb) => contrastRatio(blend(c, bg, opacity), bg) >= ratio;
  if (reads(rgb)) return toHex(rgb);
  const [h, s, l] = toHsl(rgb);
  // The lightness that reads, bracketed from below; 8-bit channels make 16 halvings plenty.
  let dark = 0;
  let light = l;
  for (let i = 0; i < 16; i++) {
    const mid = (dark + light) / 2;
    if (reads(fromHsl(h, s, mid))) dark = mid;
    else light = mid;
  }
  return toHex(fromHsl(h, s, dark));
}

/** How much of a dimmed (offline) member's row shows. The light theme dims
 *  less: at half, no colour but near black reads at 3:1 on its surfaces. */
export function dimmedOpacity(theme: Theme): number {
  return theme === "gunduz" ? 0.7 : 0.5;
}

const shown = new Map<string, string>();

/**
 * A role's colour as a member's name is drawn in `theme`. On the light theme
 * it reads at least 4.5:1, or 3:1 on a row dimmed by `dimmedOpacity`, against
 * the theme's darkest surface, so on every surface a name sits on.
 */
export function roleNameColor(color: string, theme: Theme, dimmed = false): string {
  if (theme !== "gunduz") return color;
  const key = color + (dimmed ? "/dimmed" : "");
  let drawn = shown.get(key);
  if (drawn === undefined) {
    drawn = darkenedToContrast(color, THEME_COLORS.gunduz.bg0, dimmed ? 3 : 4.5, dimmed ? dimmedOpacity(theme) : 1);
    shown.set(key, drawn);
  }
  return drawn;
}
