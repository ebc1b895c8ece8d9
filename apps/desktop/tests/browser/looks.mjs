// How the page reads at the default window size, from what Chromium lays out
// and paints: toast lines broken between words, the own bar and the share
// panel uncut, and the light theme's controls standing out from their
// backgrounds (colours read back from a screenshot).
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
      const head = page.locator("[data-voice-head][title^='Bekleme']");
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
}
