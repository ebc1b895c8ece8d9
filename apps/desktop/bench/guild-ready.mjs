// A ready that lists many guilds: signed in on the demo backend in headless Chromium, the
// page is handed the snapshot of a fresh ready with N more guilds of one member each (the
// core sends the whole state at once after a ready), and the bench prints how long the page
// took until the new guilds showed in the server rail and until its main thread was idle
// again, the main thread's time in between (Chromium's task, script, style and layout
// counters), and the script heap and document nodes once it settled. The page's cost must
// grow with the guild count, no faster. With --profile it also prints the functions that took
// the most of that time (self time), for both rows.
//
// Then the same guilds arriving after the ready, one guildCreate each (a server that sends
// them one by one): at 1,000 a second, and 100,000 as a burst of 3.6 s. They reach the page
// as the shell's event route hands them over: parsed a batch at a time, at most 512 events or
// 1 MiB to a batch, the page polling again 16 ms after each; a page more than 8,192 events
// behind is sent a resync in their place and reads the snapshot. The bench prints the longest
// frame (between two animation frames) and how many took over 100 ms, the longest task, how
// far behind the page was once the last event was sent (until all were in and its main
// thread idle), the resyncs, and whether the rail's last slot shows the last guild. Each
// event's cost must not grow with the guilds held. With --no-resync the page is handed every
// event however far behind it falls, which shows that cost alone.
//
//   npm run build && node bench/guild-ready.mjs [--guilds N (1000, 10000 and 100000)]
//     [--rate N (events a second; 1000, and a burst for 100000)] [--no-resync] [--profile]
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { serveStatic } from "../tests/browser/server.mjs";
import { option, topSelf } from "./shared.mjs";

const SIZES = process.argv.includes("--guilds") ? [option("--guilds", 1000)] : [1_000, 10_000, 100_000];
const PROFILE = process.argv.includes("--profile");
/** Events a second after the ready: the option's, else 1,000, and a burst of 3.6 s for 100,000. @param {number} count */
const rateFor = (count) => (process.argv.includes("--rate") ? option("--rate", 1000) : count >= 100_000 ? count / 3.6 : 1000);
// The shell's event route (see shell/src/event_bus.hpp and the bridge's poll loop).
const ROUTE = {
  batchCount: 512,
  batchBytes: 1024 * 1024,
  backlogCount: process.argv.includes("--no-resync") ? Infinity : 8192,
  gapMs: 16,
};
const dist = join(fileURLToPath(new URL("../", import.meta.url)), "dist");

/** With --profile, samples the page's main thread from now on. @param {import("playwright-core").CDPSession} cdp */
async function startProfile(cdp) {
  if (!PROFILE) return;
  await cdp.send("Profiler.enable");
  await cdp.send("Profiler.setSamplingInterval", { interval: 500 });
  await cdp.send("Profiler.start");
}

/** The profile's top functions by self time, or null without --profile. @param {import("playwright-core").CDPSession} cdp */
async function stopProfile(cdp) {
  return PROFILE ? topSelf((await cdp.send("Profiler.stop")).profile, 25) : null;
}

/** A page signed in on the demo backend, its first snapshot in.
 * @param {import("playwright-core").BrowserContext} context @param {string} url */
async function signedIn(context, url) {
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
  return page;
}

