// The chat against the demo backend: sending with its pending, failed and
// retried states, older pages that leave the visible row where it was, the
// jump button, mentions, attachments, edits and deletions. The page's clock
// is paused and moved by the checks, as in the frame checks.
import { gone, ok, openPage, shown, signIn, until } from "./frame.mjs";

/** @typedef {import("./frame.mjs").Tools} Tools */
/** @typedef {import("playwright-core").Page} Page */

/** @param {Page} page */
const composer = (page) => page.locator("[data-composer] textarea");
/** @param {Page} page @param {string} text */
const row = (page, text) => page.locator("[data-message]", { hasText: text });

/** @param {Page} page */
async function listGeometry(page) {
  return page.locator("[data-message-list]").evaluate((el) => ({
    top: el.scrollTop,
    fromEnd: el.scrollHeight - el.scrollTop - el.clientHeight,
    height: el.clientHeight,
  }));
}

/** @param {Page} page @param {number} top */
async function scrollListTo(page, top) {
  await page.locator("[data-message-list]").evaluate((el, to) => {
    el.scrollTop = to;
    el.dispatchEvent(new Event("scroll"));
  }, top);
}

/** @param {Page} page @param {string} text */
async function send(page, text) {
  await composer(page).fill(text);
  await composer(page).press("Enter");
}

/** @param {Page} page @param {string} text @param {string} state */
async function rowState(page, text, state, limitMs = 3000) {
  await until(page, shown(row(page, text).and(page.locator(`[data-state='${state}']`))), `${text} ${state}`, limitMs);
}

/**
 * @param {import("playwright-core").BrowserContext} context
 * @param {string} url
 * @param {Tools} tools
 */
