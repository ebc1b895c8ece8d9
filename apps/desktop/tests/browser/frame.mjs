// The page's frame against the demo backend: sign-in, navigation, badges, the
// quick switcher, Escape layering, the global keys and the title bar. The
// page's clock is paused and only moved by the checks, and Math.random is
// seeded, so the demo's delays and simulated chatter repeat exactly: a check
// stays well before the demo's first scheduled message 3.5 s after sign-in.
import { mkdir } from "node:fs/promises";
import { join } from "node:path";

const LINUX_UA = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)";
const MAC_UA = "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_5) AppleWebKit/605.1.15 (KHTML, like Gecko)";
const START = new Date("2026-12-15T09:00:00Z");
const SEED = 1405;

/**
 * @typedef {{
 *   check: (name: string, body: () => Promise<void>) => Promise<void>,
 *   same: (actual: unknown, expected: unknown, what: string) => void,
 *   outputDir: string,
 * }} Tools
 */

/**
 * Makes a page look hosted by the shell: the flag the shell sets, nothing stored, and an event
 * feed that holds each poll a moment and answers it empty.
 * @param {import("playwright-core").Page} page
 */
export async function hostedByTheShell(page) {
  await page.addInitScript(() => {
    localStorage.clear();
    // @ts-ignore: the flag the shell sets in every page it hosts
    window.__KESTRO_DESKTOP__ = true;
  });
  await page.route("**/ipc-events/**", async (route) => {
    if (route.request().url().endsWith("/subscribe")) return route.fulfill({ json: { id: 1, cursor: 0 } });
    await new Promise((resolve) => setTimeout(resolve, 300));
    return route.fulfill({ json: [] }).catch(() => {});
  });
}

/** @param {boolean} condition @param {string} what */
export function ok(condition, what) {
  if (!condition) throw new Error(what);
}

/**
 * Moves the page's clock in small steps until `condition` holds.
 * @param {import("playwright-core").Page} page
 * @param {() => Promise<boolean>} condition
 * @param {string} what
 */
export async function until(page, condition, what, limitMs = 3000) {
  for (let spent = 0; spent <= limitMs; spent += 50) {
    if (await condition()) return;
    await page.clock.runFor(50);
  }
  throw new Error(`never happened: ${what}`);
}

/** @param {import("playwright-core").Locator} locator */
export const shown = (locator) => async () => (await locator.count()) > 0;
/** @param {import("playwright-core").Locator} locator */
export const gone = (locator) => async () => (await locator.count()) === 0;

/**
 * @param {import("playwright-core").BrowserContext} context
 * @param {string} url
 * @param {{ ua?: string, width?: number, height?: number }=} options
 */
export async function openPage(context, url, options = {}) {
  const page = await context.newPage();
  await page.setViewportSize({ width: options.width ?? 1280, height: options.height ?? 800 });
  await page.clock.install({ time: START });
  await page.addInitScript(
    ({ ua, seed }) => {
      localStorage.clear();
      // mulberry32, so that every random delay and pick of the demo repeats.
      let state = seed >>> 0;
      Math.random = () => {
        state = (state + 0x6d2b79f5) >>> 0;
        let t = state;
        t = Math.imul(t ^ (t >>> 15), t | 1);
        t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
        return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
      };
      if (ua) Object.defineProperty(Navigator.prototype, "userAgent", { get: () => ua });
    },
    { ua: options.ua ?? LINUX_UA, seed: SEED },
  );
  /** @type {string[]} */
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await page.goto(url + "/index.html");
  // Real time runs on until the pause lands, so aim a little ahead and retry.
  for (let attempt = 0; ; attempt++) {
    try {
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 200);
      break;
    } catch (error) {
      if (attempt === 4) throw error;
    }
  }
  await until(page, shown(page.locator("#auth-username")), "sign-in screen");
  // The demo backend loads apart, in real time, and the sign-in waits for it: on a busy machine
  // it came after `until` had moved the paused clock its whole limit. So the page is handed on
  // once the demo is there (it installs its console hook as it is made).
  for (const since = Date.now(); !(await page.evaluate(() => "__kestroMock" in window)); ) {
    if (Date.now() - since > 60_000) throw new Error("never happened: the demo backend loaded");
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  return { page, errors };
}

