// Addresses of server-stored images. The web view never fetches them from the
// server itself: the shell's image route reads each with the core's bounds
// (bytes, image content only, declared size) and keeps it, so that one image
// has one address however many rows show it. The demo keeps the pictures
// picked during this page load instead. Which of the two is asked at each call
// (only the shell has the route), not through the backend module's binding.
import { isDesktopShell } from "../../lib/backend";
import { pageImageUrl } from "../../lib/images";
import type { Attachment, PresenceStatus, Snowflake } from "../../lib/types";

export type MediaKind = "avatars" | "banners" | "icons" | "guild-banners";

/** The shell's image route, on the page's own origin. */
export const IMAGE_ROUTE = "/image/";

export function mediaAddress(kind: MediaKind, id: Snowflake, hash: string): string {
  // Both parts come from the server; encoding keeps a stray "/" or "?" from
  // reaching another path.
  return `${IMAGE_ROUTE}${kind}/${encodeURIComponent(id)}/${encodeURIComponent(hash)}`;
}

/** The route's address of an attachment's picture; the shell reads only one under the server's own address. */
export function attachmentAddress(url: string): string {
  return `${IMAGE_ROUTE}attachment?url=${encodeURIComponent(url)}`;
}

export function mediaUrl(kind: MediaKind, id: Snowflake, hash: string | null | undefined): string | null {
  if (!hash) return null;
  if (!isDesktopShell()) return pageImageUrl(hash);
  return mediaAddress(kind, id, hash);
}

/** Where an image attachment's picture is drawn from; none without an address. */
export function attachmentImageUrl(attachment: Attachment): string | null {
  if (!attachment.url) return null;
  if (!isDesktopShell()) return attachment.url;
  return attachmentAddress(attachment.url);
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
