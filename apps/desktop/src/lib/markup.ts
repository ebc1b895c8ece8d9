// The small markup of message texts. The parser only produces typed segments;
// the renderer binds them as text, so nothing here ever becomes HTML.

export type Segment =
  | { kind: "text"; text: string }
  | { kind: "code"; text: string }
  | { kind: "bold"; text: string }
  | { kind: "italic"; text: string }
  | { kind: "strike"; text: string }
  | { kind: "mention"; userId: string }
  | { kind: "link"; href: string };

export type Block = { kind: "codeblock"; lang: string; text: string } | { kind: "inline"; segments: Segment[] };

export interface ShownMessage {
  blocks: Block[];
  /** Characters the core cut off the text, not shown; 0 for any message the server lets through. */
  cut: number;
}

/**
 * A received message as the page shows it. The core holds every received text
 * to the server's bound (lib/limits.ts) before the page sees it, cutting before
 * a token the bound would split, and passes on how long a cut text was as
 * `fullLength`: `cut` is what that leaves out.
 */
export function shownMessage(content: string, fullLength?: number): ShownMessage {
  const blocks = parseBlocks(content);
  if (fullLength === undefined) return { blocks, cut: 0 };
  let chars = 0;
  for (const _ of content) chars++;
  return { blocks, cut: Math.max(0, fullLength - chars) };
}

// Three grave accents, an optional language word, an optional line feed, then
// the shortest text up to the next fence.
const FENCE = /```([A-Za-z0-9_+-]*)\n?([\s\S]*?)```/g;

function dropTrailingNewline(text: string): string {
  return text.endsWith("\n") ? text.slice(0, -1) : text;
}

function dropLeadingNewline(text: string): string {
  return text.startsWith("\n") ? text.slice(1) : text;
}

export function parseBlocks(content: string): Block[] {
  const blocks: Block[] = [];
  let last = 0;
  for (const match of content.matchAll(FENCE)) {
    let between = content.slice(last, match.index);
    if (last > 0) between = dropLeadingNewline(between);
    between = dropTrailingNewline(between);
    if (between !== "") blocks.push({ kind: "inline", segments: parseInline(between) });
    let lang = match[1] ?? "";
    let inside = match[0].slice(3 + lang.length, -3);
    const hadNewline = inside.startsWith("\n");
    inside = dropTrailingNewline(hadNewline ? inside.slice(1) : inside);
    // "```word```" is a one-word block, not an empty block in language "word":
    // the word would otherwise vanish from the message.
    if (inside === "" && !hadNewline && lang !== "") {
      inside = lang;
      lang = "";
    }
    blocks.push({ kind: "codeblock", lang, text: inside });
    last = match.index + match[0].length;
  }
  const rest = last > 0 ? dropLeadingNewline(content.slice(last)) : content;
  if (rest !== "" || blocks.length === 0) blocks.push({ kind: "inline", segments: parseInline(rest) });
  return blocks;
}

// One alternation in priority order; at each position the first alternative
// that matches wins, and a match is never parsed again (no nesting).
const INLINE = new RegExp(
  [
    "`([^`\\n]+)`",
    "\\*\\*([^*\\n]+)\\*\\*",
    "~~([^~\\n]+)~~",
    "\\*([^*\\s][^*\\n]*)\\*",
    "(?<![\\p{L}\\p{N}])_([^_\\n]+)_(?![\\p{L}\\p{N}])",
    "<@([0-9]+)>",
    "(https?://[^\\s<>]+)",
  ].join("|"),
  "gu",
);

// Trailing punctuation reads as the sentence's, not the link's.
const LINK_TAIL = /[.,:;'!?"]+$/;

/**
 * The link that a run of link characters (from its scheme to white space or an
 * angle bracket) begins with, or null when too little of it is left. A link
 * ends where a closing parenthesis or bracket begins that it did not open, as
 * common linkers do ("[a](https://…)", "https://a](https://b"); balanced pairs,
 * as in Wikipedia addresses, stay inside. The core's cut of long texts follows
 * the same rule (client_core/received.cpp).
 */
export function linkAt(run: string): string | null {
  let parens = 0;
  let brackets = 0;
  let end = run.length;
  for (let i = 0; i < run.length && end === run.length; i++) {
    const c = run[i];
    if (c === "(") parens++;
    else if (c === "[") brackets++;
    else if (c === ")") {
      if (parens === 0) end = i;
      else parens--;
    } else if (c === "]") {
      if (brackets === 0) end = i;
      else brackets--;
    }
  }
  const href = run.slice(0, end).replace(LINK_TAIL, "");
  // At least two characters after the slashes.
  return href.length >= href.indexOf("//") + 4 ? href : null;
}

export function parseInline(text: string): Segment[] {
  const segments: Segment[] = [];
  let last = 0;
  INLINE.lastIndex = 0;
  for (let m = INLINE.exec(text); m !== null; m = INLINE.exec(text)) {
    let href: string | null = null;
    if (m[7] !== undefined) {
      href = linkAt(m[7]);
      // Not a link after all: the text goes on from the next character.
      INLINE.lastIndex = href === null ? m.index + 1 : m.index + href.length;
      if (href === null) continue;
    }
    if (m.index > last) segments.push({ kind: "text", text: text.slice(last, m.index) });
    if (m[1] !== undefined) segments.push({ kind: "code", text: m[1] });
    else if (m[2] !== undefined) segments.push({ kind: "bold", text: m[2] });
    else if (m[3] !== undefined) segments.push({ kind: "strike", text: m[3] });
    else if (m[4] !== undefined) segments.push({ kind: "italic", text: m[4] });
    else if (m[5] !== undefined) segments.push({ kind: "italic", text: m[5] });
    else if (m[6] !== undefined) segments.push({ kind: "mention", userId: m[6] });
    else if (href !== null) segments.push({ kind: "link", href });
    last = INLINE.lastIndex;
  }
  if (last < text.length) segments.push({ kind: "text", text: text.slice(last) });
  return segments;
}

const MENTION = /<@([0-9]+)>/g;

export function mentionedIds(content: string): string[] {
  const seen = new Set<string>();
  for (const m of content.matchAll(MENTION)) seen.add(m[1] as string);
  return [...seen];
}