/**
 * The checks' way to use a page: `body` runs on a fresh one (signed in first as `signInAs`, if
 * given), which must see no page error, and the page is closed after.
 * @param {import("playwright-core").BrowserContext} context
 * @param {string} url
 * @param {(actual: unknown, expected: unknown, what: string) => void} same
 * @param {{ signInAs?: string }=} setup
 */
export function pageRunner(context, url, same, setup = {}) {
  /**
   * @param {(page: import("playwright-core").Page) => Promise<void>} body
   * @param {{ ua?: string, width?: number, height?: number }=} options
   */
  return async (body, options = {}) => {
    const { page, errors } = await openPage(context, url, options);
    try {
      if (setup.signInAs) await signIn(page, setup.signInAs);
      await body(page);
      same(errors, [], "page errors");
    } finally {
      await page.close();
    }
  };
}

/** @param {import("playwright-core").Page} page */
export async function signIn(page, name = "zeynep") {
  await page.fill("#auth-username", name);
  await page.fill("#auth-password", "12345678");
  await page.press("#auth-password", "Enter");
  await until(page, shown(page.locator("[data-rail-home]")), "main shell");
  // The demo sends its connected snapshot half a second after the sign-in.
  await until(page, gone(page.locator("[data-connection]")), "connected");
}

/** @param {import("playwright-core").Page} page */
const focusedCombobox = (page) => async () => page.evaluate(() => document.activeElement?.getAttribute("role") === "combobox");

/** @param {import("playwright-core").Page} page @param {string} text */
async function visibleText(page, text) {
  await until(page, shown(page.getByText(text, { exact: true })), text);
}

/** @param {import("playwright-core").Page} page */
const guildButtons = (page) => page.locator("nav[aria-label='Sunucular'] [data-guild]");

/**
 * Signs in and has the demo send a ready with 497 more guilds ("Sunucu 1" on), 500 in all.
 * @param {import("playwright-core").Page} page
 */
async function signInWith500Guilds(page) {
  await signIn(page);
  await page.evaluate(() => /** @type {any} */ (window).__kestroMock.readyWithGuilds(497)());
  const first = page.locator("nav[aria-label='Sunucular'] [role='listitem']").first();
  await until(page, async () => (await first.getAttribute("aria-setsize")) === "500", "the rail of 500 guilds");
}

/**
 * The focused element as the rail tells it: its name, its place in the list and the list's size,
 * and whether it shows whole within the rail.
 * @param {import("playwright-core").Page} page
 */
const focusedGuild = (page) =>
  page.evaluate(() => {
    const button = document.activeElement;
    const item = button?.closest("[role='listitem']");
    const nav = document.querySelector("nav[aria-label='Sunucular']");
    if (!button || !nav) return null;
    const [b, n] = [button.getBoundingClientRect(), nav.getBoundingClientRect()];
    return {
      name: button.getAttribute("aria-label"),
      guild: button.getAttribute("data-guild"),
      at: Number(item?.getAttribute("aria-posinset")),
      of: Number(item?.getAttribute("aria-setsize")),
      inList: item?.parentElement?.getAttribute("role") === "list",
      inView: b.top >= n.top && b.bottom <= n.bottom,
    };
  });

/**
 * @param {import("playwright-core").BrowserContext} context
 * @param {string} url
 * @param {Tools} tools
 */
