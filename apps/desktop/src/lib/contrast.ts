// Colour contrast as WCAG measures it, and a colour the server chose (a role's)
// made readable on a theme's surfaces: the same hue and saturation, darkened on
// a light theme and lightened on a dark one just as far as the contrast asks.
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

/** One background a colour must read on, and the contrast it must reach there. */
export interface ReadsOn {
  background: string;
  ratio: number;
}

/**
 * `color` as it reads on every one of `needs` when drawn at `opacity`: the
 * colour itself when it already does, else the shade of its hue and saturation
 * nearest to it that does, darker on light backgrounds and lighter on dark ones
 * (black or white when none does). The backgrounds are all light or all dark,
 * as a theme's surfaces are. Colours that are not hex come back as given.
 */
export function shadedToContrast(color: string, needs: readonly ReadsOn[], opacity = 1): string {
  const rgb = parseHex(color);
  const backgrounds = needs.map((n) => parseHex(n.background));
  if (!rgb || needs.length === 0 || backgrounds.some((b) => b === null)) return color;
  const reads = (c: Rgb) =>
    needs.every((n, i) => {
      const bg = backgrounds[i] as Rgb;
      return contrastRatio(blend(c, bg, opacity), bg) >= n.ratio;
    });
  if (reads(rgb)) return toHex(rgb);
  const first = backgrounds[0] as Rgb;
  const onLight = contrastRatio(first, [0, 0, 0]) >= contrastRatio(first, [255, 255, 255]);
  const [h, s, l] = toHsl(rgb);
  // The lightness that reads is bracketed on the far side (black or white) and moved toward the
  // colour's own; 8-bit channels make 16 halvings plenty.
  let far = onLight ? 0 : 1;
  let near = l;
  for (let i = 0; i < 16; i++) {
    const mid = (far + near) / 2;
    if (reads(fromHsl(h, s, mid))) far = mid;
    else near = mid;
  }
  return toHex(fromHsl(h, s, far));
}

/** How much of a dimmed (offline) member's row shows. The light theme dims
 *  less: at half, no colour but near black reads at 3:1 on its surfaces. */
export function dimmedOpacity(theme: Theme): number {
  return theme === "gunduz" ? 0.7 : 0.5;
}

const shown = new Map<string, string>();

/**
 * A role's colour as a member's name is drawn in `theme`, in every theme the
 * same rule: it reads at least 4.5:1 on each surface a name sits on (the hovered
 * row's too) and 3:1 on a selected row; on a row dimmed by `dimmedOpacity`, 3:1
 * on each surface. The server's colour is kept where it already reads.
 */
export function roleNameColor(color: string, theme: Theme, dimmed = false): string {
  const key = `${theme}/${color}${dimmed ? "/dimmed" : ""}`;
  let drawn = shown.get(key);
  if (drawn === undefined) {
    const { bg0, bg1, bg2, bg3, selected } = THEME_COLORS[theme];
    const surfaces = [bg0, bg1, bg2, bg3];
    drawn = dimmed
      ? shadedToContrast(color, surfaces.map((background) => ({ background, ratio: 3 })), dimmedOpacity(theme))
      : shadedToContrast(color, [...surfaces.map((background) => ({ background, ratio: 4.5 })), { background: selected, ratio: 3 }]);
    shown.set(key, drawn);
  }
  return drawn;
}
