// Running a guild against the demo backend: the role editor's locks and the
// positions a move sends, invite times under the page's clock, the bot limit
// of each plan, and the administration view for the operator only.
import { gone, shown, signIn, until, pageRunner } from "./frame.mjs";

/** @param {boolean} condition @param {string} what */
function ok(condition, what) {
  if (!condition) throw new Error(what);
}

/** @param {import("playwright-core").Page} page @param {string} name */
async function openGuild(page, name) {
  await page.locator(`nav[aria-label='Sunucular'] [data-guild][title='${name}']`).first().click();
  await until(page, shown(page.locator("[data-server-menu]", { hasText: name })), `guild ${name}`);
}

/** @param {import("playwright-core").Page} page @param {string} tab */
async function openSettings(page, tab) {
  await page.locator("[data-server-menu]").click();
  await page.getByRole("menuitem", { name: "Sunucu ayarları" }).click();
  await until(page, shown(page.locator("[data-server-settings]")), "server settings");
  await page.locator(`[data-server-settings] nav [data-tab='${tab}']`).click();
}

/** @param {import("playwright-core").Page} page */
async function confirm(page) {
  const dialog = page.getByRole("dialog").last();
  await dialog.getByRole("button").last().click();
}

/**
 * @param {import("playwright-core").BrowserContext} context
 * @param {string} url
 * @param {{ check: (name: string, body: () => Promise<void>) => Promise<void>, same: (a: unknown, b: unknown, what: string) => void }} tools
 */
