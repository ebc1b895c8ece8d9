// Collects the class names written in a component: the words of every class
// attribute (string literals inside its expressions included, and those of a
// script constant the expression names) and every class: directive.

export interface ClassUse {
  name: string;
  line: number;
}

const LITERAL = /'([^'\\\n]*)'|"([^"\\\n]*)"|`([^`\\]*)`/g;

function words(text: string, line: number, into: ClassUse[]): void {
  for (const name of text.split(/\s+/)) if (name !== "") into.push({ name, line });
}

// A literal compared with something is a value, not a class: {state === 'offline' ? … : …}.
function compared(expression: string, start: number, end: number): boolean {
  return /[!=]==?\s*$/.test(expression.slice(0, start)) || /^\s*[!=]==?/.test(expression.slice(end));
}

/** Index just past the bracket that closes the one at `open`, skipping strings. */
function closing(source: string, open: number): number {
  let depth = 0;
  for (let i = open; i < source.length; i++) {
    const c = source[i];
    if (c === "'" || c === '"' || c === "`") {
      const end = source.indexOf(c, i + 1);
      if (end < 0) return source.length;
      i = end;
    } else if (c === "{" || c === "(" || c === "[") depth++;
    else if ((c === "}" || c === ")" || c === "]") && --depth === 0) return i + 1;
  }
  return source.length;
}

/** The initialiser of `const name = …` (up to its end of line outside brackets). */
function constant(source: string, name: string): { text: string; line: number } | null {
  const m = new RegExp(`\\bconst\\s+${name.replace(/\$/g, "\\$")}\\b[^=]*=`).exec(source);
  if (!m) return null;
  let i = m.index + m[0].length;
  const start = i;
  while (i < source.length && source[i] !== "\n" && source[i] !== ";") {
    i = "{([".includes(source[i]!) ? closing(source, i) : i + 1;
  }
  return { text: source.slice(start, i), line: source.slice(0, start).split("\n").length };
}

function expressionWords(source: string, expression: string, line: number, into: ClassUse[], seen: Set<string>): void {
  for (const m of expression.matchAll(LITERAL)) {
    if (compared(expression, m.index, m.index + m[0].length)) continue;
    // Template literals count only outside their ${…} holes.
    words((m[1] ?? m[2] ?? m[3] ?? "").replace(/\$\{[^}]*\}/g, " "), line, into);
  }
  // {item} or {WIDTHS[size]}: the classes are a script constant's.
  const named = /^\{\s*([A-Za-z_$][\w$]*)\s*(?:\[[^\]]*\])?\s*\}$/.exec(expression)?.[1];
  if (named !== undefined && !seen.has(named)) {
    seen.add(named);
    const found = constant(source, named);
    if (found) expressionWords(source, "{" + found.text + "}", found.line, into, seen);
  }
}

export function classUses(source: string): ClassUse[] {
  const uses: ClassUse[] = [];
  const lineAt = (index: number) => source.slice(0, index).split("\n").length;
  for (const m of source.matchAll(/(?<![\w-])class:([\w\-/.[\]:]+)/g)) uses.push({ name: m[1]!, line: lineAt(m.index) });
  for (const m of source.matchAll(/(?<![\w:-])class=(["{])/g)) {
    const start = m.index + m[0].length - 1;
    const line = lineAt(start);
    if (m[1] === "{") {
      expressionWords(source, source.slice(start, closing(source, start)), line, uses, new Set());
      continue;
    }
    // A quoted attribute: plain words, with {…} expressions in between.
    let i = start + 1;
    let plain = "";
    while (i < source.length && source[i] !== '"') {
      if (source[i] === "{") {
        const end = closing(source, i);
        expressionWords(source, source.slice(i, end), line, uses, new Set());
        plain += " ";
        i = end;
      } else plain += source[i++];
    }
    words(plain, line, uses);
  }
  return uses;
}

/** The class names a stylesheet defines itself (`.name` in a selector). */
export function definedClasses(css: string): Set<string> {
  const names = new Set<string>();
  const selectors = css.replace(/\/\*[\s\S]*?\*\//g, "").replace(/\{[^{}]*\}/g, "{}");
  for (const m of selectors.matchAll(/\.(-?[_a-zA-Z][\w-]*)/g)) names.add(m[1]!);
  return names;
}
