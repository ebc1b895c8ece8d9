// Prints the script hashes that the shell's security policy admits:
// 'sha256-…' of the boot script, then of the module the index page loads.
import { createHash } from "node:crypto";
import { readFile } from "node:fs/promises";
import { fileURLToPath } from "node:url";

const dist = fileURLToPath(new URL("../dist/", import.meta.url));

/** @param {string} path */
async function sourceHash(path) {
  const bytes = await readFile(dist + path.replace(/^\//, ""));
  return `'sha256-${createHash("sha256").update(bytes).digest("base64")}'`;
}

const index = await readFile(dist + "index.html", "utf8");
const module = /<script type="module" crossorigin src="([^"]+)"><\/script>/.exec(index)?.[1];
if (!module) throw new Error("index.html names no module script");
const record = {
  "/boot.js": await sourceHash("/boot.js"),
  [module]: await sourceHash(module),
};
// Printed only: the output folder holds exactly the files the shell embeds.
for (const [path, hash] of Object.entries(record)) console.log(`${path} ${hash}`);
