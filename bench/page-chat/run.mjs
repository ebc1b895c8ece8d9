// Scrolling a long channel in the page on the demo backend, in headless
// Chromium: fills the demo's general channel with about 5,000 messages, opens
// it anew (so the log starts from its newest 200 and pages the rest in), then
// scrolls from the bottom to the very top at a steady pace while older pages
// load. Prints the share of frames whose main-thread work took longer than
// 16 ms (and of frame intervals that missed a vsync), and the most rows the
// list ever had in the document.
//
//   (cd apps/desktop && npm run build) && node bench/page-chat/run.mjs [--messages N] [--step PX]
import { openBrowser, option } from "./browser.mjs";

const MESSAGES = option("--messages", 5000);
/** Pixels scrolled per frame: a brisk scroll wheel. */
const STEP = option("--step", 60);

const { server, context, close } = await openBrowser();
try {
  const page = await context.newPage();
  await page.goto(server.url + "/index.html");
  await page.fill("#auth-username", "bench");
  await page.fill("#auth-password", "12345678");
  await page.press("#auth-password", "Enter");
  await page.waitForSelector("[data-message-list] [data-message]");

  // Fill the channel through the demo's console hook, letting time pass
  // between batches so every message gets its own id.
  await page.evaluate(async (count) => {
    const hook = /** @type {any} */ (window).__kestroMock;
    for (let i = 0; i < count; i++) {
      hook.incomingMessage();
      if (i % 50 === 49) await new Promise((r) => setTimeout(r, 2));
    }
  }, MESSAGES);
  const channel = (/** @type {string} */ name) =>
    page.locator("nav[aria-label='Kanallar'] [data-channel]").filter({ hasText: name }).first();
  await channel("oyun").click();
  await page.waitForTimeout(300);
  await channel("genel").click();
  await page.waitForSelector("[data-message-list] [data-message]");
  await page.waitForTimeout(1000);

  const result = await page.evaluate(async (step) => {
    const list = /** @type {HTMLElement} */ (document.querySelector("[data-message-list]"));
    const frames = [];
    // Main-thread work of each frame: from its animation-frame callback to the
    // first task after it, which runs once style, layout and paint are done.
    const work = [];
    let frameStart = 0;
    const after = new MessageChannel();
    /** Frames in which an older page arrived (the content grew). */
    const grew = [];
    let height = list.scrollHeight;
    after.port1.onmessage = () => {
      work.push(performance.now() - frameStart);
      grew.push(list.scrollHeight !== height);
      height = list.scrollHeight;
    };
    let maxRows = 0;
    let last = performance.now();
    const started = last;
    // Done once the welcome block (the channel's beginning) is drawn and the
    // view is at the top.
    const atBeginning = () => list.scrollTop <= 0 && list.querySelector("[data-top='start']") !== null;
    await new Promise((resolve) => {
      const frame = (/** @type {number} */ now) => {
        frameStart = performance.now();
        after.port2.postMessage(0);
        frames.push(now - last);
        last = now;
        maxRows = Math.max(maxRows, list.querySelectorAll("[data-index]").length);
        if (atBeginning() || now - started > 240_000) return resolve(undefined);
        list.scrollTop = Math.max(0, list.scrollTop - step);
        requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
    });
    return {
      frames: frames.slice(1),
      work: work.slice(1),
      grew: grew.slice(1),
      maxRows,
      messages: list.querySelectorAll("[data-message]").length,
      reachedTop: atBeginning(),
      seconds: (performance.now() - started) / 1000,
    };
  }, STEP);

  const share = (/** @type {number[]} */ list, /** @type {number} */ limit) =>
    ((100 * list.filter((d) => d > limit).length) / list.length).toFixed(2) + " %";
  const spread = (/** @type {number[]} */ list) => {
    const sorted = [...list].sort((a, b) => a - b);
    const at = (/** @type {number} */ p) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))]?.toFixed(1);
    return `p50 ${at(0.5)} ms, p95 ${at(0.95)} ms, p99 ${at(0.99)} ms, max ${sorted.at(-1)?.toFixed(1)} ms`;
  };
  console.log(`messages in the channel: ${MESSAGES} + the demo's history; reached the top: ${result.reachedTop}`);
  console.log(`scrolled ${STEP} px per frame for ${result.seconds.toFixed(1)} s, ${result.frames.length} frames`);
  console.log(`frame work over 16 ms: ${share(result.work, 16)}; work ${spread(result.work)}`);
  const steady = result.work.filter((_, i) => !result.grew[i]);
  const arrivals = result.work.filter((_, i) => result.grew[i]);
  console.log(`  in the ${steady.length} frames without a page arriving: ${share(steady, 16)}; ${spread(steady)}`);
  console.log(`  in the ${arrivals.length} frames where the content height changed (a page arrived or new rows were measured): ${spread(arrivals)}`);
  // The interval between frames also counts time the page could not get the
  // processor (a busy machine), so it is shown beside the work.
  console.log(`frame intervals over 16.7 ms + 8 ms (a missed vsync): ${share(result.frames, 16.7 + 8)}; intervals ${spread(result.frames)}`);
  console.log(`most rows in the document at once: ${result.maxRows}`);
  process.exitCode = result.reachedTop ? 0 : 1;
} finally {
  await close();
}
