import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { compile } from "tailwindcss";
import { describe, expect, it } from "vitest";
import { classUses, definedClasses } from "./classes";

const ROOT = path.resolve(__dirname, "../../..");
const SRC = path.join(ROOT, "src");

// Tailwind drops a class it cannot resolve without a word; a palette entry the
// theme never defines then leaves an element unpainted (a switch without its knob).
async function tailwind(): Promise<(classes: string[]) => string> {
  const css = readFileSync(path.join(SRC, "app.css"), "utf8");
  const compiler = await compile(css, {
    base: SRC,
    loadStylesheet: async (id, base) => {
      const file = id === "tailwindcss" ? path.join(ROOT, "node_modules/tailwindcss/index.css") : path.resolve(base, id);
      return { path: file, base: path.dirname(file), content: readFileSync(file, "utf8") };
    },
  });
  return (classes) => compiler.build(classes);
}

// How Tailwind writes a class name in a selector.
const selector = (name: string) => "." + name.replace(/[^\w-]/g, (c) => "\\" + c);

function hasRule(css: string, name: string): boolean {
  const at = selector(name);
  for (let i = css.indexOf(at); i >= 0; i = css.indexOf(at, i + 1)) {
    if (!/[\w\\-]/.test(css[i + at.length] ?? "")) return true;
  }
  return false;
}

describe("class names in the markup", () => {
  it.each<[string, string, string[]]>([
    ["plain words", `<span class="size-4 bg-white shadow"></span>`, ["size-4", "bg-white", "shadow"]],
    [
      "literals inside expressions, not the compared value",
      `<p class="truncate {state === 'offline' ? 'text-danger' : "text-warn"}"></p>`,
      ["text-danger", "text-warn", "truncate"],
    ],
    ["an expression attribute and a directive", `<b class={on ? "font-bold" : ""} class:hidden={x}></b>`, ["hidden", "font-bold"]],
    ["a template literal outside its holes", "<i class={`p-2 ${pad} m-1`}></i>", ["p-2", "m-1"]],
    [
      "a constant the expression names",
      `<script>const WIDTHS = { sm: "max-w-sm", lg: "max-w-xl" };\nconst item = "px-2";</script><div class="{WIDTHS[size]} {item}"></div>`,
      ["max-w-sm", "max-w-xl", "px-2"],
    ],
  ])("finds %s", (_, source, expected) => {
    expect(classUses(source).map((u) => u.name)).toEqual(expected);
  });

  it("each produce a rule, or name a class a stylesheet defines", async () => {
    const build = await tailwind();
    const own = definedClasses(readFileSync(path.join(SRC, "app.css"), "utf8"));
    // Markers that Tailwind's group and peer variants select on; they carry no rule themselves.
    for (const marker of ["group", "peer"]) own.add(marker);
    const files = readdirSync(SRC, { recursive: true })
      .map(String)
      .filter((f) => f.endsWith(".svelte"));
    const uses = files.flatMap((file) => {
      const source = readFileSync(path.join(SRC, file), "utf8");
      const local = definedClasses([...source.matchAll(/<style[^>]*>([\s\S]*?)<\/style>/g)].map((m) => m[1]).join("\n"));
      return classUses(source)
        .filter((u) => !own.has(u.name) && !local.has(u.name))
        .map((u) => ({ ...u, file }));
    });
    expect(uses.length).toBeGreaterThan(0);
    const css = build([...new Set(uses.map((u) => u.name))]);
    const missing = uses.filter((u) => !hasRule(css, u.name)).map((u) => `${u.file}:${u.line} ${u.name}`);
    expect(missing).toEqual([]);
  });
});
