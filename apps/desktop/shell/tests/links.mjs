// Checks the link table against Node's URL, the reference for the link rules of `open_link`:
// white space trimmed, parsed as an absolute URL, only http and https opened, a user name and
// password not passed on.
// `node links.mjs` checks data/links.json; `node links.mjs --write` makes it from the inputs.
import { readFileSync, writeFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

const data = (name) => fileURLToPath(new URL(`data/${name}`, import.meta.url));

function expected(input) {
  let url;
  try {
    url = new URL(input.trim());
  } catch {
    return { error: "not a link" };
  }
  if (url.protocol !== "https:" && url.protocol !== "http:") return { error: "only web links open" };
  url.username = "";
  url.password = "";
  return { href: url.href };
}

const inputs = JSON.parse(readFileSync(data("link-inputs.json"), "utf8"));
const table = inputs.map((input) => ({ input, ...expected(input) }));
if (process.argv.includes("--write")) {
  writeFileSync(data("links.json"), JSON.stringify(table, null, 2) + "\n");
} else {
  const stored = JSON.parse(readFileSync(data("links.json"), "utf8"));
  const wrong = stored.filter((row, i) => JSON.stringify(row) !== JSON.stringify(table[i]));
  if (wrong.length > 0 || stored.length !== table.length) {
    console.error("links.json disagrees with Node's URL:", JSON.stringify(wrong, null, 2));
    process.exit(1);
  }
  console.log(`links.json agrees with Node's URL (${stored.length} rows)`);
}
