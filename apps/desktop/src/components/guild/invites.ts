// Invite codes as the user types or pastes them, and the remaining life of an
// invite as the settings list shows it.

/** A pasted link or a bare code: everything from "?" or "#" goes, trailing
 *  slashes go, and the last path segment is the code. */
export function inviteCodeFrom(text: string): string {
  let code = text.trim();
  const cut = code.search(/[?#]/);
  if (cut >= 0) code = code.slice(0, cut);
  code = code.replace(/\/+$/, "");
  const slash = code.lastIndexOf("/");
  return slash >= 0 ? code.slice(slash + 1) : code;
}

/** "." and ".." (or any run of dots) would walk the request path upwards. */
export function isUsableInviteCode(code: string): boolean {
  return code !== "" && !/^\.+$/.test(code);
}

const relative = new Intl.RelativeTimeFormat("tr-TR", { numeric: "always" });
const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

export type Remaining = { kind: "never" } | { kind: "expired" } | { kind: "left"; text: string };

/** Minutes (at least 1) below an hour, hours below a day, else days, each
 *  rounded; the unit is chosen by the rounded value. */
export function remainingTime(expiresAt: number | null | undefined, now: number): Remaining {
  if (expiresAt === null || expiresAt === undefined) return { kind: "never" };
  const left = expiresAt - now;
  if (left <= 0) return { kind: "expired" };
  const minutes = Math.max(1, Math.round(left / MINUTE));
  if (minutes < 60) return { kind: "left", text: relative.format(minutes, "minute") };
  const hours = Math.round(left / HOUR);
  if (hours < 24) return { kind: "left", text: relative.format(hours, "hour") };
  return { kind: "left", text: relative.format(Math.round(left / DAY), "day") };
}
