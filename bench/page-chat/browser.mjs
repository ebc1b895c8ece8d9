// What the page benchmarks share: their numeric options, and the built page (apps/desktop/dist)
// served on loopback to a headless Chromium with a profile of its own, which reaches nothing
// but that server.
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

const desktop = fileURLToPath(new URL("../../apps/desktop/", import.meta.url));
const { chromium } = await import(join(desktop, "node_modules/playwright-core/index.mjs"));
const { serveStatic } = await import(join(desktop, "tests/browser/server.mjs"));

/** The number after `name` on the command line, else `fallback`. */
export function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at > 0 ? Number(process.argv[at + 1]) : fallback;
}

/** The page's server and a browser on it; `close()` ends both and removes the profile. */
export async function openBrowser() {
  const server = await serveStatic(join(desktop, "dist"));
  const profile = await mkdtemp(join(tmpdir(), "kestro-bench-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
    viewport: { width: 1280, height: 800 },
  });
  await context.route("**/*", (route) =>
    new URL(route.request().url()).origin === server.url ? route.fallback() : route.abort(),
  );
  return {
    server,
    context,
    async close() {
      await context.close();
      await server.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}
