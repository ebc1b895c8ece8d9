// Raw text access to local storage for the "1"/"0" flags, with the same
// promise as the JSON helpers: reads never throw, failed writes are dropped.
import { readJson, writeJson, type StorageLike } from "../storage";

export const STORAGE_KEYS = {
  appearance: "kestro.appearance",
  closeToTray: "kestro.closeToTray",
  notifyMentions: "kestro.notifyMentions",
  allowNudges: "kestro.allowNudges",
  sounds: "kestro.sounds",
  lastGuild: "kestro.lastGuild",
  lastChannels: "kestro.lastChannels",
  memberList: "kestro.memberList",
  sharePrefs: "kestro.sharePrefs",
  statsDetails: "kestro.stats.details",
  pttBinding: "kestro.pttBinding",
} as const;

export function readText(storage: StorageLike | null, key: string): string | null {
  if (!storage) return null;
  try {
    return storage.getItem(key);
  } catch {
    return null;
  }
}

export function writeText(storage: StorageLike | null, key: string, value: string): void {
  if (!storage) return;
  try {
    storage.setItem(key, value);
  } catch {
    // Full or unavailable storage: the in-memory value stays authoritative.
  }
}

export function removeKey(storage: StorageLike | null, key: string): void {
  if (!storage) return;
  try {
    storage.removeItem(key);
  } catch {
    // Nothing to do: the key simply stays.
  }
}

export const flagText = (on: boolean): string => (on ? "1" : "0");

function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

/** Stored JSON object merged over the defaults, keeping only keys of the
 *  defaults whose stored value has the default's type. */
export function mergeStored<T extends object>(defaults: T, stored: unknown): T {
  const result = { ...defaults };
  if (!isRecord(stored)) return result;
  for (const key of Object.keys(defaults) as (keyof T & string)[]) {
    const value = stored[key];
    if (value !== undefined && typeof value === typeof defaults[key]) result[key] = value as T[typeof key];
  }
  return result;
}

/** Share picker settings, written when a share starts. */
export interface SharePrefs {
  resolution: string;
  fps: number;
  content: string;
  cursor: boolean;
  audio: string;
}

export const DEFAULT_SHARE_PREFS: Readonly<SharePrefs> = {
  resolution: "auto",
  fps: 30,
  content: "motion",
  cursor: true,
  audio: "app",
};

export function readSharePrefs(storage: StorageLike | null): SharePrefs {
  return mergeStored(DEFAULT_SHARE_PREFS, readJson(storage, STORAGE_KEYS.sharePrefs));
}

export function writeSharePrefs(storage: StorageLike | null, prefs: SharePrefs): void {
  writeJson(storage, STORAGE_KEYS.sharePrefs, prefs);
}

/** The statistics popover's details switch: off unless stored as "1". */
export function readStatsDetails(storage: StorageLike | null): boolean {
  return readText(storage, STORAGE_KEYS.statsDetails) === "1";
}

export function writeStatsDetails(storage: StorageLike | null, on: boolean): void {
  writeText(storage, STORAGE_KEYS.statsDetails, flagText(on));
}
