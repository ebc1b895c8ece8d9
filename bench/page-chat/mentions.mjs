// Opening a channel of messages far past the server's length bound, in the page on the demo
// backend in headless Chromium: puts MESSAGES messages of EACH mentions into the demo's general
// channel (through its console hook, while another channel is open), then opens general and
// waits for a cut mark. Prints, for that open and for the same open of the channel without
// them (the control): the time from the click to the rows drawn, the longest frame gap, the
// main thread's task, script, style and layout time over the open (Chromium's own counters),
// and the rows and mention chips in the document. The page's own cost of such messages is
// the difference of the two.
//
//   (cd apps/desktop && npm run build) && node bench/page-chat/mentions.mjs [--messages N (20)] [--each N (10000)] [--runs N (3)]
import { openBrowser, option } from "./browser.mjs";

const MESSAGES = option("--messages", 20);
const EACH = option("--each", 10_000);
const RUNS = option("--runs", 3);

const { server, context, close } = await openBrowser();

/** One open of general, with `messages` such messages put in first. */
async function open(messages) {
  const page = await context.newPage();
  await page.addInitScript(() => localStorage.clear());
  await page.goto(server.url + "/index.html");
  await page.fill("#auth-username", "bench");
  await page.fill("#auth-password", "12345678");
  await page.press("#auth-password", "Enter");
  await page.waitForSelector("[data-message-list] [data-message]");
  const channel = (name) => page.locator("nav[aria-label='Kanallar'] [data-channel]").filter({ hasText: name }).first();
  await channel("oyun").click();
  await page.waitForTimeout(300);
  await page.evaluate(
    async ([count, each]) => {
      const hook = /** @type {any} */ (window).__kestroMock;
      const ids = Array.from({ length: each }, (_, i) => `<@${String(1_000_000_000_000_000_000n + BigInt(i))}>`);
      const content = ids.join(" ");
      for (let i = 0; i < count; i++) {
        hook.incomingMessage(content);
        await new Promise((r) => setTimeout(r, 5));
      }
    },
    [messages, EACH],
  );
  await page.waitForTimeout(1000);
  const cdp = await context.newCDPSession(page);
  await cdp.send("Performance.enable");
  const counters = async () => Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));
  await page.evaluate(() => {
    const w = /** @type {any} */ (window);
    w.benchGaps = [];
    w.benchWatch = true;
    let last = performance.now();
    const frame = () => {
      const now = performance.now();
      w.benchGaps.push(now - last);
      last = now;
      if (w.benchWatch) requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  });
  const before = await counters();
  const clicked = Date.now();
  await channel("genel").click();
  await page.waitForSelector(messages > 0 ? "[data-cut]" : "[data-message-list] [data-message]", { timeout: 120_000 });
  const drawn = Date.now() - clicked;
  await page.waitForTimeout(2000);
  const after = await counters();
  const seen = await page.evaluate(() => {
    const w = /** @type {any} */ (window);
    w.benchWatch = false;
    return {
      gap: Math.max(...w.benchGaps),
      rows: document.querySelectorAll("[data-message]").length,
      chips: document.querySelectorAll("[data-mention]:not([data-message])").length,
    };
  });
  await page.close();
  const ms = (name) => Math.round(1000 * (after[name] - before[name]));
  return { drawn, gap: Math.round(seen.gap), task: ms("TaskDuration"), script: ms("ScriptDuration"), style: ms("RecalcStyleDuration"), layout: ms("LayoutDuration"), rows: seen.rows, chips: seen.chips };
}

try {
  const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
  for (const [label, messages] of [["control, the channel as it is", 0], [`${MESSAGES} messages of ${EACH} mentions`, MESSAGES]]) {
    const runs = [];
    for (let i = 0; i < RUNS; i++) runs.push(await open(messages));
    const m = (key) => median(runs.map((r) => r[key]));
    console.log(
      `${label}: drawn ${m("drawn")} ms after the click, longest frame gap ${m("gap")} ms; main thread ${m("task")} ms ` +
        `(script ${m("script")}, style ${m("style")}, layout ${m("layout")}); ${m("rows")} rows, ${m("chips")} mention chips in the document (medians of ${RUNS})`,
    );
  }
} finally {
  await close();
}
