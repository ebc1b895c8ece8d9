import { describe, expect, it } from "vitest";
import { MESSAGE_MAX_CHARS } from "../../src/lib/limits";
import { mentionedIds, parseBlocks, parseInline, shownMessage, type Segment } from "../../src/lib/markup";

const text = (t: string): Segment => ({ kind: "text", text: t });

describe("parseInline", () => {
  it.each<[string, string, Segment[]]>([
    [
      "each mark between plain words",
      "a **kalın** b *eğik* c _alt_ d ~~çizik~~",
      [text("a "), { kind: "bold", text: "kalın" }, text(" b "), { kind: "italic", text: "eğik" }, text(" c "),
        { kind: "italic", text: "alt" }, text(" d "), { kind: "strike", text: "çizik" }],
    ],
    ["a star followed by a blank opens nothing", "2 * 3 * 4", [text("2 * 3 * 4")]],
    ["a letter between stars inside a word", "ab*c*d", [text("ab"), { kind: "italic", text: "c" }, text("d")]],
    ["a snake-case name", "my_var_name", [text("my_var_name")]],
    ["an underscore run after punctuation", "(_bu_)", [text("("), { kind: "italic", text: "bu" }, text(")")]],
    ["bold cannot hold a star", "**a*b**", [text("*"), { kind: "italic", text: "a" }, text("b**")]],
    ["marks inside code stay literal", "`**x**` y", [{ kind: "code", text: "**x**" }, text(" y")]],
    ["no nesting inside bold", "**_x_**", [{ kind: "bold", text: "_x_" }]],
    ["marks do not cross lines", "**a\nb**", [text("**a\nb**")]],
    ["a mention", "selam <@123>!", [text("selam "), { kind: "mention", userId: "123" }, text("!")]],
    ["a mention needs digits", "<@abc> <@>", [text("<@abc> <@>")]],
    ["a link before a full stop", "bak https://kestro.example/a.", [text("bak "), { kind: "link", href: "https://kestro.example/a" }, text(".")]],
    ["a link in parentheses", "(http://x.io/yol).", [text("("), { kind: "link", href: "http://x.io/yol" }, text(").")]],
    ["one character after the slashes is no link", "http://a", [text("http://a")]],
    ["a link stops at angle brackets", "<https://x.io>", [text("<"), { kind: "link", href: "https://x.io" }, text(">")]],
    ["only http and https link", "javascript:alert(1) ftp://x.io/a", [text("javascript:alert(1) ftp://x.io/a")]],
    ["a script tag is text", "<script>alert(1)</script>", [text("<script>alert(1)</script>")]],
    ["an empty text", "", []],
  ])("%s", (_, input, expected) => {
    expect(parseInline(input)).toEqual(expected);
  });

  it("never lets a link smuggle a script scheme", () => {
    const segments = parseInline("https://x.io/\"onmouseover=alert(1) [a](javascript:alert(1)) https://ok.io/<b>");
    const links = segments.filter((s) => s.kind === "link").map((s) => (s as { href: string }).href);
    expect(links).toEqual(["https://x.io/\"onmouseover=alert(1)", "https://ok.io/"]);
    for (const href of links) expect(href).toMatch(/^https?:\/\/[^\s<>]+$/);
  });
});

// The same rule as the core's cut of long texts (client_core/tests/received_test.cpp).
describe("where a link ends", () => {
  const link = (href: string): Segment => ({ kind: "link", href });
  it.each<[string, string, Segment[]]>([
    ["a closing bracket it did not open", "https://bank.invalid](https://evil.invalid/",
      [link("https://bank.invalid"), text("]("), link("https://evil.invalid/")]],
    ["a written link's address", "[banka](https://bank.invalid/giris)",
      [text("[banka]("), link("https://bank.invalid/giris"), text(")")]],
    ["a pair of its own stays", "https://tr.wikipedia.org/wiki/Kerkenez_(kuş)",
      [link("https://tr.wikipedia.org/wiki/Kerkenez_(kuş)")]],
    ["a pair of its own inside parentheses", "(https://en.wikipedia.org/wiki/Kestrel_(bird)).",
      [text("("), link("https://en.wikipedia.org/wiki/Kestrel_(bird)"), text(").")]],
    ["brackets of its own stay", "https://x.io/a[1]/b", [link("https://x.io/a[1]/b")]],
    ["a parenthesis it did not open, inside a word", "https://x.io/a)b", [link("https://x.io/a"), text(")b")]],
    ["a bracket that closes a parenthesis", "https://x.io/(a]b", [link("https://x.io/(a"), text("]b")]],
    ["punctuation before the bracket", "(bak: https://x.io/a.)", [text("(bak: "), link("https://x.io/a"), text(".)")]],
    ["too little before the bracket", "https://a](https://bb", [text("https://a]("), link("https://bb")]],
  ])("%s", (_, input, expected) => {
    expect(parseInline(input)).toEqual(expected);
  });
});

