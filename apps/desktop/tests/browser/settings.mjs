// The user settings screen against the demo backend: its tabs, the profile
// card with the image cropper, appearance applied at once and again by the
// boot script after a reload, the audio page's gate meter and push-to-talk
// recorder, and the general page's update line.
import { gone, ok, openPage, openSettingsTab as openTab, shown, signIn, until, pageRunner } from "./frame.mjs";

/** A PNG drawn by the page's canvas, as a file to choose. @param {import("playwright-core").Page} page */
async function generatedImage(page) {
  const base64 = await page.evaluate(() => {
    const canvas = document.createElement("canvas");
    canvas.width = 300;
    canvas.height = 200;
    const g = canvas.getContext("2d");
    if (!g) throw new Error("no canvas");
    g.fillStyle = "#d33";
    g.fillRect(0, 0, 300, 200);
    g.fillStyle = "#3d3";
    g.fillRect(100, 50, 100, 100);
    return canvas.toDataURL("image/png").split(",")[1] ?? "";
  });
  return { name: "foto.png", mimeType: "image/png", buffer: Buffer.from(base64, "base64") };
}

/**
 * @param {import("playwright-core").BrowserContext} context
 * @param {string} url
 * @param {{ check: (name: string, body: () => Promise<void>) => Promise<void>, same: (a: unknown, b: unknown, what: string) => void }} tools
 */
