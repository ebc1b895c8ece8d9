// A ready that lists many guilds: signed in on the demo backend in headless Chromium, the
// page is handed the snapshot of a fresh ready with N more guilds of one member each (the
// core sends the whole state at once after a ready), and the bench prints how long the page
// took until the new guilds showed in the server rail and until its main thread was idle
// again, the main thread's time in between (Chromium's task, script, style and layout
// counters), and the script heap and document nodes once it settled. The page's cost must
// grow with the guild count, no faster. With --profile it also prints the functions that took
// the most of that time (self time).
//
//   npm run build && node bench/guild-ready.mjs [--guilds N (1000, 10000 and 100000)] [--profile]
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { serveStatic } from "../tests/browser/server.mjs";
import { option, topSelf } from "./shared.mjs";

const SIZES = process.argv.includes("--guilds") ? [option("--guilds", 1000)] : [1_000, 10_000, 100_000];
const PROFILE = process.argv.includes("--profile");
const dist = join(fileURLToPath(new URL("../", import.meta.url)), "dist");

/** @param {import("playwright-core").BrowserContext} context @param {string} url @param {number} count */
async function measure(context, url, count) {
  const page = await context.newPage();
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.addInitScript(() => localStorage.clear());
  await page.goto(url + "/index.html");
  await page.fill("#auth-username", "ada");
  await page.fill("#auth-password", "12345678");
  await page.press("#auth-password", "Enter");
  await page.waitForSelector("[data-rail-home]");
  await page.waitForSelector("[data-connection]", { state: "detached" });
  await page.waitForTimeout(1000);

  // Building the demo's guilds and copying the event are the backend's work, not the page's:
  // done before anything is measured.
  await page.evaluate((n) => {
    const w = /** @type {any} */ (window);
    w.__sendReady = w.__kestroMock.readyWithGuilds(n);
  }, count);
  const cdp = await context.newCDPSession(page);
  await cdp.send("Performance.enable");
  if (PROFILE) {
    await cdp.send("Profiler.enable");
    await cdp.send("Profiler.setSamplingInterval", { interval: 500 });
    await cdp.send("Profiler.start");
  }
  const metrics = async () =>
    Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));
  const before = await metrics();
  const result = await page.evaluate(async () => {
    const w = /** @type {any} */ (window);
    const railButtons = () => document.querySelectorAll("nav[aria-label='Sunucular'] [data-guild]");
    const held = railButtons().length;
    const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve(null)));
    const pause = (/** @type {number} */ ms) => new Promise((resolve) => setTimeout(resolve, ms));
    const start = performance.now();
    w.__sendReady();
    delete w.__sendReady; // the page's copy is the one that stays
    let shown = null;
    while (shown === null) {
      await frame();
      if (railButtons().length > held) shown = performance.now() - start;
    }
    // Idle: a 50 ms timer that fires on time, twice in a row.
    let quiet = 0;
    while (quiet < 2) {
      const set = performance.now();
      await pause(50);
      quiet = performance.now() - set < 60 ? quiet + 1 : 0;
    }
    return { shown, settled: performance.now() - start - 100 };
  });
  const after = await metrics();
  let top = null;
  if (PROFILE) top = topSelf((await cdp.send("Profiler.stop")).profile, 25);
  await cdp.send("HeapProfiler.collectGarbage");
  const heap = (await metrics()).JSHeapUsedSize;
  const spent = (/** @type {string} */ key) => (after[key] - before[key]) * 1000;
  await page.close();
  return {
    ...result,
    task: spent("TaskDuration"),
    script: spent("ScriptDuration"),
    style: spent("RecalcStyleDuration"),
    layout: spent("LayoutDuration"),
    heapMb: heap / 1e6,
    nodes: after.Nodes,
    top,
  };
}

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
    for (const count of SIZES) {
      const r = await measure(context, server.url, count);
      console.log(
        `${count} guilds: shown after ${r.shown.toFixed(0)} ms, idle after ${r.settled.toFixed(0)} ms; ` +
          `main thread ${r.task.toFixed(0)} ms (script ${r.script.toFixed(0)}, style ${r.style.toFixed(0)}, layout ${r.layout.toFixed(0)}); ` +
          `script heap ${r.heapMb.toFixed(0)} MB, ${r.nodes} document nodes`,
      );
      if (r.top) {
        console.log(`CPU profile: ${r.top.total.toFixed(0)} ms sampled; self time by function:`);
        for (const [name, ms] of r.top.top) console.log(`  ${ms.toFixed(0).padStart(7)} ms  ${name}`);
      }
    }
  } finally {
    await context.close();
  }
} finally {
  await server.close();
  await rm(profileDir, { recursive: true, force: true });
}
