// Names the server gives (users, members, guilds, channels, roles) shown among other text. A
// name may hold directional controls: an override it leaves open (U+202E) reversed the rest of
// every message after its mention. Markup draws a name in its own isolate (`Name.svelte`, a
// <bdi>); plain text (notifications, tooltips, labels, toasts) wraps it in FSI … PDI. Either way
// the name's own controls are first closed within it, so that a stray PDI cannot end the
// isolate early and let the rest of the name out.

const LRE = 0x202a;
const RLE = 0x202b;
const PDF = 0x202c;
const LRO = 0x202d;
const RLO = 0x202e;
const LRI = 0x2066;
const RLI = 0x2067;
const FSI = 0x2068;
const PDI = 0x2069;

const CONTROLS = /[\u202a-\u202e\u2066-\u2069]/;

/** The text with its directional controls closed within it: a PDF or PDI that closes nothing
 *  the text opened is dropped, and what it leaves open is closed at its end. */
export function closedText(text: string): string {
  if (!CONTROLS.test(text)) return text;
  // Open embeddings and isolates, innermost last: true for an isolate.
  const open: boolean[] = [];
  let out = "";
  for (const char of text) {
    const code = char.codePointAt(0)!;
    if (code === LRE || code === RLE || code === LRO || code === RLO) open.push(false);
    else if (code === LRI || code === RLI || code === FSI) open.push(true);
    else if (code === PDF) {
      // A PDF closes an embedding opened since the innermost isolate, never the isolate.
      if (open.length === 0 || open[open.length - 1]) continue;
      open.pop();
    } else if (code === PDI) {
      // A PDI closes its isolate and every embedding opened inside it.
      const at = open.lastIndexOf(true);
      if (at < 0) continue;
      open.length = at;
    }
    out += char;
  }
  for (let i = open.length - 1; i >= 0; i--) out += open[i] ? "\u2069" : "\u202c";
  return out;
}

/** A name for plain text: in its own isolate, its direction taken from its first strong letter. */
export function isolated(name: string): string {
  return "\u2068" + closedText(name) + "\u2069";
}
