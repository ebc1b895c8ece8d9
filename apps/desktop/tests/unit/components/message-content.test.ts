import { describe, expect, it } from "vitest";
import MessageContent from "../../../src/components/MessageContent.svelte";
import { mountedComponent } from "./fixtures/mounted";

const show = mountedComponent();

function render(content: string): HTMLElement {
  const target = document.createElement("div");
  document.body.append(target);
  show(MessageContent, { content, guildId: "1" }, target);
  return target;
}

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

  it("shows a message of 10,000 mentions as the server bounds it, with a mark for the rest", () => {
    const el = render("<@12345678901234567890>".repeat(10_000));
    expect(el.querySelectorAll("[data-mention]")).toHaveLength(173);
    expect(el.querySelectorAll("*").length).toBeLessThan(200);
    expect(el.querySelector("[data-cut]")?.textContent).toBe(
      "… mesajın kalan 226.000 karakteri gösterilmiyor (bir mesaj en çok 4000 karakter olabilir)",
    );
  });

  it("renders an empty content as one empty span", () => {
    const el = render("");
    const spans = el.querySelectorAll("[data-inline]");
    expect(spans).toHaveLength(1);
    expect(spans[0]!.textContent).toBe("");
  });
});
