// What the administration view reads out of a session: the platform and
// Kestro version of its user agent, the most recently used session, and an
// address as IP and port.
import type { AdminSession } from "../../lib/guild-records";

export type AgentPlatform = "ios" | "android" | "macos" | "windows" | "linux" | "unknown";

const PLATFORM_PATTERNS: ReadonlyArray<[AgentPlatform, RegExp]> = [
  ["ios", /\b(?:ios|iphone|ipad|ipod)\b/],
  ["android", /\bandroid\b/],
  ["macos", /\b(?:mac ?os(?: ?x)?|macintosh|darwin)\b/],
  ["windows", /\b(?:windows|win32|win64)\b/],
  ["linux", /\b(?:linux|x11|ubuntu|fedora|debian)\b/],
];

export interface AppChip {
  platform: AgentPlatform;
  version: string | null;
}

export function appChip(userAgent: string | null | undefined): AppChip {
  const text = (userAgent ?? "").toLowerCase();
  const platform = PLATFORM_PATTERNS.find(([, pattern]) => pattern.test(text))?.[0] ?? "unknown";
  const version = /^kestro[a-z0-9_-]*\/(\S+)/i.exec((userAgent ?? "").trim())?.[1] ?? null;
  return { platform, version: version === "0.0.0" ? null : version };
}

export function latestSession(sessions: readonly AdminSession[] | null | undefined): AdminSession | null {
  let latest: AdminSession | null = null;
  for (const s of sessions ?? []) if (!latest || s.lastUsedAt > latest.lastUsedAt) latest = s;
  return latest;
}

export function address(ip: string | null | undefined, port: number | null | undefined): string {
  if (!ip) return "—";
  return port === null || port === undefined ? ip : ip + ":" + port;
}
