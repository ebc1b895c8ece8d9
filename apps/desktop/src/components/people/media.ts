// Addresses of server-stored images. The web view loads them directly; the
// demo keeps the pictures picked during this page load instead.
import { backend } from "../../lib/backend";
import { pageImageUrl } from "../../lib/images";
import type { PresenceStatus, Snowflake } from "../../lib/types";
import { DEFAULT_SERVER_URL } from "../server";

export type MediaKind = "avatars" | "banners" | "icons" | "guild-banners";

export function mediaAddress(server: string, kind: MediaKind, id: Snowflake, hash: string): string {
  // Both parts come from the server; encoding keeps a stray "/" or "?" from
  // reaching another path.
  return `${server}/v1/media/${kind}/${encodeURIComponent(id)}/${encodeURIComponent(hash)}`;
}

export function mediaUrl(kind: MediaKind, id: Snowflake, hash: string | null | undefined): string | null {
  if (!hash) return null;
  if (backend.kind === "mock") return pageImageUrl(hash);
  return mediaAddress(DEFAULT_SERVER_URL, kind, id, hash);
}

/** Pixel sizes of an avatar's parts for its diameter. */
export function avatarMetrics(size: number): { dot: number; font: number } {
  return { dot: Math.max(8, Math.round(size * 0.32)), font: Math.round(size * 0.42) };
}

/** The design token that fills a presence dot. */
export function presenceColor(status: PresenceStatus | string | null | undefined): string {
  if (status === "online") return "var(--ok)";
  if (status === "idle") return "var(--warn)";
  if (status === "doNotDisturb") return "var(--danger)";
  return "var(--text3)";
}