export async function runSettingsChecks(context, url, tools) {
  const { check, same } = tools;

  const onPage = pageRunner(context, url, same);

  await check("settings: tabs in their groups, the audio tab first, Escape closes", async () => {
    await onPage(async (page) => {
      await signIn(page);
      await page.keyboard.press("Control+,");
      const frame = page.locator("[data-region='settings']");
      await until(page, shown(frame), "settings open");
      await page.clock.runFor(50);
      same(await frame.getAttribute("data-page"), "audio", "first tab");
      same(
        await frame.locator("nav button").allTextContents(),
        ["Hesap", "Ses", "Görünüm", "Genel"],
        "tabs of a plain user",
      );
      same(await page.evaluate(() => document.activeElement?.getAttribute("data-tab")), "audio", "current tab focused");
      same(await frame.getByRole("button", { name: "Kapat (Esc)" }).count(), 1, "close button");
      await page.keyboard.press("Escape");
      await until(page, gone(frame), "closed");
      // Opening again lands on the last tab.
      await openTab(page, "general");
      await page.keyboard.press("Escape");
      await page.keyboard.press("Control+,");
      await until(page, async () => (await frame.getAttribute("data-page")) === "general", "last tab again");
    });
  });

  await check("settings: the profile card sends only what changed and takes a cropped avatar", async () => {
    await onPage(async (page) => {
      await signIn(page);
      await openTab(page, "account");
      const card = page.locator("[data-profile-card]");
      const save = card.getByRole("button", { name: "Kaydet" });
      const name = page.locator("#profile-name");
      const stored = await name.inputValue();
      await name.fill("  " + stored + " ");
      ok(await save.isDisabled(), "blanks around the stored name keep Kaydet disabled");
      await name.fill("Zeynep Kaya");
      await save.click();
      await until(page, async () => (await card.locator("[data-shown-name]").textContent()) === "Zeynep Kaya", "new shown name");
      ok(await save.isDisabled(), "saved fields match the stored ones");
      // Emptying the name falls back to the user name.
      await name.fill("");
      await save.click();
      await until(page, async () => (await card.locator("[data-shown-name]").textContent()) === "zeynep", "user name shown");

      // The avatar goes through the cropper; Escape closes only the cropper.
      const image = await generatedImage(page);
      await page.locator("[data-file='avatar']").setInputFiles(image);
      const cropper = page.getByRole("dialog", { name: "Profil fotoğrafını ayarla" });
      await until(page, shown(cropper), "cropper");
      await page.clock.runFor(50);
      await page.keyboard.press("Escape");
      await until(page, gone(cropper), "cropper closed");
      same(await page.locator("[data-region='settings']").count(), 1, "settings still open");
      // The same file again opens the cropper again.
      await page.locator("[data-file='avatar']").setInputFiles(image);
      await until(page, shown(cropper), "cropper again");
      await until(
        page,
        () => cropper.locator("img").first().evaluate((img) => /** @type {HTMLImageElement} */ (img).naturalWidth > 0),
        "picture loaded",
      );
      await page.clock.runFor(50);
      await cropper.getByRole("button", { name: "Uygula" }).click();
      await until(page, gone(cropper), "cropper applied");
      await until(page, async () => ((await card.locator("[data-avatar]").getAttribute("data-avatar")) ?? "") !== "", "avatar set");
      await until(page, shown(card.getByRole("button", { name: "Fotoğrafı kaldır" })), "remove button");
      await card.getByRole("button", { name: "Fotoğrafı kaldır" }).click();
      await until(page, async () => (await card.locator("[data-avatar]").getAttribute("data-avatar")) === "", "avatar removed");
    });
  });

  await check("settings: appearance applies at once and the boot script paints it after a reload", async () => {
    const { page, errors } = await openPage(context, url);
    try {
      await signIn(page);
      await openTab(page, "appearance");
      const root = () =>
        page.evaluate(() => {
          const el = document.documentElement;
          return [el.dataset.theme, el.dataset.accent, el.getAttribute("data-contrast"), el.style.fontSize];
        });
      await page.locator("[data-theme-choice='grafit']").click();
      await page.locator("[data-accent-choice='mor']").click();
      await page.getByRole("switch", { name: "Yüksek kontrast" }).click();
      same(await root(), ["grafit", "mor", "high", "16px"], "applied live");
      same(await page.locator("[data-theme-choice='grafit']").getAttribute("aria-checked"), "true", "chosen theme checked");
      const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("kestro.appearance") ?? "null"));
      same([stored.theme, stored.accent, stored.highContrast], ["grafit", "mor", true], "stored");
      same(errors, [], "page errors");
    } finally {
      await page.close();
    }
    // A fresh load with only the document and the boot script: the stored
    // record is what the window shows first.
    const boot = await context.newPage();
    try {
      await boot.route("**/*", (route) => {
        const path = new URL(route.request().url()).pathname;
        return path === "/" || path === "/index.html" || path === "/boot.js" ? route.continue() : route.abort();
      });
      await boot.goto(url + "/index.html", { waitUntil: "load" });
      const painted = await boot.evaluate(() => {
        const el = document.documentElement;
        return [el.dataset.theme, el.dataset.accent, el.getAttribute("data-contrast"), el.style.backgroundColor];
      });
      same(painted, ["grafit", "mor", "high", "rgb(14, 15, 18)"], "boot paint");
    } finally {
      await boot.close();
    }
  });

  await check("settings: the gate meter's threshold keys and pointer, and gate memory", async () => {
    await onPage(async (page) => {
      await signIn(page);
      await openTab(page, "audio");
      const audio = page.locator("[data-audio-page]");
      await until(page, async () => (await audio.getAttribute("data-load-state")) === "ready", "audio settings loaded");
      await audio.getByRole("radio", { name: "Manuel" }).click();
      const slider = audio.getByRole("slider", { name: "Eşik" });
      await until(page, shown(slider), "threshold slider");
      const value = async () => Number(await slider.getAttribute("aria-valuenow"));
      same(await value(), -50, "first threshold");
      await slider.focus();
      await page.keyboard.press("End");
      same(await value(), 0, "End");
      await page.keyboard.press("Home");
      same(await value(), -80, "Home");
      await page.keyboard.press("Shift+ArrowRight");
      same(await value(), -75, "Shift+Right");
      await page.keyboard.press("ArrowLeft");
      same(await value(), -76, "Left");
      // Dragging past the left edge stops at -80.
      const box = await slider.boundingBox();
      if (!box) throw new Error("no slider box");
      await page.mouse.move(box.x + box.width * 0.75, box.y + box.height / 2);
      await page.mouse.down();
      same(await value(), -20, "pressed at three quarters");
      await page.mouse.move(box.x - 50, box.y + box.height / 2);
      await page.mouse.up();
      same(await value(), -80, "dragged past the left edge");
      await page.keyboard.press("Shift+End");
      await page.keyboard.press("ArrowLeft");
      await page.keyboard.press("ArrowLeft");
      await page.keyboard.press("ArrowLeft");
      await page.keyboard.press("Shift+ArrowRight");
      same(await value(), 0, "Shift+Right from -3");
      same(await audio.locator("[data-threshold-line]").textContent(), "Eşik: 0 dB", "threshold line");
      // Push-to-talk and back: the manual threshold of this run returns.
      await audio.getByRole("radio", { name: "Bas-konuş" }).click();
      await until(page, shown(audio.locator("[data-ptt-recorder]")), "recorder");
      await audio.getByRole("radio", { name: "Manuel" }).click();
      await until(page, shown(slider), "slider again");
      same(await value(), 0, "threshold remembered");
      // The saved gate is there when the screen opens again.
      await page.clock.runFor(300);
      await page.keyboard.press("Escape");
      await page.keyboard.press("Control+,");
      await until(page, shown(slider), "slider after reopening");
      same(await value(), 0, "gate kept");
    });
  });

  await check("settings: the push-to-talk recorder takes keys and side buttons before anything else", async () => {
    await onPage(async (page) => {
      await signIn(page);
      await openTab(page, "audio");
      const audio = page.locator("[data-audio-page]");
      await until(page, async () => (await audio.getAttribute("data-load-state")) === "ready", "audio settings loaded");
      await audio.getByRole("radio", { name: "Bas-konuş" }).click();
      const recorder = audio.locator("[data-ptt-recorder] button").first();
      const label = audio.locator("[data-ptt-label]");
      await until(page, shown(recorder), "recorder");
      same(await label.textContent(), "Atanmadı", "no binding");
      // Tab binds instead of moving the focus.
      await recorder.click();
      same(await recorder.getAttribute("data-recording"), "true", "recording");
      await page.keyboard.press("Tab");
      same([await label.textContent(), await recorder.getAttribute("data-recording")], ["Tab", "false"], "Tab bound");
      // Escape ends recording, keeps the binding and does not close the screen.
      await recorder.click();
      await page.keyboard.press("Escape");
      same(await label.textContent(), "Tab", "binding kept");
      same(await page.locator("[data-region='settings']").count(), 1, "settings still open");
      // The quick switcher's shortcut is taken as a key too, not opened.
      await recorder.click();
      await page.evaluate(() =>
        document.body.dispatchEvent(new KeyboardEvent("keydown", { key: "k", code: "KeyK", ctrlKey: true, bubbles: true })),
      );
      same(await label.textContent(), "K", "K bound");
      same(await page.locator("[role='dialog'][aria-label='Hızlı geçiş']").count(), 0, "no quick switcher");
      // A right click binds nothing and recording goes on; the fifth button binds.
      await recorder.click();
      await recorder.click({ button: "right" });
      same(await recorder.getAttribute("data-recording"), "true", "still recording after a right click");
      await recorder.dispatchEvent("mousedown", { button: 4, bubbles: true });
      same([await label.textContent(), await recorder.getAttribute("data-recording")], ["Fare 5", "false"], "Mouse5 bound");
      await audio.getByRole("button", { name: "Sil" }).click();
      same(await label.textContent(), "Atanmadı", "binding removed");
    });
  });

  await check("settings: signing out asks first, then closes the screen and shows the sign-in", async () => {
    await onPage(async (page) => {
      await signIn(page);
      await openTab(page, "account");
      const button = page.locator("[data-account-page]").getByRole("button", { name: "Çıkış yap" });
      await button.click();
      const question = page.getByRole("dialog").filter({ hasText: "Çıkış yapılsın mı? Sesteysen bağlantın kesilir." });
      await until(page, shown(question), "question");
      await question.getByRole("button", { name: "Vazgeç" }).click();
      await until(page, gone(question), "refused");
      same(await page.locator("[data-region='settings']").count(), 1, "still open after a refusal");
      await button.click();
      await until(page, shown(question), "question again");
      await question.getByRole("button", { name: "Çıkış yap" }).click();
      await until(page, shown(page.locator("#auth-username")), "sign-in screen");
      same(await page.locator("[data-region='settings']").count(), 0, "settings closed");
    });
  });

  await check("settings: the general page checks for updates and shows the running version", async () => {
    await onPage(async (page) => {
      await signIn(page);
      await openTab(page, "general");
      const updates = page.locator("[data-updates]");
      same(await updates.locator("[data-update-version]").textContent(), "Sürüm demo", "version line");
      await updates.getByRole("button", { name: "Güncellemeleri denetle" }).click();
      await until(page, async () => (await updates.locator("[data-update-line]").textContent()) === "Kestro güncel.", "up to date");
      const tray = page.getByRole("switch", { name: "Kapatınca sistem tepsisinde çalışmaya devam et" });
      await tray.click();
      same(await page.evaluate(() => localStorage.getItem("kestro.closeToTray")), "0", "close to tray stored");
      await page.getByRole("switch", { name: "Uyandırmalara izin ver" }).click();
      same(await page.evaluate(() => localStorage.getItem("kestro.allowNudges")), "0", "nudges stored");
    });
  });

  // Tailwind writes no rule for a colour the theme lacks, so these read what was painted.
  await check("settings: switches draw their knob, and the avatar's scrim is dark", async () => {
    await onPage(async (page) => {
      await signIn(page);
      await openTab(page, "general");
      const tray = page.getByRole("switch", { name: "Kapatınca sistem tepsisinde çalışmaya devam et" });
      const look = () =>
        tray.evaluate((track) => {
          const knob = track.querySelector("[data-knob]");
          if (!knob) return null;
          const k = getComputedStyle(knob);
          return { knob: k.backgroundColor, shadow: k.boxShadow !== "none", track: getComputedStyle(track).backgroundColor, x: knob.getBoundingClientRect().x - track.getBoundingClientRect().x };
        });
      const on = await look();
      await tray.click();
      await page.clock.runFor(500);
      const off = await look();
      same(on?.knob, "rgb(255, 255, 255)", "knob colour when on");
      same(off?.knob, "rgb(255, 255, 255)", "knob colour when off");
      same([on?.shadow, off?.shadow], [true, true], "knob shadow");
      ok(off?.track !== "rgba(0, 0, 0, 0)" && off?.track !== off?.knob, `an off track under the knob: ${off?.track}`);
      same([Math.round(on?.x ?? 0), Math.round(off?.x ?? 0)], [20, 4], "knob slides by 1rem");

      await openTab(page, "account");
      const scrim = page.locator("[data-profile-card] [data-avatar-scrim]");
      const colour = await scrim.evaluate((e) => getComputedStyle(e).backgroundColor);
      // Black at 55 %, in whichever colour space the mix is written.
      ok(/^(rgba\(0, 0, 0, 0\.55\)|oklab\(0 [^/]*\/ 0\.55\))$/.test(colour), `the avatar's scrim: ${colour}`);
    });
  });
}
