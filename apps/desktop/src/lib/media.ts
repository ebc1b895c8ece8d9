// Addresses of images the server stores (avatars, banners, guild icons). The
// web view loads them directly; while the demo runs, its own images stand in.
import { DEFAULT_SERVER_URL } from "../components/server";
import { pageImageUrl } from "./images";

export type MediaKind = "avatars" | "banners" | "icons" | "guild-banners";

export function mediaUrl(
  kind: MediaKind,
  id: string,
  hash: string | null | undefined,
  backendKind: string,
  server: string = DEFAULT_SERVER_URL,
): string | null {
  if (!hash) return null;
  if (backendKind === "mock") return pageImageUrl(hash);
  return server + "/v1/media/" + kind + "/" + id + "/" + hash;
}
