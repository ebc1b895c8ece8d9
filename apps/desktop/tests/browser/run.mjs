// Boots the built page in headless Chromium and checks what the boot script
// paints before anything else, then the theme tokens once the stylesheet is in.
// Serves dist/ on loopback only; every other request is refused.
import { mkdtemp, readdir, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { firstPixel } from "./png.mjs";
import { runChatChecks } from "./chat.mjs";
import { hostedByTheShell, runFrameChecks } from "./frame.mjs";
import { runGuildChecks } from "./guild.mjs";
import { runLooksChecks } from "./looks.mjs";
import { runSettingsChecks } from "./settings.mjs";
import { runPeopleChecks } from "./people.mjs";
import { runVoiceChecks } from "./voice.mjs";
import { serveStatic } from "./server.mjs";

const root = fileURLToPath(new URL("../../", import.meta.url));
const dist = join(root, "dist");
const KEY = "kestro.appearance";

let passed = 0;
let failed = 0;

/** @param {string} name @param {() => Promise<void>} body */
async function check(name, body) {
  try {
    await body();
    passed++;
    console.log(`ok - ${name}`);
  } catch (error) {
    failed++;
    console.log(`not ok - ${name}\n  ${error instanceof Error ? error.message : String(error)}`);
  }
}

/** @param {unknown} actual @param {unknown} expected @param {string} what */
function same(actual, expected, what) {
  if (JSON.stringify(actual) !== JSON.stringify(expected)) {
    throw new Error(`${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
  }
}

/** @type {Record<string, string | null>} */
const DEFAULT = { theme: "gece", accent: "mavi", contrast: null, motion: null, density: null, fontSize: "", bg: "#0b1220" };

// [name, stored value (null = missing), system scheme, expected]
/** @type {Array<[string, string | null, "light" | "dark", Partial<typeof DEFAULT>]>} */
const BOOT_CASES = [
  ["missing record", null, "dark", {}],
  ["invalid JSON", "{theme:", "dark", {}],
  ["an array", "[\"gunduz\"]", "dark", {}],
  ["JSON null", "null", "dark", {}],
  ["unknown theme and accent", JSON.stringify({ theme: "pembe", accent: "kırmızı" }), "dark", {}],
  ["theme and accent", JSON.stringify({ theme: "lacivert", accent: "mor" }), "dark", { theme: "lacivert", accent: "mor", bg: "#06101f" }],
  ["oled", JSON.stringify({ theme: "oled", accent: "turuncu" }), "dark", { theme: "oled", accent: "turuncu", bg: "#000000" }],
  ["font size 11", JSON.stringify({ fontSize: 11 }), "dark", {}],
  ["font size 12", JSON.stringify({ fontSize: 12 }), "dark", { fontSize: "12px" }],
  ["font size 20", JSON.stringify({ fontSize: 20 }), "dark", { fontSize: "20px" }],
  ["font size 21", JSON.stringify({ fontSize: 21 }), "dark", {}],
  ["font size as text", JSON.stringify({ fontSize: "16" }), "dark", {}],
  ["follow system, gunduz under dark", JSON.stringify({ theme: "gunduz", followSystem: true }), "dark", {}],
  ["follow system, grafit under dark", JSON.stringify({ theme: "grafit", followSystem: true }), "dark", { theme: "grafit", bg: "#0e0f12" }],
  ["follow system, grafit under light", JSON.stringify({ theme: "grafit", followSystem: true }), "light", { theme: "gunduz", bg: "#dfe6f1" }],
  ["gunduz without follow system under dark", JSON.stringify({ theme: "gunduz" }), "dark", { theme: "gunduz", bg: "#dfe6f1" }],
  ["no follow system under light", JSON.stringify({ theme: "gece" }), "light", {}],
  ["follow system as text is off", JSON.stringify({ theme: "oled", followSystem: "yes" }), "light", { theme: "oled", bg: "#000000" }],
  [
    "contrast, motion and density",
    JSON.stringify({ highContrast: true, reducedMotion: true, compact: true }),
    "dark",
    { contrast: "high", motion: "reduced", density: "compact" },
  ],
  ["flags that are not true", JSON.stringify({ highContrast: 1, reducedMotion: "true", compact: {} }), "dark", {}],
];

/**
 * @param {import("playwright-core").BrowserContext} context
 * @param {string} url
 * @param {string | null} stored
 * @param {"light" | "dark"} scheme
 * @param {(() => void)=} extraInit
 */
async function bootOnly(context, url, stored, scheme, extraInit) {
  const page = await context.newPage();
  await page.emulateMedia({ colorScheme: scheme });
  // Only the index page and the boot script: what the window shows before the
  // stylesheet and the module arrive.
  await page.route("**/*", (route) => {
    const path = new URL(route.request().url()).pathname;
    return path === "/" || path === "/index.html" || path === "/boot.js" ? route.continue() : route.abort();
  });
  await page.addInitScript(
    ({ key, value }) => {
      if (value === null) localStorage.removeItem(key);
      else localStorage.setItem(key, value);
    },
    { key: KEY, value: stored },
  );
  if (extraInit) await page.addInitScript(extraInit);
  /** @type {string[]} */
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await page.goto(url + "/index.html", { waitUntil: "load" });
  const state = await page.evaluate(() => {
    const el = document.documentElement;
    return {
      theme: el.getAttribute("data-theme"),
      accent: el.getAttribute("data-accent"),
      contrast: el.getAttribute("data-contrast"),
      motion: el.getAttribute("data-motion"),
      density: el.getAttribute("data-density"),
      fontSize: el.style.fontSize,
    };
  });
  const bg = firstPixel(await page.screenshot({ clip: { x: 0, y: 0, width: 1, height: 1 } }));
  await page.close();
  return { ...state, bg, errors };
}

async function main() {
  // A hung browser must not hold CI until its own limit; the bound leaves room for a two-core
  // machine, where the whole run takes minutes.
  const watchdog = setTimeout(() => {
    console.log("browser checks timed out");
    process.exit(1);
  }, 900_000);
  watchdog.unref();
  const server = await serveStatic(dist);
  const profile = await mkdtemp(join(tmpdir(), "kestro-chromium-"));
  try {
    const context = await chromium.launchPersistentContext(profile, {
      executablePath: "/usr/bin/chromium",
      headless: true,
      args: [
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
      ],
      viewport: { width: 400, height: 300 },
    });
    try {
      // Nothing but the loopback server may be reached.
      await context.route("**/*", (route) =>
        new URL(route.request().url()).origin === server.url ? route.fallback() : route.abort(),
      );
      await runChecks(context, server.url);
    } finally {
      await context.close();
    }
  } finally {
    await server.close();
    await rm(profile, { recursive: true, force: true });
  }
  console.log(`${passed} passed, ${failed} failed`);
  process.exitCode = failed === 0 ? 0 : 1;
}

/** @param {import("playwright-core").BrowserContext} context @param {string} url */
async function runChecks(context, url) {
  await checkBuiltFiles();
  for (const [name, stored, scheme, expected] of BOOT_CASES) {
    await check(`boot: ${name} (${scheme})`, async () => {
      const got = await bootOnly(context, url, stored, scheme);
      same(got.errors, [], "page errors");
      const want = { ...DEFAULT, ...expected };
      same({ ...got, errors: undefined }, { ...want, errors: undefined }, "painted appearance");
    });
  }
  await check("boot: storage that throws paints the defaults", async () => {
    const got = await bootOnly(context, url, null, "dark", () => {
      Object.defineProperty(window, "localStorage", {
        get() {
          throw new Error("denied");
        },
      });
    });
    same(got.errors, [], "page errors");
    same([got.theme, got.accent, got.bg], ["gece", "mavi", "#0b1220"], "appearance");
  });
  await check("boot: follow system without colour-scheme queries keeps the stored theme", async () => {
    const got = await bootOnly(context, url, JSON.stringify({ theme: "gunduz", followSystem: true }), "dark", () => {
      // @ts-ignore: simulating a web view without the query API
      window.matchMedia = undefined;
    });
    same([got.theme, got.bg], ["gunduz", "#dfe6f1"], "appearance");
  });
  await checkTokens(context, url);
  await checkFirstScreen(context, url);
  const tools = { check, same, outputDir: join(root, "test-output") };
  await runFrameChecks(context, url, tools);
  await runChatChecks(context, url, tools);
  await runGuildChecks(context, url, tools);
  await runSettingsChecks(context, url, tools);
  await runPeopleChecks(context, url, tools);
  await runVoiceChecks(context, url, tools);
  await runLooksChecks(context, url, tools);
}

async function checkBuiltFiles() {
  await check("build: the index page loads the boot script, the module and the stylesheet in order", async () => {
    const html = await readFile(join(dist, "index.html"), "utf8");
    const tags = [...html.matchAll(/<(script|link)\b[^>]*>/g)].map((m) => m[0]);
    same(tags.length, 3, "script and link tags");
    if (!/^<script src="\/boot\.js"><\/?/.test(tags[0] + "<")) throw new Error(`first tag ${tags[0]}`);
    if (/async|defer|type=/.test(tags[0] ?? "")) throw new Error("boot script must be classic and blocking");
    if (!/^<script type="module" crossorigin src="\/assets\/index-[\w-]+\.js">$/.test(tags[1] ?? "")) throw new Error(`second tag ${tags[1]}`);
    if (!/^<link rel="stylesheet" crossorigin href="\/assets\/index-[\w-]+\.css">$/.test(tags[2] ?? "")) throw new Error(`third tag ${tags[2]}`);
    // The security policy admits scripts by file hash only: no inline script.
    if (/<script(?![^>]*\ssrc=)[^>]*>/.test(html)) throw new Error("inline script in index.html");
    if (!/<html lang="tr" data-theme="gece" data-accent="mavi">/.test(html)) throw new Error("document defaults");
    if (!/<body>\s*<div id="app"><\/div>\s*<\/body>/.test(html)) throw new Error("body");
  });
  await check("build: one stylesheet, the fonts only in Latin and Latin-extended, the rest scripts", async () => {
    const assets = await readdir(join(dist, "assets"));
    const top = (await readdir(dist)).filter((f) => f !== "assets").sort();
    same(top, ["boot.js", "index.html"], "top-level files");
    same(
      assets.filter((f) => !f.endsWith(".js")).map((f) => f.replace(/-[\w-]{8}\.(\w+)$/, ".$1")).sort(),
      [
        "index.css",
        "inter-latin-ext-wght-normal.woff2",
        "inter-latin-wght-normal.woff2",
        "jetbrains-mono-latin-ext-wght-normal.woff2",
        "jetbrains-mono-latin-wght-normal.woff2",
      ],
      "assets besides the scripts",
    );
    same(await readFile(join(dist, "boot.js"), "utf8"), await readFile(join(root, "public/boot.js"), "utf8"), "boot.js");
  });
  await check("build: the index module leaves the demo backend and the signed-in window to parts of their own", async () => {
    const html = await readFile(join(dist, "index.html"), "utf8");
    const entry = /<script type="module" crossorigin src="\/assets\/(index-[\w-]+\.js)">/.exec(html)?.[1];
    if (!entry) throw new Error("no module in index.html");
    const scripts = (await readdir(join(dist, "assets"))).filter((f) => f.endsWith(".js"));
    const named = (/** @type {string} */ prefix) => scripts.filter((f) => f.startsWith(prefix + "-"));
    same([named("demo").length, named("MainShell").length], [1, 1], "the demo's and the window's parts");
    const source = await readFile(join(dist, "assets", entry), "utf8");
    // Named only as files to import later, never imported up front.
    for (const part of [...named("demo"), ...named("MainShell")]) {
      if (!source.includes(`import("./${part}")`)) throw new Error(`${part} is not loaded on demand`);
      if (new RegExp(`from\\s*"\\./${part.replace(".", "\\.")}"`).test(source)) throw new Error(`${part} is imported up front`);
    }
    // The demo's own code (its simulated chatter) is not in the index module.
    const demo = await readFile(join(dist, "assets", named("demo")[0] ?? ""), "utf8");
    if (!demo.includes("__kestroMock") || source.includes("__kestroMock")) throw new Error("the demo's hook is in the index module");
  });
}

/** @param {import("playwright-core").BrowserContext} context @param {string} url */
async function checkFirstScreen(context, url) {
  await check("start: in the shell the sign-in form needs the index module alone, the window's part follows, the demo never loads", async () => {
    const page = await context.newPage();
    /** @type {string[]} */
    const scripts = [];
    /** @type {string[]} */
    const errors = [];
    page.on("pageerror", (e) => errors.push(e.message));
    page.on("request", (request) => {
      const path = new URL(request.url()).pathname;
      if (path.endsWith(".js")) scripts.push(path.replace(/^\/assets\//, "").replace(/-[\w-]{8}\.js$/, ""));
    });
    try {
      await hostedByTheShell(page);
      // Signed out: no session to restore, no update, nothing else to tell.
      /** @type {Record<string, unknown>} */
      const replies = { get_update_status: { state: "idle" }, "plugin:app|version": "0.1.21", "plugin:window|is_maximized": false };
      await page.route("**/ipc/**", (route) => {
        const command = decodeURIComponent(new URL(route.request().url()).pathname.slice("/ipc/".length));
        const body = JSON.stringify(Object.hasOwn(replies, command) ? replies[command] : null);
        return route.fulfill({ status: 200, contentType: "application/json", body });
      });
      // Every script but the boot script and the index module is held back until the form shows.
      /** @type {() => void} */
      let release = () => {};
      const released = new Promise((resolve) => (release = () => resolve(undefined)));
      await page.route(/\/assets\/(?!index-)[\w.-]+\.js$/, async (route) => {
        await released;
        return route.continue();
      });
      await page.goto(url + "/index.html");
      await page.locator("#auth-username").waitFor({ timeout: 5000 });
      same(scripts.slice(0, 2), ["/boot.js", "index"], "the scripts the form came with");
      // The backend is chosen as the module starts: a demo would have been asked for by now.
      if (scripts.some((s) => s.startsWith("demo"))) throw new Error(`the demo loaded in the shell: ${scripts.join(" ")}`);
      // The window's part is loaded once the form has painted, so that signing in waits for
      // no script.
      const windowPart = page.waitForResponse(/\/assets\/MainShell-[\w-]{8}\.js$/, { timeout: 5000 });
      release();
      await windowPart;
      same(errors, [], "page errors");
    } finally {
      await page.close();
    }
  });
  await check("start: the window's part is not asked for while the form waits for the session check", async () => {
    const page = await context.newPage();
    /** @type {string[]} */
    const seen = [];
    /** @type {string[]} */
    const errors = [];
    page.on("pageerror", (e) => errors.push(e.message));
    try {
      await hostedByTheShell(page);
      /** @type {() => void} */
      let answerRestore = () => {};
      const restoreAnswered = new Promise((resolve) => (answerRestore = () => resolve(undefined)));
      /** @type {Record<string, unknown>} */
      const replies = { get_update_status: { state: "idle" }, "plugin:app|version": "0.1.21", "plugin:window|is_maximized": false };
      await page.route("**/ipc/**", async (route) => {
        const command = decodeURIComponent(new URL(route.request().url()).pathname.slice("/ipc/".length));
        if (command === "session_restore") {
          seen.push("session check asked");
          await restoreAnswered;
          seen.push("session check answered");
        }
        const body = JSON.stringify(Object.hasOwn(replies, command) ? replies[command] : null);
        return route.fulfill({ status: 200, contentType: "application/json", body });
      });
      await page.route(/\/assets\/MainShell-[\w-]{8}\.js$/, (route) => {
        seen.push("window's part asked");
        return route.continue();
      });
      await page.goto(url + "/index.html");
      await page.locator(".loading").waitFor({ timeout: 5000 });
      // The loading screen is on screen and the page has gone idle twice: the moments at
      // which a part that loads when idle would be asked for.
      await page.evaluate(async () => {
        for (let i = 0; i < 2; i++) {
          await new Promise((resolve) =>
            requestAnimationFrame(() => requestAnimationFrame(() => requestIdleCallback(() => resolve(undefined)))),
          );
        }
      });
      same(seen, ["session check asked"], "what was asked while the session check ran");
      const windowPart = page.waitForResponse(/\/assets\/MainShell-[\w-]{8}\.js$/, { timeout: 5000 });
      answerRestore();
      await page.locator("#auth-username").waitFor({ timeout: 5000 });
      await windowPart;
      same(seen, ["session check asked", "session check answered", "window's part asked"], "the order");
      same(errors, [], "page errors");
    } finally {
      await page.close();
    }
  });
}

/** @param {import("playwright-core").BrowserContext} context @param {string} url */
async function checkTokens(context, url) {
  // [stored appearance, token, expected computed colour]
  /** @type {Array<[object, string, string]>} */
  const cases = [
    [{}, "--accent", "rgb(59, 111, 217)"],
    [{}, "--accent-text", "rgb(122, 167, 247)"],
    [{ theme: "gunduz" }, "--accent", "rgb(47, 98, 217)"],
    [{ theme: "gunduz" }, "--accent-text", "rgb(47, 98, 217)"],
    [{ theme: "gunduz", accent: "mor" }, "--accent", "rgb(109, 78, 216)"],
    [{ theme: "gunduz", accent: "mor" }, "--accent-text", "rgb(109, 78, 216)"],
    [{ theme: "grafit", accent: "yesil" }, "--accent-text", "rgb(92, 214, 154)"],
    [{ theme: "gunduz" }, "--on-danger", "rgb(255, 255, 255)"],
    [{ theme: "gunduz" }, "--danger", "rgb(214, 69, 80)"],
    [{ theme: "lacivert" }, "--danger", "rgb(240, 97, 109)"],
    [{ theme: "oled" }, "--bg2", "rgb(0, 0, 0)"],
    [{ theme: "lacivert" }, "--text2", "rgb(168, 182, 207)"],
    [{ theme: "gece" }, "--focus", "rgb(122, 167, 247)"],
    [{}, "--ok-text", "rgb(61, 214, 140)"],
    [{ theme: "gunduz" }, "--ok-text", "rgb(23, 117, 80)"],
    [{ theme: "gunduz" }, "--warn-text", "rgb(142, 92, 8)"],
  ];
  const page = await context.newPage();
  try {
    for (const [stored, token, expected] of cases) {
      await check(`tokens: ${token} with ${JSON.stringify(stored)}`, async () => {
        await page.addInitScript(([key, value]) => localStorage.setItem(key, value), [KEY, JSON.stringify(stored)]);
        await page.goto(url + "/index.html", { waitUntil: "load" });
        const got = await page.evaluate((name) => {
          const probe = document.createElement("div");
          probe.style.color = `var(${name})`;
          document.body.append(probe);
          const colour = getComputedStyle(probe).color;
          probe.remove();
          return colour;
        }, token);
        same(got, expected, token);
      });
    }
    await check("tokens: derived colours mix the accent with transparency", async () => {
      await page.addInitScript(([key]) => localStorage.setItem(key, "{}"), [KEY]);
      await page.goto(url + "/index.html", { waitUntil: "load" });
      const soft = await page.evaluate(() => {
        const probe = document.createElement("div");
        probe.style.color = "var(--accent-soft)";
        document.body.append(probe);
        return getComputedStyle(probe).color;
      });
      // accent #3b6fd9 at 22%
      if (!/0\.22\)$/.test(soft)) throw new Error(`accent-soft is ${soft}`);
    });
    await check("tokens: high contrast lifts the faint texts and borders", async () => {
      const read = async (/** @type {object} */ stored) => {
        await page.addInitScript(([key, value]) => localStorage.setItem(key, value), [KEY, JSON.stringify(stored)]);
        await page.goto(url + "/index.html", { waitUntil: "load" });
        return page.evaluate(() =>
          ["--text2", "--text3", "--border", "--mention-bg"].map((name) => {
            const probe = document.createElement("div");
            probe.style.color = `var(${name})`;
            document.body.append(probe);
            return getComputedStyle(probe).color;
          }),
        );
      };
      const plain = await read({});
      const high = await read({ highContrast: true });
      for (let i = 0; i < plain.length; i++) {
        if (plain[i] === high[i]) throw new Error(`token ${i} unchanged under high contrast: ${plain[i]}`);
      }
      if (!/0\.22\)$/.test(high[3] ?? "")) throw new Error(`mention-bg is ${high[3]}`);
    });
    await check("tokens: the stylesheet paints the window in --bg0 and reduced motion stops transitions", async () => {
      await page.addInitScript(([key]) => localStorage.setItem(key, JSON.stringify({ theme: "grafit", reducedMotion: true })), [KEY]);
      await page.goto(url + "/index.html", { waitUntil: "load" });
      const duration = await page.evaluate(() => {
        const probe = document.createElement("div");
        probe.className = "transition";
        document.body.append(probe);
        return getComputedStyle(probe).transitionDuration;
      });
      same(duration, "1e-05s", "transition duration");
      const bg = firstPixel(await page.screenshot({ clip: { x: 0, y: 0, width: 1, height: 1 } }));
      same(bg, "#0e0f12", "painted background");
    });
  } finally {
    await page.close();
  }
}

await main();
