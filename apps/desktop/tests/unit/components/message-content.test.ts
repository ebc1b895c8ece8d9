import { flushSync } from "svelte";
import { afterEach, describe, expect, it } from "vitest";
import MessageContent from "../../../src/components/MessageContent.svelte";
import { appState } from "../../../src/lib/state/app.svelte";
import type { Me } from "../../../src/lib/types";
import { guild } from "../fixtures/guild";
import { mountedComponent } from "./fixtures/mounted";

const show = mountedComponent();

function render(content: string, guildId = "1", fullLength?: number): HTMLElement {
  const target = document.createElement("div");
  document.body.append(target);
  show(MessageContent, { content, guildId, fullLength }, target);
  return target;
}

/** Every node below `root`: elements, texts and comments. */
function nodeCount(root: Node): number {
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_ALL);
  let count = 0;
  while (walker.nextNode()) count++;
  return count;
}

afterEach(() => {
  appState.guilds = [];
  appState.me = null;
});

describe("message content", () => {
  it("renders markup as elements and everything else as text", () => {
    const el = render("**kalın** <b>etiket</b> <img src=x onerror=alert(1)> `kod` ~~eski~~ _eğik_");
    expect(el.querySelector("strong")?.textContent).toBe("kalın");
    expect(el.querySelector("code")?.textContent).toBe("kod");
    expect(el.querySelector("s")?.textContent).toBe("eski");
    expect(el.querySelector("em")?.textContent).toBe("eğik");
    expect(el.querySelector("b, img")).toBeNull();
    expect(el.textContent).toContain("<b>etiket</b> <img src=x onerror=alert(1)>");
  });

  it("links web addresses for a new browsing context without referrer or opener", () => {
    const el = render("bak (https://ornek.com/a).");
    const link = el.querySelector("a")!;
    expect([link.getAttribute("href"), link.textContent, link.target, link.rel]).toEqual([
      "https://ornek.com/a",
      "https://ornek.com/a",
      "_blank",
      "noreferrer noopener",
    ]);
  });

  it("shows a fenced block as preformatted code without its language word", () => {
    const el = render("önce\n```js\nlet a = 1;\n```\nsonra");
    expect(el.querySelector("pre > code")?.textContent).toBe("let a = 1;");
    expect([...el.querySelectorAll("[data-inline]")].map((s) => s.textContent)).toEqual(["önce", "sonra"]);
  });

  it("shows a mention of an unknown user by the unknown-user name", () => {
    const el = render("<@42> selam");
    expect(el.querySelector("[data-mention='42']")?.textContent).toBe("@bilinmeyen kullanıcı");
  });

  it("draws a mentioned name in its own isolate, its open override closed within it", () => {
    const g = guild();
    g.members = g.members.map((m) => (m.member.userId === "3" ? { ...m, member: { ...m.member, nick: "\u202e200" } } : m));
    appState.guilds = [g];
    const el = render("<@3> <#20000000000000002>", "100");
    const chip = el.querySelector("[data-mention='3']")!;
    expect(chip.tagName).toBe("BDI");
    expect(chip.textContent).toBe("@\u202e200\u202c");
    expect(chip.nextSibling?.textContent).toBe(" <#20000000000000002>");
  });

  it.each<[string, string, number | undefined, string | null]>([
    [
      "marks a message the core cut, from the length it passes on",
      "<@12345678901234567890>".repeat(173),
      230_000,
      "… mesajın kalan 226.021 karakteri gösterilmiyor (bir mesaj en çok 4000 karakter olabilir)",
    ],
    ["marks nothing on a message of exactly the bound", "a".repeat(4000), undefined, null],
  ])("%s", (_, content, fullLength, mark) => {
    const el = render(content, "1", fullLength);
    expect(el.querySelector("[data-cut]")?.textContent ?? null).toBe(mark);
  });

  it("draws a message at the bound as its segments alone, without nodes of its own per segment", () => {
    // 166 chips, each followed by a space: 10,000 of them as the core cuts them at the bound.
    const el = render("<@12345678901234567890> ".repeat(166), "1", 240_000);
    const chips = el.querySelectorAll("[data-mention]").length;
    expect(chips).toBe(166);
    // A chip is an element and its text, a text segment one text node; a few more for the
    // block's span and the cut mark.
    expect(nodeCount(el)).toBeLessThanOrEqual(2 * chips + chips + 10);
  });

  it("keeps each chip's name and own-mention mark live, changing only the chips of the renamed member", () => {
    const me: Me = { ...guild().members[0]!.user!, serverUrl: "https://chat.example" };
    appState.guilds = [guild()];
    appState.me = me;
    const el = render("<@3> ve <@1> **bak** <@3>", "100");
    const chips = () => [...el.querySelectorAll("[data-mention]")];
    const own = chips()[1]!;
    const ownText = own.firstChild;
    expect(chips().map((c) => [c.textContent, c.classList.contains("bg-accent/30")])).toEqual([
      ["@İrem", false],
      ["@Zeynep", true],
      ["@İrem", false],
    ]);

    const g = guild();
    appState.applyGateway({ t: "guildMemberUpdate", d: { ...g.members[2]!.member, nick: "Irmak" } });
    flushSync();
    expect(chips().map((c) => c.textContent)).toEqual(["@Irmak", "@Zeynep", "@Irmak"]);
    // The other chip and the rest of the text are the same nodes as before.
    expect(chips()[1]).toBe(own);
    expect(own.firstChild).toBe(ownText);
    expect(el.querySelector("strong")?.textContent).toBe("bak");
  });

  it("renders an empty content as one empty span", () => {
    const el = render("");
    const spans = el.querySelectorAll("[data-inline]");
    expect(spans).toHaveLength(1);
    expect(spans[0]!.textContent).toBe("");
  });
});
