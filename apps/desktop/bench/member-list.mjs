// The member list of a large guild in headless Chromium on the demo backend:
// the time from pressing the guild's button to the list painted, and the rows
// in the document while the list is scrolled from top to bottom.
//
//   npm run build && node bench/member-list.mjs [--members N (5000)] [--runs N (5)]
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { serveStatic } from "../tests/browser/server.mjs";
import { option } from "./shared.mjs";

const MEMBERS = option("--members", 5000);
const RUNS = option("--runs", 5);
const dist = join(fileURLToPath(new URL("../", import.meta.url)), "dist");

/** @param {import("playwright-core").BrowserContext} context @param {string} url */
async function measure(context, url) {
  const page = await context.newPage();
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.addInitScript(() => localStorage.clear());
  await page.goto(url + "/index.html");
  await page.fill("#auth-username", "ada");
  await page.fill("#auth-password", "12345678");
  await page.press("#auth-password", "Enter");
  await page.waitForSelector("[data-rail-home]");
  await page.waitForSelector("[data-connection]", { state: "detached" });
  // Start at home, so that opening the guild builds its list from nothing.
  await page.click("[data-rail-home]");
  const guildId = await page.evaluate((n) => /** @type {any} */ (window).__kestroMock.crowdedGuild(n), MEMBERS);
  const button = `nav[aria-label='Sunucular'] [data-guild='${guildId}']`;
  await page.waitForSelector(button);

  const paintMs = await page.evaluate(async (selector) => {
    const start = performance.now();
    /** @type {HTMLElement} */ (document.querySelector(selector)).click();
    await new Promise((resolve) => {
      const tick = () => {
        if (document.querySelector("[data-region='member-list'] [data-member]")) requestAnimationFrame(() => resolve(null));
        else requestAnimationFrame(tick);
      };
      tick();
    });
    return performance.now() - start;
  }, button);

  const scroll = await page.evaluate(async () => {
    const scroller = /** @type {HTMLElement} */ (document.querySelector("[data-member-scroller]"));
    const rows = () => scroller.querySelectorAll("[data-index]").length;
    const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve(null)));
    let most = rows();
    let steps = 0;
    while (scroller.scrollTop + scroller.clientHeight < scroller.scrollHeight - 1) {
      scroller.scrollTop += scroller.clientHeight;
      await frame();
      most = Math.max(most, rows());
      steps++;
    }
    const last = scroller.querySelector("[data-index]:last-child");
    return { most, steps, viewport: scroller.clientHeight, lastIndex: Number(last?.getAttribute("data-index") ?? -1) };
  });
  await page.close();
  return { paintMs, ...scroll };
}

const server = await serveStatic(dist);
const profile = await mkdtemp(join(tmpdir(), "kestro-bench-"));
try {
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
  });
  try {
    await context.route("**/*", (route) => (new URL(route.request().url()).origin === server.url ? route.fallback() : route.abort()));
    /** @type {number[]} */
    const paints = [];
    let rows = 0;
    for (let run = 0; run < RUNS; run++) {
      const result = await measure(context, server.url);
      paints.push(result.paintMs);
      rows = Math.max(rows, result.most);
      console.log(
        `run ${run + 1}: painted in ${result.paintMs.toFixed(1)} ms; scrolled ${result.steps} screens of ${result.viewport} px, ` +
          `at most ${result.most} rows in the document, last entry ${result.lastIndex}`,
      );
    }
    paints.sort((a, b) => a - b);
    console.log(
      `${MEMBERS} members: painted in ${paints[Math.floor(paints.length / 2)]?.toFixed(1)} ms (median of ${RUNS}, best ${paints[0]?.toFixed(1)}), ` +
        `at most ${rows} rows in the document while scrolling`,
    );
  } finally {
    await context.close();
  }
} finally {
  await server.close();
  await rm(profile, { recursive: true, force: true });
}