export async function runGuildChecks(context, url, tools) {
  const { check, same } = tools;

  const onPage = pageRunner(context, url, same);

  await check("guild: a moderator joins by a pasted link and meets the role ladder's locks", async () => {
    await onPage(async (page) => {
      await signIn(page);
      await page.getByRole("button", { name: "Sunucu oluştur ya da katıl" }).click();
      const code = page.locator("#join-code");
      await until(page, shown(code), "join dialog");
      // Dots alone are refused before anything is asked.
      await code.fill("..");
      await code.press("Enter");
      await until(page, shown(page.getByRole("alert").filter({ hasText: "Bu kod geçersiz ya da süresi dolmuş" })), "dots refused");
      await code.fill("https://kestro.app/invite/oyun-gecesi?ref=x");
      same(await page.getByRole("alert").count(), 0, "error cleared by typing");
      await code.press("Enter");
      await until(page, shown(page.locator("[data-invite-preview]", { hasText: "Kestro Topluluğu" })), "preview");
      await page.getByRole("button", { name: "Sunucuya katıl" }).click();
      await until(page, shown(page.locator("[data-server-menu]", { hasText: "Kestro Topluluğu" })), "joined and selected");

      await openSettings(page, "roles");
      const row = (/** @type {string} */ name) => page.locator(`[data-role-editor] [data-role='${name}']`);
      await until(page, shown(row("Müzik")), "roles list");
      /** @type {Record<string, boolean>} */
      const locks = {};
      for (const name of ["Kurucu", "Rehber", "Moderatör", "Etkinlik", "Müzik"]) {
        locks[name] = (await row(name).getAttribute("data-locked")) !== null;
      }
      same(locks, { Kurucu: true, Rehber: true, Moderatör: true, Etkinlik: false, Müzik: false }, "locks at and above the own top role");
      await row("Rehber").click();
      await until(page, shown(page.locator("[data-role-locked]")), "locked note");
      ok(await page.locator("#role-name").isDisabled(), "locked role's name field is disabled");
      same(await page.getByRole("button", { name: "Rolü sil" }).count(), 0, "no delete on a locked role");

      await row("Müzik").click();
      await until(page, gone(page.locator("[data-role-locked]")), "editable role");
      // Only bits the moderator holds can be switched on.
      const toggle = (/** @type {string} */ label) => page.locator(`[data-perm='${label}'] [role='switch'], [data-perm='${label}'] input`).first();
      ok(await toggle("Kanalları yönet").isDisabled(), "a bit the moderator lacks is disabled");
      ok(!(await toggle("Üyeleri at").isDisabled()), "a held bit can be granted");
      ok(await page.getByRole("button", { name: "Aşağı taşı" }).isDisabled(), "nothing editable below the lowest role");
      ok(await page.getByRole("button", { name: "Yukarı taşı" }).isEnabled(), "the lowest role can move up");
      await page.getByRole("button", { name: "Yukarı taşı" }).click();
      await until(page, async () => (await row("Müzik").getAttribute("data-position")) === "2", "moved role's new position");
      same(
        await Promise.all(["Kurucu", "Rehber", "Moderatör", "Müzik", "Etkinlik"].map((n) => row(n).getAttribute("data-position"))),
        ["5", "4", "3", "2", "1"],
        "positions after the move: the locked roles keep theirs",
      );
      ok(await page.getByRole("button", { name: "Yukarı taşı" }).isDisabled(), "cannot move into a locked role");
    });
  });

  await check("guild: a private text channel is made with normalised name and overwrites, and edits read them back", async () => {
    await onPage(async (page) => {
      await signIn(page);
      await page.locator("[data-server-menu]").click();
      await page.getByRole("menuitem", { name: "Kanal oluştur" }).click();
      const dialog = page.locator("[data-channel-dialog]");
      await until(page, shown(dialog), "channel dialog");
      await page.locator("#channel-name").fill("   ");
      ok(await page.getByRole("button", { name: "Oluştur", exact: true }).isDisabled(), "blank name keeps submit disabled");
      await page.locator("#channel-name").fill("  Oyun   Sohbeti ");
      await dialog.getByRole("switch", { name: "Özel kanal" }).click();
      await dialog.getByRole("checkbox", { name: "Oyuncu" }).check();
      await page.getByRole("button", { name: "Oluştur", exact: true }).click();
      await until(page, shown(page.getByText("\u2068oyun-sohbeti\u2069 kanalı oluşturuldu")), "created toast");
      await until(page, async () => (await page.locator("main h1").textContent()) === "oyun-sohbeti", "new channel selected");

      await page.locator("nav[aria-label='Kanallar'] [data-channel][aria-current='page']").click({ button: "right" });
      await page.getByRole("menuitem", { name: "Kanalı düzenle" }).click();
      await until(page, shown(dialog), "edit dialog");
      same(await page.inputValue("#channel-name"), "oyun-sohbeti", "name read back");
      same(await dialog.getByRole("switch", { name: "Özel kanal" }).getAttribute("aria-checked"), "true", "private read back");
      ok(await dialog.getByRole("checkbox", { name: "Oyuncu" }).isChecked(), "ticked role read back");
      ok(!(await dialog.getByRole("checkbox", { name: "Müzisyen" }).isChecked()), "other role not ticked");
      // Turning private off keeps the ticked role's allow and drops the default role's entry.
      await dialog.getByRole("switch", { name: "Özel kanal" }).click();
      await page.getByRole("button", { name: "Kaydet", exact: true }).click();
      await until(page, gone(dialog), "saved and closed");
      await page.locator("nav[aria-label='Kanallar'] [data-channel][aria-current='page']").click({ button: "right" });
      await page.getByRole("menuitem", { name: "Kanalı düzenle" }).click();
      await until(page, shown(dialog), "edit dialog again");
      same(await dialog.getByRole("switch", { name: "Özel kanal" }).getAttribute("aria-checked"), "false", "no longer private");
      await page.keyboard.press("Escape");
      await until(page, gone(dialog), "closed by Escape");
    });
  });

  await check("guild: invite times count down with the page's clock", async () => {
    await onPage(async (page) => {
      await signIn(page);
      await openSettings(page, "invites");
      await page.getByLabel("Süre").selectOption("1800");
      await page.getByRole("button", { name: "Davet oluştur" }).click();
      const remaining = page.locator("[data-invites-table] [data-remaining]").first();
      await until(page, shown(remaining), "invite row");
      same(await remaining.textContent(), "30 dakika sonra", "fresh invite");
      same(
        await page.locator("[data-fresh-summary]").textContent(),
        "30 dakika sonra geçersiz olur · Herkes kullanabilir",
        "fresh summary",
      );
      await page.clock.runFor(28 * 60_000 + 30_000);
      same(await remaining.textContent(), "2 dakika sonra", "after 28.5 minutes");
      await page.clock.runFor(2 * 60_000);
      same(await remaining.textContent(), "Süresi doldu", "after 30.5 minutes");
      ok(((await page.locator("[data-invites-table] tbody tr").first().getAttribute("class")) ?? "").includes("opacity-60"), "expired row dimmed");
      // Revoking asks first, then removes the row.
      await page.getByRole("button", { name: /davetini iptal et$/ }).click();
      await confirm(page);
      await until(page, gone(page.locator("[data-invites-table]")), "row removed");
    });
  });

  await check("guild: the bot limit follows the plan, and only the operator sees the administration view", async () => {
    await onPage(async (page) => {
      await signIn(page);
      await until(page, async () => true, "settled");
      await page.clock.runFor(500);
      await page.keyboard.press("Control+,");
      await until(page, shown(page.locator("[data-region='settings']")), "settings open");
      same(await page.locator("[data-region='settings'] [data-tab='admin']").count(), 0, "no administration tab for a plain user");
      await page.keyboard.press("Escape");
      await until(page, gone(page.locator("[data-region='settings']")), "settings closed");
      // A new guild starts on the free plan, which has no bots.
      await page.getByRole("button", { name: "Sunucu oluştur ya da katıl" }).click();
      await page.getByRole("button", { name: "Kendi sunucunu oluştur" }).click();
      await page.locator("#join-name").fill("   ");
      ok(await page.getByRole("button", { name: "Oluştur", exact: true }).isDisabled(), "blank name keeps submit disabled");
      await page.locator("#join-name").fill("  Deneme Sunucusu ");
      await page.locator("#join-name").press("Enter");
      await until(page, shown(page.locator("[data-server-menu]", { hasText: "Deneme Sunucusu" })), "created guild");
      await openSettings(page, "bots");
      await until(page, shown(page.locator("[data-no-bots]")), "free plan note");
      same(await page.locator("[data-bot-form]").count(), 0, "no form on the free plan");
    });

    await onPage(async (page) => {
      await signIn(page, "deniz");
      await page.keyboard.press("Control+,");
      const adminTab = page.locator("[data-region='settings'] nav [data-tab='admin']");
      await until(page, shown(adminTab), "administration tab");
      same(await adminTab.textContent(), "Yönetim", "tab label");
      await adminTab.click();
      await until(page, shown(page.locator("[data-admin-counters]")), "counters");
      await until(page, shown(page.locator("[data-admin-guild='Kestro Ekibi']")), "guild rows");
      same(await page.locator("[data-admin-user] [data-app-chip]").first().textContent().then((t) => t?.trim()), "Linux · 0.1.21", "app chip");
      await page.locator("[data-admin-user]").first().click();
      await until(page, shown(page.locator("[data-admin-expanded]")), "expanded user");
      await page.getByLabel("Kestro Ekibi: Paket").selectOption("standard");
      await until(page, shown(page.getByText("\u2068Kestro Ekibi\u2069 artık Standart paketinde")), "plan toast");
      await page.keyboard.press("Escape");
      await until(page, gone(page.locator("[data-admin-page]")), "administration view closed");
      same(await page.locator("[data-region='settings']").count(), 0, "settings closed with it");

      await openGuild(page, "Kestro Ekibi");
      await openSettings(page, "bots");
      const limit = page.locator("[data-bot-limit]");
      await until(page, shown(limit), "bot limit");
      same(await limit.textContent(), "0 / 3 bot", "standard limit");
      for (const name of ["Nota", "Saat", "Zar"]) {
        await page.locator("#bot-name").fill(name);
        await page.getByRole("button", { name: "Bot oluştur" }).click();
        await until(page, shown(page.locator(`[data-bot-token]`, { hasText: name + " anahtarı" })), `token of ${name}`);
      }
      same(await limit.textContent(), "3 / 3 bot", "limit reached");
      ok(await page.locator("#bot-name").isDisabled(), "name field disabled when full");
      await until(page, shown(page.getByText("Planının bot sınırına ulaştın.", { exact: false })), "full note");
    });
  });
}
