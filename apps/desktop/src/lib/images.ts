// Images picked during this page load, by hash. The demo backend keeps the
// ones the user sets here, and the page shows them in place of the server's
// media addresses while the demo runs.
const images = new Map<string, string>();

export function keepPageImage(hash: string, url: string): void {
  images.set(hash, url);
}

export function pageImageUrl(hash: string | null | undefined): string | null {
  return hash ? (images.get(hash) ?? null) : null;
}