/** @param {import("playwright-core").BrowserContext} context @param {string} url @param {number} count */
async function measure(context, url, count) {
  const page = await signedIn(context, url);

  // Building the demo's guilds and copying the event are the backend's work, not the page's:
  // done before anything is measured.
  await page.evaluate((n) => {
    const w = /** @type {any} */ (window);
    w.__sendReady = w.__kestroMock.readyWithGuilds(n);
  }, count);
  const cdp = await context.newCDPSession(page);
  await cdp.send("Performance.enable");
  await startProfile(cdp);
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
  const top = await stopProfile(cdp);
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

/** `count` guildCreate after the ready at `rate` a second.
 * @param {import("playwright-core").BrowserContext} context @param {string} url @param {number} count @param {number} rate */
async function measureStream(context, url, count, rate) {
  const page = await signedIn(context, url);
  await page.evaluate((n) => {
    const w = /** @type {any} */ (window);
    w.__stream = w.__kestroMock.guildCreates(n);
  }, count);
  const cdp = await context.newCDPSession(page);
  await startProfile(cdp);
  const result = await page.evaluate(
    async ({ count, rate, route }) => {
      const w = /** @type {any} */ (window);
      const { ids, sizes, deliver } = w.__stream;
      delete w.__stream;
      const rail = /** @type {HTMLElement} */ (document.querySelector("nav[aria-label='Sunucular']"));
      const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve(null)));
      const pause = (/** @type {number} */ ms) => new Promise((resolve) => setTimeout(resolve, ms));

      const frames = { longest: 0, over100: 0, count: 0 };
      let measuring = true;
      let previous = -1;
      const tick = (/** @type {number} */ t) => {
        if (previous >= 0) {
          const gap = t - previous;
          frames.longest = Math.max(frames.longest, gap);
          if (gap > 100) frames.over100++;
          frames.count++;
        }
        previous = t;
        if (measuring) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
      let longestTask = 0;
      const tasks = new PerformanceObserver((list) => {
        for (const entry of list.getEntries()) longestTask = Math.max(longestTask, entry.duration);
      });
      tasks.observe({ type: "longtask" });

      const start = performance.now();
      const produced = () => Math.min(count, Math.floor(((performance.now() - start) * rate) / 1000));
      let delivered = 0;
      let resyncs = 0;
      while (delivered < count) {
        const due = produced();
        if (due - delivered > route.backlogCount) {
          // The shell drops what the page has not read and sends a resync in its place.
          delivered = due;
          resyncs++;
          w.__kestroMock.resync();
        } else if (due > delivered) {
          let end = delivered;
          let bytes = 0;
          while (end < due && end - delivered < route.batchCount && (end === delivered || bytes < route.batchBytes)) bytes += sizes[end++];
          deliver(delivered, end);
          delivered = end;
        } else {
          // A held poll is answered by the next event.
          await pause(Math.max(0, ((delivered + 1) * 1000) / rate - (performance.now() - start)));
          continue;
        }
        await pause(route.gapMs);
      }
      const sentAt = start + (count * 1000) / rate;
      // Idle: a 50 ms timer that fires on time, twice in a row.
      let quiet = 0;
      while (quiet < 2) {
        const set = performance.now();
        await pause(50);
        quiet = performance.now() - set < 60 ? quiet + 1 : 0;
      }
      const behind = Math.max(0, performance.now() - 100 - sentAt);
      measuring = false;
      tasks.disconnect();
      // The rail's last slot: scrolled to the end, it shows the last guild sent.
      rail.scrollTop = rail.scrollHeight;
      await frame();
      await frame();
      const buttons = rail.querySelectorAll("[data-guild]");
      const shownLast = buttons[buttons.length - 1]?.getAttribute("data-guild");
      return { sentMs: (count * 1000) / rate, frames, longestTask, behind, resyncs, railShowsLast: shownLast === ids.at(-1) };
    },
    { count, rate, route: ROUTE },
  );
  const top = await stopProfile(cdp);
  await page.close();
  return { ...result, top };
}

/** @param {{ total: number; top: [string, number][] } | null} top */
function printProfile(top) {
  if (!top) return;
  console.log(`CPU profile: ${top.total.toFixed(0)} ms sampled; self time by function:`);
  for (const [name, ms] of top.top) console.log(`  ${ms.toFixed(0).padStart(7)} ms  ${name}`);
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
      printProfile(r.top);
    }
    for (const count of SIZES) {
      const rate = rateFor(count);
      const r = await measureStream(context, server.url, count, rate);
      console.log(
        `${count} guildCreate after the ready at ${rate.toFixed(0)}/s (sent over ${(r.sentMs / 1000).toFixed(1)} s): ` +
          `longest frame ${r.frames.longest.toFixed(0)} ms, ${r.frames.over100} of ${r.frames.count} frames over 100 ms, ` +
          `longest task ${r.longestTask.toFixed(0)} ms; ${r.behind.toFixed(0)} ms behind at the end, ${r.resyncs} resyncs; ` +
          `the rail's last slot ${r.railShowsLast ? "shows the last guild" : "DOES NOT show the last guild"}`,
      );
      printProfile(r.top);
    }
  } finally {
    await context.close();
  }
} finally {
  await server.close();
  await rm(profileDir, { recursive: true, force: true });
}
