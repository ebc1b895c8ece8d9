// The page's own half of bench/event-flood/: the signed-in user's profile changed RATE times a
// second for SECONDS in a guild of N members, on the demo backend in headless Chromium, with
// the guild's channel, composer and member list open. Prints the main thread's time per event
// (Chromium's own task and script counters over the flood), the longest lateness of a 20 ms
// timer, when the final name showed in the member list, and with --profile the functions that
// took the most of the flood's CPU profile (self time).
//
//   npm run build && node bench/user-flood.mjs [--members N (100000)] [--rate N (300)]
//                                              [--seconds N (10)] [--profile]
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { serveStatic } from "../tests/browser/server.mjs";
import { option, topSelf } from "./shared.mjs";

const MEMBERS = option("--members", 100000);
const RATE = option("--rate", 300);
const SECONDS = option("--seconds", 10);
const PROFILE = process.argv.includes("--profile");
const dist = join(fileURLToPath(new URL("../", import.meta.url)), "dist");

const server = await serveStatic(dist);
const profileDir = await mkdtemp(join(tmpdir(), "kestro-bench-"));
try {
  const context = await chromium.launchPersistentContext(profileDir, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
  });
  try {
    await context.route("**/*", (route) => (new URL(route.request().url()).origin === server.url ? route.fallback() : route.abort()));
    const page = await context.newPage();
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.addInitScript(() => localStorage.clear());
    await page.goto(server.url + "/index.html");
    await page.fill("#auth-username", "ada");
    await page.fill("#auth-password", "12345678");
    await page.press("#auth-password", "Enter");
    await page.waitForSelector("[data-rail-home]");
    await page.waitForSelector("[data-connection]", { state: "detached" });
    const guildId = await page.evaluate((n) => /** @type {any} */ (window).__kestroMock.crowdedGuild(n), MEMBERS);
    await page.click(`nav[aria-label='Sunucular'] [data-guild='${guildId}']`);
    const me = await page.getAttribute("[data-me]", "data-me");
    await page.waitForSelector(`[data-region='member-list'] [data-member='${me}']`, { timeout: 120000 });
    await page.waitForSelector("[data-composer]");
    await page.waitForTimeout(2000);

    const cdp = await context.newCDPSession(page);
    await cdp.send("Performance.enable");
    if (PROFILE) {
      await cdp.send("Profiler.enable");
      await cdp.send("Profiler.setSamplingInterval", { interval: 200 });
      await cdp.send("Profiler.start");
    }
    const metrics = async () =>
      Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));
    const before = await metrics();
    const result = await page.evaluate(
      async ({ rate, seconds, me }) => {
        const hook = /** @type {any} */ (window).__kestroMock;
        const count = rate * seconds;
        const bio = "x".repeat(150);
        let lateness = 0;
        let probing = true;
        const pause = (/** @type {number} */ ms) => new Promise((resolve) => setTimeout(resolve, ms));
        void (async () => {
          while (probing) {
            const set = performance.now();
            await pause(20);
            lateness = Math.max(lateness, performance.now() - set - 20);
          }
        })();
        const first = performance.now();
        for (let n = 0; n < count; n++) {
          const due = first + (n * 1000) / rate;
          const wait = due - performance.now();
          if (wait > 0) await pause(wait);
          hook.updateMe(n === count - 1 ? "flood-final" : `flood-${String(n).padStart(6, "0")}`, bio);
        }
        const last = performance.now();
        let shown = null;
        while (shown === null && performance.now() - last < 60000) {
          await new Promise((resolve) => requestAnimationFrame(resolve));
          const row = document.querySelector(`[data-region='member-list'] [data-member='${me}']`);
          if ((row?.getAttribute("aria-label") ?? "").startsWith("flood-final,")) shown = performance.now();
        }
        probing = false;
        return { sent: count, ms: last - first, lateness, shownMs: shown === null ? null : shown - last };
      },
      { rate: RATE, seconds: SECONDS, me },
    );
    const after = await metrics();
    const perEvent = (/** @type {string} */ key) => ((after[key] - before[key]) * 1000) / result.sent;
    console.log(
      `${MEMBERS} members, ${result.sent} userUpdate at ${((result.sent * 1000) / result.ms).toFixed(0)} a second: ` +
        `main thread ${perEvent("TaskDuration").toFixed(3)} ms an event (script ${perEvent("ScriptDuration").toFixed(3)}, ` +
        `style ${perEvent("RecalcStyleDuration").toFixed(3)}, layout ${perEvent("LayoutDuration").toFixed(3)}), ` +
        `${(((after.TaskDuration - before.TaskDuration) * 1000) / result.ms * 100).toFixed(0)} % of the flood's time; ` +
        `timer at most ${result.lateness.toFixed(0)} ms late; final name shown ` +
        (result.shownMs === null ? "never" : `${result.shownMs.toFixed(0)} ms after the last event`),
    );
    if (PROFILE) {
      const { profile } = await cdp.send("Profiler.stop");
      if (process.env.PROFILE_OUT) (await import("node:fs")).writeFileSync(process.env.PROFILE_OUT, JSON.stringify(profile));
      const { total, top } = topSelf(profile, 30);
      console.log(`CPU profile: ${total.toFixed(0)} ms sampled; self time by function:`);
      for (const [name, ms] of top) console.log(`  ${ms.toFixed(0).padStart(7)} ms  ${((ms / result.sent) * 1000).toFixed(0).padStart(5)} µs/event  ${name}`);
    }
  } finally {
    await context.close();
  }
} finally {
  await server.close();
  await rm(profileDir, { recursive: true, force: true });
}
