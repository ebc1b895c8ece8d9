// The decisions of the user settings pages, kept apart from the markup so
// that they can be checked on their own.
import { texts } from "../../lib/texts";
import type { AudioDevice, PttBinding, UpdateStatus } from "../../lib/types";
import { pttKeyLabel } from "../../lib/state/audio.svelte";
import { updateErrorText } from "../../lib/state/updater.svelte";
import { pttMouseCode } from "../keys";

export const DISPLAY_NAME_MAX = 32;
export const BIO_MAX = 190;

export interface ProfileFields {
  displayName?: string | null;
  bio?: string | null;
}

export interface ProfilePatch {
  displayName?: string | null;
  bio?: string | null;
}

/** What a save sends: a field equal to the stored one (after trimming) is
 *  left out, an emptied one is sent as null to clear it. */
export function profilePatch(stored: ProfileFields, typed: { displayName: string; bio: string }): ProfilePatch {
  const patch: ProfilePatch = {};
  for (const key of ["displayName", "bio"] as const) {
    const value = typed[key].trim();
    if (value === (stored[key] ?? "").trim()) continue;
    patch[key] = value === "" ? null : value;
  }
  return patch;
}

export const profileChanged = (stored: ProfileFields, typed: { displayName: string; bio: string }) =>
  Object.keys(profilePatch(stored, typed)).length > 0;

export const GATE_MIN_DB = -80;
export const GATE_MAX_DB = 0;
const clamp = (value: number, min: number, max: number) => Math.min(max, Math.max(min, value));

/** Where a level sits on the meter, in percent of its width. */
export const gatePosition = (db: number) => clamp(((db - GATE_MIN_DB) / (GATE_MAX_DB - GATE_MIN_DB)) * 100, 0, 100);

/** The threshold under a pointer at `fraction` of the bar's width. */
export const thresholdAt = (fraction: number) => GATE_MIN_DB + clamp(fraction, 0, 1) * (GATE_MAX_DB - GATE_MIN_DB);

/** The threshold a key moves to, or null for keys the slider leaves alone.
 *  The store rounds and clamps. */
export function thresholdKey(key: string, shift: boolean, current: number): number | null {
  const step = shift ? 5 : 1;
  switch (key) {
    case "ArrowRight":
    case "ArrowUp":
      return current + step;
    case "ArrowLeft":
    case "ArrowDown":
      return current - step;
    case "Home":
      return GATE_MIN_DB;
    case "End":
      return GATE_MAX_DB;
    default:
      return null;
  }
}

/** The binding a key press makes while recording; null for Escape, which
 *  only ends recording. */
export function bindingFromKey(code: string, key: string): PttBinding | null {
  if (code === "Escape") return null;
  return { code, label: pttKeyLabel(code, key) };
}

/** The binding a mouse press makes while recording: only the side buttons
 *  (index 3 and up) are taken; the others keep their usual work. */
export function bindingFromMouse(button: number): PttBinding | null {
  const code = pttMouseCode(button);
  return code === null ? null : { code, label: "Fare " + (button + 1) };
}

export interface DeviceOption {
  value: string;
  label: string;
}

/** The system default first (with the name of the device marked default),
 *  then every device by name. */
export function deviceOptions(devices: readonly AudioDevice[]): DeviceOption[] {
  const marked = devices.find((d) => d.isDefault);
  return [{ value: "", label: texts.audio.systemDefault(marked?.name ?? null) }, ...devices.map((d) => ({ value: d.id, label: d.name }))];
}

/** The two lines and the button of the updates section. */
export function updateView(status: UpdateStatus, version: string) {
  const t = texts.updates;
  let line: string = t.state[status.state] ?? "";
  if (status.state === "error") {
    const error = updateErrorText(status);
    line = error.cause ? error.text + " " + error.cause : error.text;
  }
  if (status.version && status.state !== "upToDate") line += " (" + status.version + ")";
  if (status.state === "downloading" && typeof status.progress === "number") line += " %" + Math.round(status.progress * 100);
  const ready = status.state === "ready";
  return {
    title: version ? t.version(version) : t.title,
    line: line.trim(),
    button: ready ? t.restart : t.check,
    action: ready ? ("install" as const) : ("check" as const),
    busy: status.state === "checking" || status.state === "downloading" || status.state === "installing",
  };
}

export type SettingsPage = "account" | "audio" | "appearance" | "general" | "admin";

/** The page a tab shows: the administration page only for operators, and the
 *  account page for anything that is not another page. */
export function shownPage(tab: string, isAdmin: boolean): SettingsPage {
  if (tab === "audio" || tab === "appearance" || tab === "general") return tab;
  if (tab === "admin" && isAdmin) return "admin";
  return "account";
}
