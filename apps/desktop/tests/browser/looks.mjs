// How the page reads at the default window size, from what Chromium lays out
// and paints: toast lines broken between words, the own bar and the share
// panel uncut, and the light theme's controls, names and selection marks
// standing out from their backgrounds (colours read back from a screenshot).
import { gone, ok, openSettingsTab, pageRunner, shown, signIn, until } from "./frame.mjs";
import { decodePng as decode } from "./png.mjs";

/** The shell's window at its default size. */
const WINDOW = { width: 1290, height: 811 };

/** WCAG contrast of two colours. @param {number[]} a @param {number[]} b */
function contrast(a, b) {
  const lum = (/** @type {number[]} */ c) => {
    const [r, g, bl] = c.map((v) => {
      const s = v / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * (r ?? 0) + 0.7152 * (g ?? 0) + 0.0722 * (bl ?? 0);
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return ((hi ?? 0) + 0.05) / ((lo ?? 0) + 0.05);
}

/**
 * The contrast of a text as painted: the commonest colour in its box is the background, the
 * pixel that stands out from it most the text's own colour (a glyph's stem is painted whole).
 * @param {{ at: (x: number, y: number) => [number, number, number] }} shot
 * @param {{ x: number, y: number, width: number, height: number }} box
 */
function paintedText(shot, box) {
  /** @type {Map<string, { colour: [number, number, number], count: number }>} */
  const seen = new Map();
  for (let y = Math.ceil(box.y); y < box.y + box.height - 0.5; y++) {
    for (let x = Math.ceil(box.x); x < box.x + box.width - 0.5; x++) {
      const colour = shot.at(x, y);
      const entry = seen.get(colour.join());
      if (entry) entry.count++;
      else seen.set(colour.join(), { colour, count: 1 });
    }
  }
  const all = [...seen.values()];
  const background = all.reduce((a, b) => (b.count > a.count ? b : a)).colour;
  const text = all.reduce((a, b) => (contrast(b.colour, background) > contrast(a.colour, background) ? b : a)).colour;
  return { ratio: contrast(text, background), text, background };
}

/** @param {number} ratio */
const shownRatio = (ratio) => ratio.toFixed(2) + ":1";

/** The tab, once the page's timers have settled its opening. @param {import("playwright-core").Page} page @param {string} tab */
async function openTab(page, tab) {
  await openSettingsTab(page, tab);
  await page.clock.runFor(300);
}

/** @param {import("playwright-core").Page} page */
async function closeSettings(page) {
  await page.locator("[data-region='settings']").getByRole("button", { name: "Kapat (Esc)" }).click();
  await until(page, gone(page.locator("[data-region='settings']")), "settings closed");
}

/** Whether an element shows its whole text (nothing cut by an ellipsis or an overflow). @param {import("playwright-core").Locator} el */
const whole = (el) => el.evaluate((e) => e.scrollWidth <= e.clientWidth && e.getBoundingClientRect().width > 0);

/**
 * @param {import("playwright-core").BrowserContext} context
 * @param {string} url
 * @param {{ check: (name: string, body: () => Promise<void>) => Promise<void>, same: (a: unknown, b: unknown, what: string) => void }} tools
 */
export async function runLooksChecks(context, url, tools) {
  const { check, same } = tools;
  const onPage = pageRunner(context, url, same);

  await check("looks: a device error toast breaks its lines between words", async () => {
    await onPage(async (page) => {
      await signIn(page);
      await openTab(page, "audio");
      await until(page, shown(page.locator("[data-list-select]")), "device pickers");
      await page.locator("[data-list-select]").first().click();
      await page.getByRole("option", { name: "Bluetooth kulaklık (bağlı değil)" }).click();
      await page.clock.runFor(1000);
      const detail = page.locator("[data-toast-detail]");
      await until(page, shown(detail), "device error toast");
      const lines = await detail.evaluate((el) => {
        const node = /** @type {Text} */ (el.firstChild);
        const text = node.data;
        const range = document.createRange();
        /** @type {string[]} */
        const found = [];
        let start = 0;
        let top = null;
        for (let i = 0; i < text.length; i++) {
          range.setStart(node, i);
          range.setEnd(node, i + 1);
          const rect = range.getClientRects()[0];
          if (!rect) continue;
          if (top !== null && rect.top > top + 2) {
            found.push(text.slice(start, i));
            start = i;
          }
          top = rect.top;
        }
        found.push(text.slice(start));
        return found;
      });
      ok(lines.length >= 2, `the hint takes more than one line here: ${JSON.stringify(lines)}`);
      for (const line of lines.slice(0, -1)) ok(line.endsWith(" "), `a line ends inside a word: ${JSON.stringify(lines)}`);
    }, WINDOW);
  });

  await check("looks: the own bar and the share panel read whole at the default window size", async () => {
    await onPage(async (page) => {
      await signIn(page);
      await openTab(page, "account");
      const card = page.locator("[data-profile-card]");
      await page.locator("#profile-name").fill("Ada Lovelace");
      await card.getByRole("button", { name: "Kaydet" }).click();
      await until(page, async () => (await card.locator("[data-shown-name]").textContent()) === "Ada Lovelace", "new shown name");
      await closeSettings(page);
      const name = page.locator("[data-user-panel] [data-own-name]");
      const line = page.locator("[data-user-panel] [data-voice-line]");
      same([await name.textContent(), await line.textContent()], ["Ada Lovelace", "Seste değilsin"], "own bar texts");
      ok(await whole(name), "the own name is cut");
      ok(await whole(line), "the voice line is cut");

      await page.locator("nav[aria-label='Sunucular'] [data-guild][title='Hafta Sonu Oyuncuları']").first().click();
      const head = page.locator("[data-voice-head][title*='Bekleme']");
      await until(page, shown(head), "voice channel listed");
      await head.click();
      await until(page, shown(page.locator("[data-voice-state]", { hasText: "Ses bağlı" })), "connected");
      await page.locator("[data-open-share]").click();
      const picker = page.getByRole("dialog", { name: "Ne paylaşmak istiyorsun?" });
      await until(page, shown(picker.locator("[data-source='window-terminal']")), "windows listed");
      await picker.locator("[data-source='window-terminal']").click();
      await page.getByRole("dialog", { name: "Ekranını paylaş" }).locator("[data-share-start]").click();
      const label = page.locator("[data-sharing-label]");
      await until(page, shown(label), "sharing");
      same(await label.textContent(), "Ekranını paylaşıyorsun", "share label");
      ok(await whole(label), "the share label is cut");
      const [box, panel] = [await label.boundingBox(), await page.locator("[data-sharing]").boundingBox()];
      ok(!!box && !!panel && box.x + box.width <= panel.x + panel.width, "the share label runs past its panel");
    }, WINDOW);
  });

  await check("looks: the light theme's switches, sliders and selected channel stand out at least 3:1", async () => {
    await onPage(async (page) => {
      await signIn(page);
      await openTab(page, "appearance");
      await page.locator("[data-theme-choice='gunduz']").click();
      await until(page, async () => (await page.evaluate(() => document.documentElement.dataset.theme)) === "gunduz", "light theme");
      await openTab(page, "audio");
      await until(page, shown(page.locator("[role='switch']")), "switches");
      if ((await page.locator("[role='switch'][aria-checked='false']").count()) === 0) await page.locator("[role='switch']").first().click();
      await until(page, shown(page.locator("[role='switch'][aria-checked='false']")), "a switch that is off");
      const sw = page.locator("[role='switch'][aria-checked='false']").first();
      await sw.scrollIntoViewIfNeeded();
      await page.clock.runFor(500);
      let shot = decode(await page.screenshot());
      const track = await sw.boundingBox();
      const knob = await sw.locator("[data-knob]").boundingBox();
      ok(!!track && !!knob, "switch laid out");
      if (!track || !knob) return;
      const knobColour = shot.at(knob.x + knob.width / 2, knob.y + knob.height / 2);
      const trackColour = shot.at(track.x + track.width - 4, track.y + track.height / 2);
      const around = shot.at(track.x - 6, track.y + track.height / 2);
      ok(contrast(knobColour, trackColour) >= 3, `off switch: knob ${knobColour} on track ${trackColour}`);
      ok(contrast(trackColour, around) >= 3, `off switch: track ${trackColour} on ${around}`);

      const slider = page.locator("input[type='range']").first();
      await slider.scrollIntoViewIfNeeded();
      await page.clock.runFor(500);
      shot = decode(await page.screenshot());
      const range = await slider.boundingBox();
      const value = await slider.evaluate((el) => {
        const input = /** @type {HTMLInputElement} */ (el);
        return (Number(input.value) - Number(input.min)) / (Number(input.max) - Number(input.min));
      });
      ok(!!range, "slider laid out");
      if (!range) return;
      // The knob's middle sits at its value along the track, less half a knob at each end.
      const thumbX = range.x + 8 + value * (range.width - 16);
      const thumbColour = shot.at(thumbX, range.y + range.height / 2);
      const beside = shot.at(thumbX, range.y - 4);
      ok(contrast(thumbColour, beside) >= 3, `slider knob ${thumbColour} on ${beside}`);

      await closeSettings(page);
      const row = page.locator("[data-channel][aria-current='page']");
      await until(page, shown(row), "selected channel");
      await page.clock.runFor(500);
      shot = decode(await page.screenshot());
      const selected = await row.boundingBox();
      ok(!!selected, "selected row laid out");
      if (!selected) return;
      const mark = shot.at(selected.x + 1, selected.y + selected.height / 2);
      const sidebar = shot.at(selected.x - 4, selected.y + selected.height / 2);
      ok(contrast(mark, sidebar) >= 3, `selected channel: mark ${mark} on ${sidebar}`);
    }, WINDOW);
  });

  await check("looks: the light theme's names read at 4.5:1, dimmed ones at 3:1, and its selections are marked at 3:1", async () => {
    await onPage(async (page) => {
      await signIn(page, "ada");
      await openTab(page, "appearance");
      await page.locator("[data-theme-choice='gunduz']").click();
      await until(page, async () => (await page.evaluate(() => document.documentElement.dataset.theme)) === "gunduz", "light theme");
      await closeSettings(page);
      /** @type {string[]} */
      const short = [];
      const measure = async (/** @type {import("playwright-core").Locator} */ el, /** @type {number} */ least, /** @type {string} */ what) => {
        await el.scrollIntoViewIfNeeded();
        await page.clock.runFor(500);
        const box = await el.boundingBox();
        ok(!!box, `${what} laid out`);
        if (!box) return;
        const painted = paintedText(decode(await page.screenshot()), box);
        if (painted.ratio < least) short.push(`${what}: ${shownRatio(painted.ratio)} (${painted.text} on ${painted.background})`);
      };

      // The own user is the owner, with the gold role; shown offline while invisible.
      await page.locator("nav[aria-label='Sunucular'] [data-guild][title='Kestro Ekibi']").first().click();
      await until(page, shown(page.locator("[data-region='member-list'] [data-member]")), "member rows");
      await page.locator("[data-own-card]").click();
      await page.locator("[data-status='invisible']").click();
      await page.keyboard.press("Escape");
      const me = await page.locator("[data-region='user-panel']").getAttribute("data-me");

      // Ayşe, offline, is given the green role in the Members tab.
      await page.locator("[data-server-menu]").click();
      await page.getByRole("menuitem", { name: "Sunucu ayarları" }).click();
      const settings = page.locator("[data-server-settings]");
      await until(page, shown(settings), "server settings");
      await settings.locator("nav [data-tab='members']").click();
      await until(page, shown(settings.locator("[data-member='ayse']")), "Members tab");
      await settings.getByRole("button", { name: "Ayşe Çelik için rol seç" }).click();
      await page.getByRole("menuitemcheckbox", { name: "Oyuncu" }).click();
      await until(page, shown(settings.locator("[data-member='ayse'] [data-chip='Oyuncu']")), "role given");
      await page.keyboard.press("Escape");
      await measure(settings.locator("[data-member='ada'] p").first().locator("span").first(), 4.5, "Üyeler: the gold role's name");

      await settings.locator("nav [data-tab='roles']").click();
      const role = settings.locator("[data-role-editor] button[aria-current='true']");
      await until(page, shown(role), "Roles tab");
      await page.clock.runFor(500);
      let shot = decode(await page.screenshot());
      const chosen = await role.boundingBox();
      ok(!!chosen, "selected role laid out");
      if (chosen) {
        const [mark, around] = [shot.at(chosen.x + 1, chosen.y + chosen.height / 2), shot.at(chosen.x - 4, chosen.y + chosen.height / 2)];
        if (contrast(mark, around) < 3) short.push(`Roller: the selected role's mark ${shownRatio(contrast(mark, around))} (${mark} on ${around})`);
      }
      await page.keyboard.press("Escape");
      await until(page, gone(settings), "server settings closed");

      const list = page.locator("[data-region='member-list']");
      const row = (/** @type {string} */ label) => list.locator(`button[aria-label^='${label},'] span.truncate`);
      await list.locator("[data-member-scroller]").evaluate((el) => (el.scrollTop = el.scrollHeight));
      await until(page, shown(row("Emre Koç")), "offline rows");
      await until(page, shown(list.locator(`button[data-member='${me}'][aria-label$=', Çevrimdışı']`)), "the owner shown offline");
      await measure(list.locator(`button[data-member='${me}'] span.truncate`), 3, "members: the owner offline, gold role");
      await measure(row("Ayşe Çelik"), 3, "members: offline, green role");
      await measure(row("Emre Koç"), 3, "members: offline, no role");
      await list.locator("[data-member-scroller]").evaluate((el) => (el.scrollTop = 0));
      await measure(list.locator("button[aria-label^='Elif Yıldız,'] span.truncate"), 4.5, "members: online, blue role");

      await page.locator("[data-voice-head][title*='Sohbet odası']").click();
      await until(page, shown(page.locator("[data-voice-state]", { hasText: "Ses bağlı" })), "connected");
      await measure(page.locator("[data-voice-state]"), 4.5, "voice panel: \"Ses bağlı\"");
      await measure(page.locator("[data-voice-line]"), 4.5, "own bar: \"Ses bağlı\"");

      await page.locator("[data-rail-home]").click();
      const tab = page.locator("[data-friends-view] [data-friends-tab][aria-selected='true']");
      await until(page, shown(tab), "friends tabs");
      await page.clock.runFor(500);
      shot = decode(await page.screenshot());
      const selectedTab = await tab.boundingBox();
      ok(!!selectedTab, "selected tab laid out");
      if (selectedTab) {
        const x = selectedTab.x + selectedTab.width / 2;
        const [mark, around] = [shot.at(x, selectedTab.y + selectedTab.height - 1), shot.at(x, selectedTab.y - 3)];
        if (contrast(mark, around) < 3) short.push(`friends: the selected tab's mark ${shownRatio(contrast(mark, around))} (${mark} on ${around})`);
      }
      ok(short.length === 0, `below their contrast:\n    ${short.join("\n    ")}`);
    }, WINDOW);
  });
}
