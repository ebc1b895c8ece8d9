// People against the demo backend: the member list's groups and scrolling,
// the user card and what the menu offers by permission, the friends tabs and
// the add form, the inbox, and a direct message opened from a card.
import { gone, shown, until, pageRunner } from "./frame.mjs";

/** @param {boolean} condition @param {string} what */
function ok(condition, what) {
  if (!condition) throw new Error(what);
}

/** @param {import("playwright-core").Page} page @param {string} name */
async function openGuild(page, name) {
  await page.locator(`nav[aria-label='Sunucular'] [data-guild][title='${name}']`).first().click();
  await until(page, shown(page.locator("[data-server-menu]", { hasText: name })), `guild ${name}`);
  await until(page, shown(page.locator("[data-region='member-list'] [data-member]")), "member rows");
}

/** @param {import("playwright-core").Page} page @param {string} name */
async function openCard(page, name) {
  await page.locator(`[data-region='member-list'] button[aria-label^='${name},']`).click();
  const menu = page.getByRole("dialog", { name });
  await until(page, shown(menu), `card of ${name}`);
  return menu;
}

/** @param {import("playwright-core").Locator} menu */
async function items(menu) {
  return menu.locator("[data-item]").evaluateAll((nodes) => nodes.map((n) => n.getAttribute("data-item")));
}

/**
 * @param {import("playwright-core").BrowserContext} context
 * @param {string} url
 * @param {{ check: (name: string, body: () => Promise<void>) => Promise<void>, same: (a: unknown, b: unknown, what: string) => void }} tools
 */