export async function runChatChecks(context, url, tools) {
  const { check, same } = tools;

  /** @param {(page: Page) => Promise<void>} body */
  const onChat = async (body) => {
    const { page, errors } = await openPage(context, url);
    try {
      await signIn(page);
      await until(page, shown(page.locator("[data-message]")), "first page of messages");
      await body(page);
      same(errors, [], "page errors");
    } finally {
      await page.close();
    }
  };

  await check("chat: the first page opens at the end with the composer focused", async () => {
    await onChat(async (page) => {
      await until(page, async () => (await listGeometry(page)).fromEnd < 2, "scrolled to the end");
      same(await page.locator("[data-message-list]").getAttribute("aria-label"), "#genel mesajları", "log label");
      same(await composer(page).getAttribute("placeholder"), "#\u2068genel\u2069 kanalına mesaj gönder", "placeholder");
      same(await composer(page).evaluate((el) => el === document.activeElement), true, "composer focused");
      same(await page.locator("[data-jump]").count(), 0, "no jump button at the end");
    });
  });

  await check("chat: a channel's whole history starts with its welcome block and topic", async () => {
    await onChat(async (page) => {
      await page.locator("nav[aria-label='Kanallar'] [data-channel]", { hasText: "oyun" }).first().click();
      const list = page.locator("[data-message-list][aria-label='#oyun mesajları']");
      await until(page, shown(list.locator("[data-message]").first()), "the channel's messages");
      // The list opens at the end; the top entry is drawn once the view is back at the start.
      const start = list.locator("[data-top='start']");
      await until(page, async () => {
        await scrollListTo(page, 0);
        return shown(start)();
      }, "welcome block");
      same(await start.locator("h2").textContent(), "#\u2068oyun\u2069 kanalına hoş geldin!", "welcome title");
      same(await start.locator("p").textContent(), "Bu akşam ne oynuyoruz?", "the topic under it");
      same(await start.locator("[data-welcome-icon]").getAttribute("data-welcome-icon"), "text", "a text channel's mark");
    });
  });

  await check("chat: an announcement channel's welcome block carries its megaphone", async () => {
    await onChat(async (page) => {
      await page.locator("nav[aria-label='Kanallar'] [data-channel]", { hasText: "duyurular" }).first().click();
      const list = page.locator("[data-message-list][aria-label='#duyurular mesajları']");
      await until(page, shown(list), "the channel's log");
      const start = list.locator("[data-top='start']");
      await until(page, async () => {
        await scrollListTo(page, 0);
        return shown(start)();
      }, "welcome block");
      same(await start.locator("[data-welcome-icon]").getAttribute("data-welcome-icon"), "announcement", "the mark");
    });
  });

  await check("chat: a message shows pending at once and sent once acknowledged", async () => {
    await onChat(async (page) => {
      await send(page, "selam herkese");
      same(await row(page, "selam herkese").getAttribute("data-state"), "pending", "state right after sending");
      same(await composer(page).inputValue(), "", "composer cleared");
      await rowState(page, "selam herkese", "sent");
      same(await row(page, "selam herkese").count(), 1, "one row for the message");
      same(await row(page, "Gönderiliyor…").count(), 0, "no pending label for a quick send");
      ok((await listGeometry(page)).fromEnd < 48, "the list follows the new message");
    });
  });

  await check("chat: a message with \"hata\" fails, and retried it is delivered", async () => {
    await onChat(async (page) => {
      await send(page, "bir hata var");
      await rowState(page, "bir hata var", "failed");
      const failed = row(page, "bir hata var");
      same(
        (await failed.locator("[role='alert'] span").textContent())?.startsWith("Gönderilemedi · "),
        true,
        "failure line with the error's text",
      );
      await failed.getByRole("button", { name: "Tekrar dene" }).click();
      await rowState(page, "bir hata var", "sent");
      same(await page.locator("[data-state='failed']").count(), 0, "no failed row left");

      await send(page, "yine hata");
      await rowState(page, "yine hata", "failed");
      await row(page, "yine hata").getByRole("button", { name: "Vazgeç" }).click();
      await until(page, gone(row(page, "yine hata")), "discarded row gone");
    });
  });

  await check("chat: a slow message says it is being sent only after 1.2 s", async () => {
    await onChat(async (page) => {
      await send(page, "yavaş gelsin");
      const slow = row(page, "yavaş gelsin");
      await page.clock.runFor(1000);
      same(await slow.getAttribute("data-state"), "pending", "pending after 1 s");
      same(await slow.getByText("Gönderiliyor…").count(), 0, "no label after 1 s");
      await page.clock.runFor(300);
      same(await slow.getByText("Gönderiliyor…").count(), 1, "label after 1.3 s");
      await rowState(page, "yavaş gelsin", "sent", 4000);
    });
  });

  await check("chat: an older page comes in above without moving the visible row", async () => {
    await onChat(async (page) => {
      await until(page, async () => (await listGeometry(page)).fromEnd < 2, "scrolled to the end");
      await scrollListTo(page, 450);
      await until(page, shown(page.getByText("Eski mesajlar yükleniyor…")), "older page loading");
      // Another scroll while the page loads asks for nothing more.
      await scrollListTo(page, 300);
      // The first row whose top is inside the view, and where it is.
      const before = await page.locator("[data-message-list]").evaluate((list) => {
        const top = list.getBoundingClientRect().top;
        const first = Array.from(list.querySelectorAll("[data-message]")).find((el) => el.getBoundingClientRect().top >= top);
        return { id: first?.getAttribute("data-message"), y: first?.getBoundingClientRect().top ?? 0 };
      });
      ok(typeof before.id === "string", "a visible row");
      await until(page, gone(page.getByText("Eski mesajlar yükleniyor…")), "older page in");
      await page.clock.runFor(200);
      const after = await page.locator(`[data-message='${before.id}']`).evaluate((el) => el.getBoundingClientRect().top);
      ok(Math.abs(after - before.y) <= 2, `row moved from ${before.y} to ${after}`);
      const { top } = await listGeometry(page);
      ok(top > 2000, `older rows above the view (scroll top ${top})`);
      same(await page.locator("[data-message-list] [data-entry='message']").count() < 150, true, "rows bounded");

      // Right at the top the row to keep is below the top entry, which stays
      // first. (The first message may join the group of the older one before
      // it, so a later one is watched.)
      await scrollListTo(page, 0);
      await until(page, shown(page.getByText("Eski mesajlar yükleniyor…")), "second older page loading");
      const first = page.locator("[data-message-list] [data-message]").nth(2);
      const id = await first.getAttribute("data-message");
      const y = await first.evaluate((el) => el.getBoundingClientRect().top);
      await until(page, gone(page.getByText("Eski mesajlar yükleniyor…")), "second older page in");
      await page.clock.runFor(200);
      const moved = await page.locator(`[data-message='${id}']`).evaluate((el) => el.getBoundingClientRect().top);
      ok(Math.abs(moved - y) <= 2, `row at the top moved from ${y} to ${moved}`);
    });
  });

  await check("chat: the jump button shows far from the end and brings the list back", async () => {
    await onChat(async (page) => {
      await until(page, async () => (await listGeometry(page)).fromEnd < 2, "scrolled to the end");
      const { height } = await listGeometry(page);
      await scrollListTo(page, (await listGeometry(page)).top - height);
      await page.clock.runFor(100);
      same(await page.locator("[data-jump]").count(), 0, "no button one viewport up");
      await scrollListTo(page, (await listGeometry(page)).top - height * 1.2);
      await until(page, shown(page.getByRole("button", { name: "En yeniye git" })), "jump button");
      await page.getByRole("button", { name: "En yeniye git" }).click();
      await until(page, async () => (await listGeometry(page)).fromEnd < 2, "back at the end", 4000);
      await until(page, gone(page.locator("[data-jump]")), "button gone at the end");
    });
  });

  await check("chat: \"@ay\" suggests Ayşe, Tab inserts her and the sent message mentions her", async () => {
    await onChat(async (page) => {
      await composer(page).pressSequentially("selam @ay");
      const list = page.getByRole("listbox", { name: "Bahsedilecek kişiler" });
      await until(page, shown(list), "suggestions");
      const options = list.getByRole("option");
      same(await options.count(), 1, "one suggestion");
      same(await options.locator("span.truncate").allTextContents(), ["Ayşe Çelik", "@ayse"], "suggested name");
      await composer(page).press("Tab");
      same(await composer(page).inputValue(), "selam @ayse ", "inserted name");
      same(await list.count(), 0, "suggestions closed");
      await composer(page).pressSequentially("nasılsın");
      await composer(page).press("Enter");
      await rowState(page, "nasılsın", "sent");
      same(await row(page, "nasılsın").locator("[data-mention]").textContent(), "@Ayşe Çelik", "mention chip");
      same(await row(page, "nasılsın").textContent().then((t) => t?.includes("@ayse")), false, "no typed name left");
    });
  });

  await check("chat: a link ends where a bracket it did not open begins", async () => {
    await onChat(async (page) => {
      await send(page, "bak [banka](https://bank.invalid/giris) https://bank.invalid](https://evil.invalid/");
      await rowState(page, "bak [banka]", "sent");
      const links = row(page, "bak [banka]").locator("a");
      same(
        await links.evaluateAll((all) => all.map((a) => a.getAttribute("href"))),
        ["https://bank.invalid/giris", "https://bank.invalid", "https://evil.invalid/"],
        "links",
      );
    });
  });

  await check("chat: a name holding U+202E stays in its own isolate in a mention, an author line and a member row", async () => {
    await onChat(async (page) => {
      const me = await page.locator("[data-region='user-panel']").getAttribute("data-me");
      const name = "\u202ezeynep";
      await page.evaluate((n) => /** @type {any} */ (window).__kestroMock.updateMe(n, null), name);
      await until(page, async () => (await page.locator("[data-own-name]").textContent())?.includes("zeynep") === true, "renamed");
      await page.evaluate((id) => /** @type {any} */ (window).__kestroMock.incomingMessage(`<@${id}> <#20000000000000002>`), me);
      const mention = row(page, "20000000000000002").locator(`[data-mention='${me}']`);
      await until(page, shown(mention), "the mention");
      await send(page, "kendi satırım");
      await rowState(page, "kendi satırım", "sent");
      const member = page.locator(`[data-region='member-list'] [data-member='${me}'] > span.truncate`);
      await until(page, shown(member), "the own member row");

      // The text that follows each name, as drawn: its characters from left to right in
      // their own order. An override let out of the name draws them right to left. The
      // author line and the member row end with the name, so a probe follows it there.
      /** @param {import("playwright-core").Locator} at @param {boolean} probe */
      const order = (at, probe) =>
        at.evaluate((el, withProbe) => {
          const text = withProbe ? el.appendChild(document.createTextNode(" <#12>")) : /** @type {Text} */ (el.nextSibling);
          const range = document.createRange();
          /** @type {number[]} */
          const xs = [];
          for (let i = 0; i < text.data.length; i++) {
            if (text.data[i] === " ") continue;
            range.setStart(text, i);
            range.setEnd(text, i + 1);
            xs.push(Math.round(range.getBoundingClientRect().left));
          }
          const isolatedHere = [el, ...Array.from(el.querySelectorAll("*"))].some((e) => getComputedStyle(e).unicodeBidi === "isolate");
          if (withProbe) text.remove();
          return { ascending: xs.every((x, i) => i === 0 || x > xs[i - 1]), isolatedHere };
        }, probe);
      same(await order(mention, false), { ascending: true, isolatedHere: true }, "after the mention");
      same(await order(row(page, "kendi satırım").locator("[data-author]"), true), { ascending: true, isolatedHere: true }, "after the author's name");
      same(await order(member, true), { ascending: true, isolatedHere: true }, "after the member row's name");
      const chip = await mention.evaluate((el) => el.getBoundingClientRect().right);
      const rest = await mention.evaluate((el) => {
        const range = document.createRange();
        range.selectNodeContents(/** @type {Node} */ (el.nextSibling));
        return range.getBoundingClientRect().left;
      });
      same(chip <= rest + 1, true, "the mention before the rest of the message");
    });
  });

  await check("chat: twelve files give ten tiles and one toast, and go with the message", async () => {
    await onChat(async (page) => {
      const files = Array.from({ length: 12 }, (_, i) => ({
        name: `not-${i + 1}.txt`,
        mimeType: "text/plain",
        buffer: Buffer.from("x".repeat(1000 + i)),
      }));
      await page.locator("[data-composer] input[type='file']").setInputFiles(files);
      same(await page.locator("[data-tile]").count(), 10, "tiles");
      same(await page.getByText("Bir mesaja en fazla 10 dosya eklenebilir").count(), 1, "one toast");
      same(await page.getByText("Dosyalar yükleniyor, bitince gönderebilirsin").count(), 1, "wait hint");
      await page.clock.runFor(250);
      same(await page.locator("[data-tile]").first().textContent().then((t) => t?.includes("Yükleniyor %30")), true, "progress");
      await composer(page).press("Enter");
      same(await page.locator("[data-tile]").count(), 10, "no send while uploading");
      await until(page, async () => (await page.locator("[data-tile='done']").count()) === 10, "uploads done");
      same(await page.locator("[data-tile-hint]").textContent().then((t) => t?.replace(/\s+/g, " ").trim()), "Göndermek için Enter'a bas", "send hint");
      await composer(page).fill("dosyalar");
      await composer(page).press("Enter");
      same(await page.locator("[data-tile]").count(), 0, "tiles cleared");
      await rowState(page, "dosyalar", "sent");
      const cards = row(page, "dosyalar").locator("[data-file]");
      same(await cards.count(), 10, "attachment cards");
      await cards.first().getByRole("button", { name: "İndir" }).click();
      await until(page, shown(page.getByText("not-1.txt indirildi")), "download toast");
      await until(page, shown(cards.first().getByText("· İndirildi")), "downloaded state");
      same(await cards.first().getByRole("button", { name: "Aç" }).count(), 1, "open button");
    });
  });

  await check("chat: an own message is edited in place and deleted after confirmation", async () => {
    await onChat(async (page) => {
      await send(page, "ilk hali");
      await rowState(page, "ilk hali", "sent");
      const mine = row(page, "ilk hali");
      const id = await mine.getAttribute("data-message");
      const byId = page.locator(`[data-message='${id}']`);
      await mine.hover();
      await mine.getByRole("button", { name: "Düzenle" }).click();
      const editor = byId.getByRole("textbox", { name: "Düzenle" });
      same(await editor.inputValue(), "ilk hali", "editor filled");
      same(await editor.evaluate((el) => el === document.activeElement), true, "editor focused");
      await editor.fill("   ");
      await editor.press("Enter");
      same(await byId.getByText("(düzenlendi)").count(), 0, "blank edit changes nothing");
      await byId.hover();
      await byId.getByRole("button", { name: "Düzenle" }).click();
      await byId.getByRole("textbox", { name: "Düzenle" }).fill("son hali");
      await byId.getByRole("textbox", { name: "Düzenle" }).press("Enter");
      await until(page, shown(byId.getByText("son hali")), "edited text");
      same(await byId.getByText("(düzenlendi)").count(), 1, "edited mark");
      await page.clock.runFor(300);

      await byId.hover();
      await byId.getByRole("button", { name: "Sil" }).click();
      const dialog = page.getByRole("dialog", { name: "Sil" });
      await until(page, shown(dialog.getByText("Bu mesaj silinsin mi?")), "confirmation");
      await dialog.getByRole("button", { name: "Sil" }).click();
      await until(page, gone(byId), "row removed");
      await page.clock.runFor(300);
      same(await byId.count(), 0, "still removed after the server's answer");
    });
  });

  await check("chat: another user's message has neither edit nor, without the right, delete", async () => {
    await onChat(async (page) => {
      // Guild 2 gives its members no right to manage messages.
      await page.locator("nav[aria-label='Sunucular'] [data-guild]").nth(1).click();
      await until(page, shown(page.locator("[data-message]")), "messages of guild 2");
      const other = page
        .locator("[data-message]")
        .filter({ has: page.locator("[data-author]") })
        .filter({ hasNot: page.locator("[data-author]", { hasText: /^zeynep$/ }) })
        .last();
      await other.hover();
      same(await other.getByRole("button", { name: "Düzenle" }).count(), 0, "no edit");
      same(await other.getByRole("button", { name: "Sil" }).count(), 0, "no delete");
    });
  });
}
