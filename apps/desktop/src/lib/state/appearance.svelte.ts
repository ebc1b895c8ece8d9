// Theme, accent and reading settings: read from local storage, applied to
// the document element and stored again whenever they change. The boot
// script applies the same key before the first paint.
import { pageStorage, readJson, writeJson, type StorageLike } from "../storage";
import { STORAGE_KEYS } from "./stored";

export const THEMES = ["gece", "lacivert", "grafit", "oled", "gunduz"] as const;
export const ACCENTS = ["mavi", "turkuaz", "mor", "yesil", "turuncu"] as const;
export type Theme = (typeof THEMES)[number];
export type Accent = (typeof ACCENTS)[number];

export interface AppearancePrefs {
  theme: Theme;
  accent: Accent;
  followSystem: boolean;
  fontSize: number;
  compact: boolean;
  highContrast: boolean;
  reducedMotion: boolean;
}

export const DEFAULT_APPEARANCE: Readonly<AppearancePrefs> = {
  theme: "gece",
  accent: "mavi",
  followSystem: false,
  fontSize: 16,
  compact: false,
  highContrast: false,
  reducedMotion: false,
};

export const FONT_SIZE_MIN = 12;
export const FONT_SIZE_MAX = 20;

/** Each theme's surfaces as the stylesheet draws them (bg3 the hovered row, selected the
 *  selected one), for the previews and for colours that must read on them. */
export const THEME_COLORS: Readonly<
  Record<Theme, { bg0: string; bg1: string; bg2: string; bg3: string; selected: string; text: string }>
> = {
  gece: { bg0: "#0B1220", bg1: "#0F172A", bg2: "#131C31", bg3: "#1A2540", selected: "#202C4A", text: "#E6EAF2" },
  lacivert: { bg0: "#06101F", bg1: "#0A1A33", bg2: "#0D2140", bg3: "#13294D", selected: "#183159", text: "#E6EAF2" },
  grafit: { bg0: "#0E0F12", bg1: "#15171B", bg2: "#1B1E23", bg3: "#23272E", selected: "#2A2F37", text: "#E7E9EC" },
  oled: { bg0: "#000000", bg1: "#05070B", bg2: "#000000", bg3: "#0E131C", selected: "#151C28", text: "#E6EAF2" },
  gunduz: { bg0: "#DFE6F1", bg1: "#EEF2F8", bg2: "#FFFFFF", bg3: "#F4F7FB", selected: "#DBE5F7", text: "#0F1B33" },
};

export const ACCENT_COLORS: Readonly<Record<Accent, string>> = {
  mavi: "#3B6FD9",
  turkuaz: "#0D7F76",
  mor: "#6D4ED8",
  yesil: "#1C7F4E",
  turuncu: "#B4541C",
};

const oneOf = <T extends string>(list: readonly T[], value: unknown, fallback: T): T =>
  (list as readonly unknown[]).includes(value) ? (value as T) : fallback;

/** Each field on its own: a value outside its set or range gives that
 *  field's default, and a switch is on only when stored as true. */
export function readAppearance(stored: unknown): AppearancePrefs {
  const record = stored !== null && typeof stored === "object" && !Array.isArray(stored) ? (stored as Record<string, unknown>) : {};
  const size = record.fontSize;
  return {
    theme: oneOf(THEMES, record.theme, DEFAULT_APPEARANCE.theme),
    accent: oneOf(ACCENTS, record.accent, DEFAULT_APPEARANCE.accent),
    followSystem: record.followSystem === true,
    fontSize:
      typeof size === "number" && Number.isFinite(size) && size >= FONT_SIZE_MIN && size <= FONT_SIZE_MAX
        ? size
        : DEFAULT_APPEARANCE.fontSize,
    compact: record.compact === true,
    highContrast: record.highContrast === true,
    reducedMotion: record.reducedMotion === true,
  };
}

export function effectiveThemeOf(prefs: AppearancePrefs, systemLight: boolean): Theme {
  if (!prefs.followSystem) return prefs.theme;
  if (systemLight) return "gunduz";
  return prefs.theme === "gunduz" ? "gece" : prefs.theme;
}

const LIGHT_QUERY = "(prefers-color-scheme: light)";

export class AppearanceState {
  readonly #storage: StorageLike | null;
  readonly #root: () => HTMLElement | null;
  prefs = $state.raw<AppearancePrefs>({ ...DEFAULT_APPEARANCE });
  systemLight = $state(false);
  effectiveTheme = $derived(effectiveThemeOf(this.prefs, this.systemLight));
  #stop: (() => void) | null = null;

  constructor(storage: StorageLike | null, root: () => HTMLElement | null = () => globalThis.document?.documentElement ?? null) {
    this.#storage = storage;
    this.#root = root;
    this.prefs = readAppearance(readJson(storage, STORAGE_KEYS.appearance));
  }

  /** Follows the system's scheme and applies every change from now on;
   *  returns the function that stops both. */
  init(): () => void {
    if (this.#stop) return this.#stop;
    let media: MediaQueryList | null = null;
    try {
      media = globalThis.matchMedia?.(LIGHT_QUERY) ?? null;
    } catch {
      media = null;
    }
    const onChange = (event: MediaQueryListEvent) => (this.systemLight = event.matches);
    if (media) {
      this.systemLight = media.matches;
      media.addEventListener?.("change", onChange);
    }
    const stopEffect = $effect.root(() => {
      $effect(() => this.apply());
    });
    this.#stop = () => {
      media?.removeEventListener?.("change", onChange);
      stopEffect();
      this.#stop = null;
    };
    return this.#stop;
  }

  set<K extends keyof AppearancePrefs>(name: K, value: AppearancePrefs[K]): void {
    this.prefs = { ...this.prefs, [name]: value };
  }

  reset(): void {
    this.prefs = { ...DEFAULT_APPEARANCE };
  }

  apply(): void {
    const prefs = this.prefs;
    const root = this.#root();
    if (root) {
      root.dataset.theme = this.effectiveTheme;
      root.dataset.accent = prefs.accent;
      const flag = (name: string, on: boolean, value: string) => {
        if (on) root.setAttribute(name, value);
        else root.removeAttribute(name);
      };
      flag("data-contrast", prefs.highContrast, "high");
      flag("data-motion", prefs.reducedMotion, "reduced");
      flag("data-density", prefs.compact, "compact");
      root.style.fontSize = prefs.fontSize + "px";
      // The boot script paints a background before the stylesheet loads.
      root.style.background = "";
    }
    writeJson(this.#storage, STORAGE_KEYS.appearance, prefs);
  }
}

export const appearanceState = new AppearanceState(pageStorage());