export async function runFrameChecks(context, url, tools) {
  const { check, same } = tools;

  const onPage = pageRunner(context, url, same);

  await check("sign-in: checks the form before anything is sent", async () => {
    await onPage(async (page) => {
      await page.getByRole("button", { name: "Giriş yap" }).click();
      await visibleText(page, "Kullanıcı adını ya da e-postanı yaz");
      same(await page.getAttribute("#auth-username", "aria-invalid"), "true", "handle marked invalid");
      same(await page.getAttribute("#auth-username", "aria-describedby"), "auth-username-err", "handle described by its error");
      await page.fill("#auth-username", "zeynep");
      await page.fill("#auth-password", "1234567");
      await page.press("#auth-password", "Enter");
      await visibleText(page, "Şifre 8–128 karakter olmalı");
      same(await page.locator("#auth-username-err").count(), 0, "handle error after a valid handle");
      same(await page.getByText("Bağlanılıyor…").count(), 0, "busy state");

      await page.getByRole("button", { name: "Hesabın yok mu? Kayıt ol" }).click();
      same(await page.locator("#auth-password-err").count(), 0, "errors after the mode switch");
      same(await page.inputValue("#auth-username"), "zeynep", "user name kept over the mode switch");
      same(await page.inputValue("#auth-password"), "1234567", "password kept over the mode switch");
      // A malformed name asks nothing; a free one shows "Kullanılabilir"; a taken one its error.
      await page.fill("#auth-username", "ze ynep");
      await page.focus("#auth-email");
      await page.clock.runFor(400);
      same(await page.getByText("Kullanılabilir").count(), 0, "available line for a malformed name");
      await page.fill("#auth-username", "yeni.kisi");
      await page.focus("#auth-email");
      await visibleText(page, "Kullanılabilir");
      await page.type("#auth-username", "x");
      same(await page.getByText("Kullanılabilir").count(), 0, "available line after typing");
      await page.fill("#auth-username", "elif");
      await page.focus("#auth-email");
      await visibleText(page, "Bu kullanıcı adı alınmış");
      await page.fill("#auth-email", "bozuk@adres");
      await page.fill("#auth-password", "12345678");
      await page.fill("#auth-password2", "12345679");
      await page.press("#auth-password2", "Enter");
      await visibleText(page, "Geçerli bir e-posta adresi yaz");
      await visibleText(page, "Şifreler aynı değil");
      await visibleText(page, "Bu kullanıcı adı alınmış");
      await page.getByRole("button", { name: "Zaten hesabın var mı? Giriş yap" }).click();
      await page.getByRole("button", { name: "Hesabın yok mu? Kayıt ol" }).click();
      same(await page.locator("[id$='-err']").count(), 0, "errors after switching back");
      same(await page.inputValue("#auth-username"), "elif", "user name after switching back");
    });
  });

  await check("sign-in: the server's refusals land on the form", async () => {
    await onPage(async (page) => {
      await page.getByRole("button", { name: "Hesabın yok mu? Kayıt ol" }).click();
      await page.fill("#auth-email", "yeni@ornek.com");
      await page.fill("#auth-password", "12345678");
      await page.fill("#auth-password2", "12345678");
      // Typed last and submitted from the field, so no availability check runs first.
      await page.fill("#auth-username", "elif");
      await page.press("#auth-username", "Enter");
      await until(page, shown(page.locator("[role='alert']", { hasText: "Bu kullanıcı adı alınmış" })), "form message");
      same(await page.textContent("#auth-username-err"), "Bu kullanıcı adı alınmış", "user name error");
      same(await page.getAttribute("#auth-username", "aria-invalid"), "true", "user name marked invalid");
    });
  });

  await check("sign-in: a user signs in and sees the shell with guilds and channels", async () => {
    await onPage(async (page) => {
      same(await page.getByText("Demo modu", { exact: false }).count(), 1, "demo note");
      // Before the shell is up the global keys do nothing.
      await page.keyboard.press("Control+k");
      same(await page.getByRole("dialog", { name: "Hızlı geçiş" }).count(), 0, "quick switcher before sign-in");
      await signIn(page);
      same(await guildButtons(page).count(), 3, "guild buttons");
      const selected = page.locator("nav[aria-label='Kanallar'] [aria-current='page']");
      same(await selected.count(), 1, "selected channel");
      same(await page.locator("[data-server-menu]").getAttribute("aria-label"), "Kestro Ekibi, Sunucu menüsü", "guild header");
    });
  });

  await check("navigation: guilds, channels and home", async () => {
    await onPage(async (page) => {
      await signIn(page);
      const second = guildButtons(page).nth(1);
      await second.click();
      same(await second.getAttribute("aria-current"), "page", "second guild current");
      same(await guildButtons(page).nth(0).getAttribute("aria-current"), null, "first guild not current");
      same(await page.locator("[data-server-menu] span").first().textContent(), "Kod Kulübü", "sidebar header");
      const rows = page.locator("nav[aria-label='Kanallar'] [data-channel]");
      const other = rows.nth(1);
      const name = await other.locator("span").first().textContent();
      await other.click();
      same(await other.getAttribute("aria-current"), "page", "picked channel current");
      same(await page.locator("main h1").textContent(), name, "main view header");
      await page.locator("[data-rail-home]").click();
      same(await page.locator("[data-rail-home]").getAttribute("aria-current"), "page", "home current");
      await visibleText(page, "Ana sayfa");
      same(await page.locator("[data-home-tab='friends']").getAttribute("aria-current"), "page", "friends tab current");
      same(await second.getAttribute("aria-current"), null, "guild not current at home");
      // Back to the guild: the channel picked there is selected again.
      await second.click();
      same(await page.locator("main h1").textContent(), name, "remembered channel");
    });
  });

  await check("badges: unread and mentions on the rail and the channel rows", async () => {
    await onPage(async (page) => {
      await signIn(page);
      const me = await page.locator("[data-region='user-panel']").first().getAttribute("data-me");
      ok(me !== null && me !== "", "signed-in user id");
      /** @param {string} text */
      const incoming = (text) => page.evaluate((t) => /** @type {any} */ (window).__kestroMock.incomingMessage(t), text);
      const first = guildButtons(page).nth(0);
      const label = (/** @type {string} */ want) =>
        until(page, async () => (await first.getAttribute("aria-label")) === want, want);
      // The demo's incoming messages land in the first guild's general channel.
      await guildButtons(page).nth(1).click();
      await incoming("yeni bir mesaj");
      await label("Kestro Ekibi, 1 okunmamış mesaj");
      same(await page.locator("[data-pill]").first().getAttribute("data-pill"), "unread", "short pill");
      same(await first.locator("[data-badge]").count(), 0, "no badge without mentions");
      await incoming(`selam <@${me}>`);
      await label("Kestro Ekibi, 1 bahsetme");
      same(await first.locator("[data-badge]").textContent(), "1", "mention badge");

      // Opening the guild opens its general channel, which marks it read.
      await first.click();
      await label("Kestro Ekibi");
      const rows = page.locator("nav[aria-label='Kanallar'] [data-channel]");
      const general = rows.filter({ hasText: "genel" }).first();
      same(await general.getAttribute("aria-current"), "page", "general selected");
      await incoming("seçiliyken gelen");
      await page.clock.runFor(200);
      same(await general.locator("[data-badge]").count(), 0, "no badge on the selected channel");
      await rows.filter({ hasText: "oyun" }).first().click();
      await incoming("bir tane daha");
      await until(page, shown(general.locator("[data-badge='unread']")), "unread badge");
      same(await general.locator("[data-badge]").textContent(), "1", "unread badge");
      same(await general.evaluate((el) => getComputedStyle(el).fontWeight), "600", "unread name in bold");
      await incoming(`<@${me}> bak`);
      await until(page, shown(general.locator("[data-badge='mentions']")), "mention badge");
      same(await general.getAttribute("aria-label"), "genel, 1 bahsetme", "row label");
    });
  });

  await check("quick switcher: opens, ranks, moves and picks by keyboard", async () => {
    await onPage(async (page) => {
      await signIn(page);
      const dialog = page.getByRole("dialog", { name: "Hızlı geçiş" });
      await page.keyboard.press("Control+Shift+K");
      same(await dialog.count(), 0, "Ctrl+Shift+K opens nothing");
      await page.keyboard.press("Control+k");
      await until(page, shown(dialog), "switcher open");
      await until(page, focusedCombobox(page), "switcher input focused");
      await page.keyboard.press("Control+k");
      await until(page, gone(dialog), "switcher closed");
      await page.keyboard.press("Control+k");
      await until(page, focusedCombobox(page), "switcher input focused");
      await page.keyboard.type("#MÜZ");
      const options = dialog.getByRole("option");
      ok((await options.count()) >= 1, "a result for #MÜZ");
      same(await options.first().getAttribute("aria-selected"), "true", "first result selected");
      same((await options.first().textContent())?.includes("müzik"), true, "müzik found by its folded name");
      const count = await options.count();
      for (let i = 0; i < count + 2; i++) await page.keyboard.press("ArrowDown");
      same(await options.nth(count - 1).getAttribute("aria-selected"), "true", "selection stops at the end");
      await page.keyboard.press("Home");
      await page.fill("[role='combobox']", "muzik");
      same(await options.first().getAttribute("aria-selected"), "true", "a new query selects the first result");
      const picked = (await options.first().locator("span").first().textContent()) ?? "";
      await page.keyboard.press("Enter");
      await until(page, gone(dialog), "switcher closed");
      same(await page.locator("main h1").textContent(), picked, "picked channel shown");
      await page.keyboard.press("Control+k");
      await until(page, focusedCombobox(page), "switcher input focused");
      await page.keyboard.type("qqqqzzzz");
      await visibleText(page, "Sonuç yok");
      await page.keyboard.press("Enter");
      same(await dialog.count(), 1, "Enter without results keeps the switcher");
    });
  });

  /** @param {(page: import("playwright-core").Page) => Promise<void>} body */
  const onRail = (body) =>
    onPage(async (page) => {
      await signInWith500Guilds(page);
      await body(page);
    });

  await check("rail: the keyboard walks all 500 guilds, each with its name and place", () =>
    onRail(async (page) => {
      // The drawn slots match the buttons they hold: each as tall as the home button, and spaced
      // by the rail's own gap, the divider after the first guild, and the gap before the add button.
      const nav = page.locator("nav[aria-label='Sunucular']");
      const layout = await nav.evaluate((rail) => {
        const rect = (/** @type {Element} */ e) => e.getBoundingClientRect();
        const buttons = Array.from(rail.querySelectorAll("[data-guild]"), rect);
        return {
          gap: parseFloat(getComputedStyle(rail).rowGap),
          home: rect(/** @type {Element} */ (rail.querySelector("[data-rail-home]"))).height,
          heights: [...new Set(buttons.map((b) => b.height))],
          gaps: buttons.slice(1).map((b, i) => b.top - (buttons[i]?.bottom ?? 0)),
        };
      });
      await nav.evaluate((rail) => rail.scrollTo(0, rail.scrollHeight));
      const last = nav.locator("[role='listitem'][aria-posinset='500'] [data-guild]");
      await until(page, shown(last), "the last guild drawn");
      const beforeAdd = await nav.evaluate((rail) => {
        const add = rail.querySelector("[aria-label='Sunucu oluştur ya da katıl']")?.getBoundingClientRect();
        const end = rail.querySelector("[aria-posinset='500'] [data-guild]")?.getBoundingClientRect();
        return add && end ? add.top - end.bottom : null;
      });
      same(layout.heights, [layout.home], "guild button heights");
      const divider = 0.125 * 16;
      same(layout.gaps[0], 2 * layout.gap + divider, "the gap around the divider after the first guild");
      same([...new Set(layout.gaps.slice(1))], [layout.gap], "the gaps between the other guilds");
      same(beforeAdd, layout.gap, "the gap before the add button");
      await nav.evaluate((rail) => rail.scrollTo(0, 0));

      // Tab reaches one guild, the selected; the arrows take it through all the others.
      await page.locator("[data-rail-home]").focus();
      await page.keyboard.press("Tab");
      const names = [];
      for (let at = 1; at <= 500; at++) {
        if (at > 1) await page.keyboard.press("ArrowDown");
        const seen = await focusedGuild(page);
        ok(seen !== null && seen.inList && seen.of === 500 && seen.at === at && seen.inView, `guild ${at}: ${JSON.stringify(seen)}`);
        names.push(seen?.name);
      }
      same(names.slice(3), Array.from({ length: 497 }, (_, i) => `Sunucu ${i + 1}`), "the names read");
      same(names.slice(0, 3).every((n) => n && !n.startsWith("Sunucu ")), true, "the demo's guilds first");
      await page.keyboard.press("ArrowDown");
      same((await focusedGuild(page))?.at, 500, "the walk stops at the last guild");
      await page.keyboard.press("Tab");
      same(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Sunucu oluştur ya da katıl", "Tab leaves the list");
      await page.keyboard.press("Shift+Tab");
      same((await focusedGuild(page))?.at, 500, "Shift+Tab comes back to the guild walked to");
      await page.keyboard.press("Home");
      same((await focusedGuild(page))?.at, 1, "Home");
      await page.keyboard.press("End");
      const end = await focusedGuild(page);
      same([end?.at, end?.inView], [500, true], "End");
    }),
  );

  await check("rail: a guild button keeps the focus while the wheel scrolls it away", () =>
    onRail(async (page) => {
      const first = guildButtons(page).first();
      const id = await first.getAttribute("data-guild");
      await first.focus();
      const nav = page.locator("nav[aria-label='Sunucular']");
      const box = await nav.boundingBox();
      ok(box !== null, "the rail's box");
      await page.mouse.move((box?.x ?? 0) + 30, (box?.y ?? 0) + 300);
      await page.mouse.wheel(0, 12_000);
      // Scrolled far enough that the first guilds are no longer drawn but for the focused one.
      await until(page, async () => (await nav.evaluate((e) => e.scrollTop)) > 8000, "the rail scrolled");
      await until(page, async () => (await page.locator("nav[aria-label='Sunucular'] [role='listitem'][aria-posinset='2']").count()) === 0, "the second guild no longer drawn");
      const seen = await focusedGuild(page);
      same([seen?.guild, seen?.at, seen?.inView], [id, 1, false], "the focus, on the first guild out of view");
      await page.keyboard.press("ArrowDown");
      const next = await focusedGuild(page);
      same([next?.at, next?.inView], [2, true], "the next guild, scrolled back into view");
    }),
  );

  await check("rail: a guild picked in the quick switcher is scrolled into view", () =>
    onRail(async (page) => {
      await page.keyboard.press("Control+k");
      await until(page, focusedCombobox(page), "switcher input focused");
      await page.keyboard.type("Sunucu 480");
      const option = page.getByRole("dialog", { name: "Hızlı geçiş" }).getByRole("option").first();
      ok(((await option.textContent()) ?? "").includes("Sunucu 480"), "the guild's channel found");
      await page.keyboard.press("Enter");
      const current = page.locator("nav[aria-label='Sunucular'] [data-guild][aria-current='page']");
      await until(page, shown(current), "the chosen guild drawn");
      same(await current.getAttribute("aria-label"), "Sunucu 480", "the chosen guild");
      const inView = await current.evaluate((b) => {
        const [r, n] = [b.getBoundingClientRect(), b.closest("nav")?.getBoundingClientRect()];
        return !!n && r.top >= n.top && r.bottom <= n.bottom;
      });
      same(inView, true, "the chosen guild in view");
    }),
  );

  await check("quick switcher: a voice channel joins without leaving the view", async () => {
    await onPage(async (page) => {
      await signIn(page);
      const before = await page.locator("main h1").textContent();
      await page.keyboard.press("Control+k");
      await until(page, focusedCombobox(page), "switcher input focused");
      await page.keyboard.type("sohbet odas");
      const first = page.getByRole("dialog", { name: "Hızlı geçiş" }).getByRole("option").first();
      same((await first.textContent())?.includes("Katıl"), true, "voice result tagged");
      await page.keyboard.press("Enter");
      const dot = guildButtons(page).nth(0).locator("[data-voice-dot]");
      await until(page, shown(dot), "voice dot on the guild");
      same(await dot.getAttribute("title"), "Ses bağlı", "voice dot tooltip");
      same(await page.locator("main h1").textContent(), before, "main view unchanged");
    });
  });

  await check("escape: only the innermost layer closes", async () => {
    await onPage(async (page) => {
      await signIn(page);
      await page.locator("[data-server-menu]").click();
      const menu = page.getByRole("menu", { name: "Sunucu menüsü" });
      await until(page, shown(menu), "menu open");
      same(await page.locator("[data-server-menu]").getAttribute("aria-expanded"), "true", "header expanded");
      await page.keyboard.press("Control+k");
      const dialog = page.getByRole("dialog", { name: "Hızlı geçiş" });
      await until(page, focusedCombobox(page), "switcher input focused");
      await page.keyboard.press("Escape");
      await until(page, gone(dialog), "switcher closed");
      same(await menu.count(), 1, "menu still open under the switcher");
      await page.keyboard.press("Escape");
      await until(page, gone(menu), "menu closed");
      same(await page.locator("[data-server-menu]").getAttribute("aria-expanded"), "false", "header collapsed");
    });
  });

  await check("keys: mute, deafen and settings by shortcut", async () => {
    await onPage(async (page) => {
      await signIn(page);
      const panel = page.locator("[data-region='user-panel']");
      await page.keyboard.press("Control+Shift+M");
      await until(page, async () => (await panel.getAttribute("data-self-mute")) === "true", "muted");
      await page.keyboard.press("Control+Shift+D");
      same(await panel.getAttribute("data-self-deaf"), "true", "deafened");
      await page.keyboard.press("Control+Shift+D");
      same([await panel.getAttribute("data-self-mute"), await panel.getAttribute("data-self-deaf")], ["true", "false"], "mute restored after undeafen");
      await page.keyboard.press("Control+Shift+M");
      same(await panel.getAttribute("data-self-mute"), "false", "unmuted");
      await page.keyboard.press("Control+,");
      await until(page, shown(page.locator("[data-region='settings']")), "settings open");
    });
  });

  await check("channel menu: edit, delete with confirmation, and nothing without the right", async () => {
    await onPage(async (page) => {
      await signIn(page);
      const rows = page.locator("nav[aria-label='Kanallar'] [data-channel]");
      const music = rows.filter({ hasText: "müzik" }).first();
      await music.click({ button: "right" });
      const menu = page.getByRole("menu", { name: "müzik" });
      await until(page, shown(menu), "channel menu");
      const items = await menu.getByRole("menuitem").allTextContents();
      same(items, ["Kanalı düzenle", "Kanalı sil", "Kanal kimliğini kopyala"], "menu items");
      same(await page.evaluate(() => document.activeElement?.textContent), "Kanalı düzenle", "first item focused");
      await menu.getByRole("menuitem", { name: "Kanalı sil" }).click();
      const confirm = page.locator("[aria-modal='true']");
      await until(page, shown(confirm), "confirmation");
      same(await confirm.locator("h2").textContent(), "Kanalı sil", "confirmation title");
      same(await confirm.locator("p").first().textContent(), "#\u2068müzik\u2069 kanalı ve içindeki tüm mesajlar silinecek. Emin misin?", "body");
      await until(page, async () => (await page.evaluate(() => document.activeElement?.textContent?.trim())) === "Sil", "confirm button focused");
      // Escape answers no: the channel stays.
      await page.keyboard.press("Escape");
      await until(page, gone(confirm), "confirmation closed");
      same(await rows.filter({ hasText: "müzik" }).count(), 1, "channel kept after no");
      await music.click({ button: "right" });
      await until(page, shown(menu), "channel menu again");
      await menu.getByRole("menuitem", { name: "Kanalı sil" }).click();
      await until(page, shown(confirm), "confirmation again");
      await confirm.getByRole("button", { name: "Sil" }).click();
      await until(page, gone(rows.filter({ hasText: "müzik" })), "channel removed by the server's event");

      // In the second guild the user may not manage channels: no menu opens.
      await guildButtons(page).nth(1).click();
      await rows.first().click({ button: "right" });
      await page.clock.runFor(100);
      same(await page.getByRole("menu").count(), 0, "no menu without the right");
    });
  });

  await check("frame: links, context menus, collapsed categories and the narrow layout", async () => {
    await onPage(async (page) => {
      await signIn(page);
      const prevented = await page.evaluate(() => {
        const fire = (/** @type {Element} */ el, /** @type {string} */ type) => {
          const event = new MouseEvent(type, { bubbles: true, cancelable: true });
          el.dispatchEvent(event);
          return event.defaultPrevented;
        };
        const web = Object.assign(document.createElement("a"), { href: "https://ornek.com/" });
        const mail = Object.assign(document.createElement("a"), { href: "mailto:biri@ornek.com" });
        const input = document.createElement("input");
        const plain = document.createElement("div");
        document.body.append(web, mail, input, plain);
        const result = {
          webLink: fire(web, "click"),
          mailLink: fire(mail, "click"),
          menuInInput: fire(input, "contextmenu"),
          menuElsewhere: fire(plain, "contextmenu"),
        };
        for (const el of [web, mail, input, plain]) el.remove();
        return result;
      });
      same(prevented, { webLink: true, mailLink: false, menuInInput: false, menuElsewhere: true }, "default actions prevented");

      const nav = page.locator("nav[aria-label='Kanallar']");
      const header = nav.getByRole("button", { name: "Metin kanalları", exact: true });
      await page.locator("nav[aria-label='Kanallar'] [data-channel]").filter({ hasText: "oyun" }).first().click();
      await header.click();
      same(await header.getAttribute("aria-expanded"), "false", "category collapsed");
      same((await nav.locator("[data-channel]").allTextContents()).map((t) => t.trim()), ["oyun"], "only the selected channel stays");
      await header.click();
      same((await nav.locator("[data-channel]").count()) > 1, true, "category expanded again");

      const members = page.locator("[data-region='member-list']");
      same(await members.isVisible(), true, "member list at 1280 px");
      await page.setViewportSize({ width: 880, height: 700 });
      same(await members.isVisible(), false, "member list below 900 px");
      await page.setViewportSize({ width: 1000, height: 700 });
      same(await members.isVisible(), true, "member list back above 900 px");
    });
  });

  await check("title bar: own buttons under Linux, none under macOS", async () => {
    await onPage(async (page) => {
      const bar = page.locator("[data-titlebar]");
      same(await bar.evaluate((el) => el.getBoundingClientRect().height), 30, "bar height");
      same(await page.evaluate(() => document.documentElement.style.getPropertyValue("--titlebar-h")), "30px", "published height");
      const labels = await bar.locator("button").evaluateAll((list) => list.map((b) => [b.getAttribute("aria-label"), b.getAttribute("title")]));
      same(labels, [["Küçült", "Küçült"], ["Büyüt", "Büyüt"], ["Kapat", "Kapat"]], "buttons");
      const close = bar.getByRole("button", { name: "Kapat" });
      await close.hover();
      await page.waitForTimeout(400);
      same(await close.evaluate((el) => getComputedStyle(el).backgroundColor), "rgb(196, 43, 28)", "close under the pointer");
      same(await close.evaluate((el) => el.getBoundingClientRect().width), 46, "button width");
    }, { ua: LINUX_UA });
    await onPage(async (page) => {
      const bar = page.locator("[data-titlebar]");
      same(await bar.evaluate((el) => el.getBoundingClientRect().height), 28, "bar height");
      same(await page.evaluate(() => document.documentElement.style.getPropertyValue("--titlebar-h")), "28px", "published height");
      same(await bar.locator("button").count(), 0, "no own buttons");
      same(await bar.evaluate((el) => getComputedStyle(el).paddingLeft), "78px", "room for the system's buttons");
    }, { ua: MAC_UA });
  });

  await check("screenshot: the main shell", async () => {
    await onPage(async (page) => {
      await signIn(page);
      await page.clock.runFor(1000);
      await mkdir(tools.outputDir, { recursive: true });
      await page.screenshot({ path: join(tools.outputDir, "main-shell.png") });
    });
  });
}

/**
 * Opens the user settings (Ctrl+,) where they are closed, then the tab.
 * @param {import("playwright-core").Page} page @param {string} tab
 */
export async function openSettingsTab(page, tab) {
  if ((await page.locator("[data-region='settings']").count()) === 0) {
    await page.keyboard.press("Control+,");
    await until(page, shown(page.locator("[data-region='settings']")), "settings open");
  }
  await page.locator(`[data-region='settings'] nav [data-tab='${tab}']`).click();
  await until(page, async () => (await page.locator("[data-region='settings']").getAttribute("data-page")) === tab, `tab ${tab}`);
}