describe("parseBlocks", () => {
  it("splits out a fenced block with its language", () => {
    expect(parseBlocks("önce\n```js\nlet a = 1;\n```\nsonra")).toEqual([
      { kind: "inline", segments: [text("önce")] },
      { kind: "codeblock", lang: "js", text: "let a = 1;" },
      { kind: "inline", segments: [text("sonra")] },
    ]);
  });

  it("shows an unclosed fence as typed, marks inside parsed", () => {
    expect(parseBlocks("```js\n**x**")).toEqual([
      { kind: "inline", segments: [text("```js\n"), { kind: "bold", text: "x" }] },
    ]);
  });

  it("keeps markup inside a block literal", () => {
    expect(parseBlocks("```\n<@1> **b** <script>\n```")).toEqual([
      { kind: "codeblock", lang: "", text: "<@1> **b** <script>" },
    ]);
  });

  it("keeps a one-word block's word", () => {
    expect(parseBlocks("```merhaba```")).toEqual([{ kind: "codeblock", lang: "", text: "merhaba" }]);
    expect(parseBlocks("```sh ls -la```")).toEqual([{ kind: "codeblock", lang: "sh", text: " ls -la" }]);
  });

  it("parses blocks side by side without nesting", () => {
    expect(parseBlocks("```a\n1\n```\norta\n```b\n2\n```")).toEqual([
      { kind: "codeblock", lang: "a", text: "1" },
      { kind: "inline", segments: [text("orta")] },
      { kind: "codeblock", lang: "b", text: "2" },
    ]);
  });

  it("gives one empty inline block for an empty content", () => {
    expect(parseBlocks("")).toEqual([{ kind: "inline", segments: [] }]);
  });
});

describe("mentionedIds", () => {
  it("collects each id once, code blocks included, in order of first appearance", () => {
    expect(mentionedIds("<@5> selam <@3> <@5>\n```\n<@9>\n```")).toEqual(["5", "3", "9"]);
    expect(mentionedIds("<@5><@5>")).toEqual(["5"]);
    expect(parseInline("<@5><@5>")).toEqual([
      { kind: "mention", userId: "5" },
      { kind: "mention", userId: "5" },
    ]);
    expect(mentionedIds("<@x> @5")).toEqual([]);
  });
});

describe("a received message as the core passes it on", () => {
  const MENTION = "<@12345678901234567890>"; // 23 characters

  // The core cuts a longer text at the bound itself, before a token the bound
  // would split, and says how long it was.
  it.each<[string, string, number | undefined, number]>([
    ["cut by the core before a mention: the rest it left out", MENTION.repeat(173), 230_000, 226_021],
    ["cut by the core between characters outside the basic plane", "😀".repeat(4000), 4002, 2],
    ["exactly the bound, as the core passes it on", "a".repeat(4000), undefined, 0],
    ["a short message", "selam", undefined, 0],
    ["a length no longer than the text marks nothing", "a".repeat(4000), 4000, 0],
  ])("%s", (_, content, fullLength, cut) => {
    const shown = shownMessage(content, fullLength);
    expect(shown.cut).toBe(cut);
    expect(shown.blocks.length).toBeGreaterThan(0);
  });

  it("shows the opening of a fence the cut left unclosed as typed", () => {
    const shown = shownMessage("```\n" + "x".repeat(MESSAGE_MAX_CHARS - 4), MESSAGE_MAX_CHARS + 7);
    expect(shown.blocks).toHaveLength(1);
    expect(shown.blocks[0]!.kind).toBe("inline");
    expect(shown.cut).toBe(7);
  });
});
