// Checks the close test's reports: without a tray host the window was visible and closing it
// ended the program (the script checked its exit); with one, closing hid the window and it
// came back when the host went.
import { readFileSync } from "node:fs";
import assert from "node:assert/strict";

const [noHost, host] = process.argv.slice(2);
const read = (path) => JSON.parse(readFileSync(path, "utf8").trim().split("\n").pop());

const a = read(noHost);
assert.equal(a.error, undefined, `no host: ${a.error}`);
assert.equal(a.stage, "closing", "no host: the page closed the window and got no further");
assert.deepEqual(a.before, { visible: true, trayHost: false }, "no host: before closing");

const b = read(host);
assert.equal(b.error, undefined, `host: ${b.error}`);
assert.equal(b.stage, "done", "host");
assert.deepEqual(b.before, { visible: true, trayHost: true }, "host: before closing");
assert.deepEqual(b.after, { visible: false, trayHost: true }, "host: closing hid the window");
assert.deepEqual(b.back, { visible: true, trayHost: false }, "host: shown again once the host went");
console.log("close test passed");