export async function runPeopleChecks(context, url, tools) {
  const { check, same } = tools;

  const onPage = pageRunner(context, url, same, { signInAs: "ada" });

  await check("members: the owner first, hoisted roles, then online and offline, drawn as the list scrolls", async () => {
    await onPage(
      async (page) => {
        await openGuild(page, "Kestro Ekibi");
        const list = page.locator("[data-region='member-list']");
        const headers = () => list.locator("[data-member-header]").evaluateAll((n) => n.map((h) => h.textContent?.trim()));
        same((await headers())[0], "Sunucu sahibi", "owner header first, without a count");
        const me = await page.locator("[data-region='user-panel']").getAttribute("data-me");
        same(await list.locator("[data-member]").first().getAttribute("data-member"), me, "the owner's row first");
        // A short window: the offline group lies below the fold until scrolled to.
        await list.locator("[data-member-scroller]").evaluate((el) => (el.scrollTop = el.scrollHeight));
        await until(page, async () => (await headers()).some((h) => /^Çevrimdışı — \d+$/.test(h ?? "")), "offline group after scrolling");
        const offline = list.locator("button[aria-label$=', Çevrimdışı']").last();
        same(await offline.evaluate((el) => getComputedStyle(el).opacity), "0.5", "offline row dimmed");
        same(await offline.locator("[data-presence]").count(), 0, "no dot on an offline row");
        const labels = await list.locator("button[data-member]").evaluateAll((n) => n.map((b) => b.getAttribute("aria-label")));
        ok(labels.some((l) => l === "Can Demir, Rahatsız etmeyin"), `status in the label: ${labels.join(" | ")}`);
      },
      { height: 420 },
    );
  });

  await check("user card: name, user name and status, devices, bio, and the focus on the mute item", async () => {
    await onPage(async (page) => {
      await openGuild(page, "Kestro Ekibi");
      const menu = await openCard(page, "Elif Yıldız");
      same(await menu.locator("[data-card-status]").innerText(), "@elif · Çevrimiçi", "status line");
      const devices = await menu.locator("[data-platform]").evaluateAll((n) => n.map((li) => li.textContent?.replace(/\s+/g, " ").trim()));
      same(devices, ["Windows · Masaüstü uygulaması"], "devices");
      same(await menu.locator("[data-bio]").innerText(), "Kahve ve kod.", "bio");
      same(await page.evaluate(() => document.activeElement?.getAttribute("data-item")), "mute", "focus");
      same(await menu.locator("[data-item='friend-note']").innerText(), "Arkadaşsınız", "an existing friend");
      // Reset waits until a volume moves.
      ok(await menu.locator("[data-item='reset']").isDisabled(), "reset disabled at 100%");
      await menu.locator("input[type='range']").first().fill("150");
      ok(await menu.locator("[data-item='reset']").isEnabled(), "reset enabled after a move");
      await page.keyboard.press("Escape");
      await until(page, gone(menu), "closed by Escape");
    });
  });

  await check("user menu: moderation items by permission, none for bots and none on the own card", async () => {
    await onPage(async (page) => {
      await openGuild(page, "Kestro Ekibi");
      let menu = await openCard(page, "Mert Kaya");
      const owned = await items(menu);
      for (const item of ["message", "friend", "nudge", "mute", "reset", "kick", "copy-name"]) ok(owned.includes(item), `owner sees ${item}: ${owned}`);
      ok((await menu.locator("[data-role]").count()) >= 4, "role rows for the owner");
      await page.keyboard.press("Escape");

      menu = await openCard(page, "Kestro Bot");
      const bot = await items(menu);
      for (const item of ["message", "friend", "nudge", "kick"]) ok(!bot.includes(item), `no ${item} on a bot: ${bot}`);
      await page.keyboard.press("Escape");

      await openGuild(page, "Kod Kulübü");
      menu = await openCard(page, "Tolga Erdem");
      const member = await items(menu);
      for (const item of ["nudge", "kick", "disconnect"]) ok(!member.includes(item), `a plain member sees no ${item}: ${member}`);
      same(await menu.locator("[data-role]").count(), 0, "no role rows without the permission");
      same(await menu.locator("[data-item='friend']").innerText(), "İsteği kabul et", "an incoming request is accepted here");
      await page.keyboard.press("Escape");

      await page.locator("[data-own-card]").click();
      menu = page.getByRole("dialog", { name: "ada" });
      await until(page, shown(menu), "own card");
      same(await menu.locator("[data-card-name]").innerText(), "ada (sen)", "own name");
      same(await menu.getByRole("radio").count(), 4, "four statuses");
      same(await menu.locator("input[type='range']").count(), 0, "no volume sliders on the own card");
      same(await page.evaluate(() => document.activeElement?.getAttribute("data-status")), "online", "focus on the current status");
      await menu.locator("[data-status='doNotDisturb']").click();
      await until(page, gone(menu), "closed by choosing");
      await page.locator("[data-own-card]").click();
      await until(page, shown(page.locator("[data-card-status]", { hasText: "Rahatsız etmeyin" })), "status kept");
    });
  });

  await check("user menu: nudging as the owner tells so, and a direct message opens from the card", async () => {
    await onPage(async (page) => {
      await openGuild(page, "Kestro Ekibi");
      let menu = await openCard(page, "Mert Kaya");
      await menu.locator("[data-item='nudge']").click();
      const toasts = page.locator("[data-toast]");
      await until(page, shown(toasts), "a toast");
      same(await toasts.allInnerTexts(), ["\u2068Mert Kaya\u2069 uyandırılıyor…"], "nudge toast");
      menu = await openCard(page, "Elif Yıldız");
      await menu.locator("[data-item='message']").click();
      const view = page.getByRole("region", { name: "Elif Yıldız" });
      await until(page, shown(view), "direct message view");
      same(await page.locator("main").getAttribute("data-main-view"), "dm", "main view");
      ok((await page.locator("[data-dm]", { hasText: "Elif Yıldız" }).count()) === 1, "listed in the sidebar");

      // The channel's own chat: its list and composer, mentions from its two people only.
      const box = view.locator("[data-composer] textarea");
      same(await box.getAttribute("placeholder"), "\u2068Elif Yıldız\u2069 ile mesajlaş", "composer of the channel");
      same(await view.locator("[data-message-list]").getAttribute("aria-label"), "Elif Yıldız ile mesajların", "log label");
      const start = view.locator("[data-top='start']");
      await until(page, shown(start), "welcome block");
      same(
        [await start.locator("h2").textContent(), await start.locator("p").textContent()],
        ["Elif Yıldız", "\u2068Elif Yıldız\u2069 ile özel mesajlaşmanın başlangıcı burası."],
        "welcome names the person",
      );
      await box.pressSequentially("@");
      const suggested = page.getByRole("listbox", { name: "Bahsedilecek kişiler" });
      await until(page, shown(suggested), "suggestions");
      const names = await suggested.getByRole("option").locator("span.truncate").allTextContents();
      same(names.filter((_, i) => i % 2 === 0), ["Elif Yıldız"], "only the other recipient");
      await box.press("Escape");
      await box.fill("selam Elif");
      await box.press("Enter");
      const sent = view.locator("[data-message-list] [data-message]", { hasText: "selam Elif" });
      await until(page, shown(sent.and(page.locator("[data-state='sent']"))), "sent in the direct message");
      same(await sent.locator("[data-author]").innerText(), "ada", "authored by the user");
    });
  });

  await check("friends: opens on pending with its badge, accepting moves the person to the friends", async () => {
    await onPage(async (page) => {
      await page.locator("[data-rail-home]").click();
      const view = page.locator("[data-friends-view]");
      await until(page, shown(view), "friends view");
      same(await view.locator("[data-friends-tab='pending']").getAttribute("aria-selected"), "true", "start tab");
      same(await view.locator("[data-friends-tab='pending'] [data-badge]").innerText(), "1", "badge");
      same((await view.locator("[data-friends-count]").textContent())?.trim(), "Bekleyen — 1", "pending heading");
      await view.getByRole("button", { name: "Kabul et" }).click();
      await until(page, shown(view.locator("[data-friends-empty]", { hasText: "Bekleyen istek yok." })), "pending emptied");
      await view.locator("[data-friends-tab='all']").click();
      same(await view.locator("[data-friend]").count(), 2, "two friends");
      ok((await view.locator("[data-friend]", { hasText: "Tolga Erdem" }).count()) === 1, "Tolga among the friends");
    });
  });

  await check("friends: the add form's results", async () => {
    await onPage(async (page) => {
      await page.locator("[data-rail-home]").click();
      const view = page.locator("[data-friends-view]");
      await until(page, shown(view), "friends view");
      await view.locator("[data-friends-tab='add']").click();
      const input = view.getByRole("textbox", { name: "Kullanıcı adı" });
      const send = view.getByRole("button", { name: "İstek gönder" });
      const result = view.locator("[data-add-result]");
      ok(await send.isDisabled(), "send disabled while empty");
      for (const [typed, expected] of [
        ["kimse", "Bu kullanıcı adıyla kimse yok. Harflere bir daha bak."],
        ["ada", "Kendine arkadaşlık isteği gönderemezsin."],
        ["Tolga", "Tolga ile artık arkadaşsınız"],
        ["  mert ", "mert adlı kişiye istek gönderildi"],
      ]) {
        await input.fill(typed);
        same(await result.innerText(), "", "typing clears the line");
        await input.press("Enter");
        await until(page, async () => (await result.innerText()) === expected, `result for ${typed}`);
      }
      same(await input.inputValue(), "", "input cleared after success");
      await input.fill("kimse");
      await input.press("Enter");
      await until(page, async () => (await result.innerText()) !== "", "error again");
      same(await input.inputValue(), "kimse", "input kept after an error");
    });
  });

  await check("inbox: the waiting request, accepted from there", async () => {
    await onPage(async (page) => {
      await page.locator("[data-rail-home]").click();
      await page.locator("[data-home-tab='inbox']").click();
      const view = page.getByRole("region", { name: "Bildirimler" });
      await until(page, shown(view), "inbox");
      same(await view.locator("[data-inbox-request] p").innerText(), "Tolga Erdem seni arkadaş olarak eklemek istiyor", "request line");
      await view.getByRole("button", { name: "Kabul et" }).click();
      await until(page, shown(view.locator("[data-inbox-empty]")), "nothing left");
    });
  });
}
