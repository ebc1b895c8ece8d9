// Checks every row of data/url_cases.json against Node's WHATWG URL parser, so that the table
// the C++ tests use states what the URL Standard says. Run: node url_check.mjs
import { readFileSync } from "node:fs";

const cases = JSON.parse(readFileSync(new URL("./data/url_cases.json", import.meta.url), "utf8"));

// The characters of Unicode's White_Space property, which the normalisation trims.
const space = "[\\t\\n\\v\\f\\r \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]";
const trim = (text) => text.replace(new RegExp(`^${space}+|${space}+$`, "gu"), "");

// The normalisation's steps around the parser, with Node's parser in the middle.
function normalize(typed) {
  const text = trim(typed);
  if (text === "") return { error: "empty" };
  const absolute = text.includes("://") ? text : `https://${text}`;
  let url;
  try {
    url = new URL(absolute);
  } catch {
    return { parseError: true };
  }
  const scheme = url.protocol.slice(0, -1);
  if (scheme !== "http" && scheme !== "https") return { error: `unsupported scheme ${scheme}` };
  if (url.hostname === "") return { error: "no host" };
  if (url.username !== "" || url.password !== "") return { error: "credentials in the URL" };
  url.search = "";
  url.hash = "";
  return { output: url.href.replace(/\/+$/, "") };
}

const ownTexts = new Set(["empty", "no host", "credentials in the URL"]);
let failures = 0;
for (const row of cases) {
  const got = normalize(row.input);
  let ok;
  if (row.output !== undefined) {
    ok = got.output === row.output;
  } else if (ownTexts.has(row.error) || row.error.startsWith("unsupported scheme ")) {
    ok = got.error === row.error;
  } else {
    // The parser's own description: Node must refuse the address too.
    ok = got.parseError === true;
  }
  if (!ok) {
    failures++;
    console.error(`disagrees: ${JSON.stringify(row)} -> ${JSON.stringify(got)}`);
  }
}
console.log(`${cases.length - failures} of ${cases.length} rows agree with Node's URL`);
process.exit(failures === 0 ? 0 : 1);
