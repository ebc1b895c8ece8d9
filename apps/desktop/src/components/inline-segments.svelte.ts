// The inline segments of a message as plain elements and text nodes, made in
// one pass. A template block per segment costs several reactive blocks and
// anchors each, and a message at the length bound holds up to 2,000 segments:
// a channel of such messages held the page for a second and more. Only a
// mention chip stays live (its name and whether it is the user's own), each
// on its own, so that one member's rename touches only that member's chips.
import type { Attachment } from "svelte/attachments";
import { closedText } from "../lib/bidi";
import type { Segment } from "../lib/markup";

export interface MentionLookup {
  nameOf(userId: string): string;
  meId(): string | null;
}

const CLASSES = {
  bold: "font-semibold",
  strike: "text-text2",
  code: "rounded-sm bg-bg3 px-1 py-px text-[0.85em]",
  mention: "rounded-sm px-1 font-medium text-accent-text",
  ownMention: "bg-accent/30",
  otherMention: "bg-mention-chip",
  link: "text-accent-text hover:underline",
} as const;

function element(tag: string, className: string | null, text: string): HTMLElement {
  const el = document.createElement(tag);
  if (className !== null) el.className = className;
  el.textContent = text;
  return el;
}

function segmentNode(segment: Segment, lookup: MentionLookup): Node {
  switch (segment.kind) {
    case "text":
      return document.createTextNode(segment.text);
    case "bold":
      return element("strong", CLASSES.bold, segment.text);
    case "italic":
      return element("em", null, segment.text);
    case "strike":
      return element("s", CLASSES.strike, segment.text);
    case "code":
      return element("code", CLASSES.code, segment.text);
    case "link": {
      const link = element("a", CLASSES.link, segment.href);
      link.setAttribute("href", segment.href);
      link.setAttribute("target", "_blank");
      link.setAttribute("rel", "noreferrer noopener");
      return link;
    }
    case "mention": {
      // In its own isolate (see lib/bidi.ts): the name cannot reorder the message around it.
      const chip = document.createElement("bdi");
      chip.dataset.mention = segment.userId;
      const text = document.createTextNode("");
      chip.append(text);
      $effect.pre(() => {
        const own = segment.userId === lookup.meId();
        chip.className = CLASSES.mention + " " + (own ? CLASSES.ownMention : CLASSES.otherMention);
        text.data = "@" + closedText(lookup.nameOf(segment.userId));
      });
      return chip;
    }
  }
}

/** Fills the element with the segments, as text and elements only (nothing is parsed as HTML). */
export function inlineSegments(segments: readonly Segment[], lookup: MentionLookup): Attachment<HTMLElement> {
  return (node) => {
    const nodes = new DocumentFragment();
    for (const segment of segments) nodes.append(segmentNode(segment, lookup));
    node.replaceChildren(nodes);
  };
}
