// Checks the two reports of the GUI test: the page shown in the desktop shell, a command's
// round trip, refusals, the other origin refused, and local storage kept across a restart.
import { existsSync, readFileSync } from "node:fs";
import assert from "node:assert/strict";

const [first, second, out] = process.argv.slice(2);
const read = (path) => JSON.parse(readFileSync(path, "utf8").trim().split("\n").pop());
const runs = [read(first), read(second)];

for (const [i, r] of runs.entries()) {
  const run = `run ${i + 1}`;
  assert.equal(r.error, undefined, `${run}: ${r.error}`);
  assert.equal(r.stage, "done", run);
  assert.equal(r.reactivations, 1, `${run}: a second launch brings the running window forward`);
  assert.equal(r.flag, true, `${run}: the page knows it runs in the shell`);
  assert.equal(r.title, "Kestro", run);
  assert.equal(r.mounted, true, `${run}: the interface mounted`);
  assert.deepEqual(r.size, [1280, 800], `${run}: window size`);
  assert.doesNotMatch(r.userAgent, /Mac/, `${run}: user agent`);
  assert.equal(r.inlineScriptRan, false, `${run}: an inline script is refused by the policy`);
  assert.match(String(r.violation), /^script-src/, `${run}: the violation names script-src`);
  assert.deepEqual(r.roundTrip, { status: 200, type: "application/json", body: '{"screen":true,"input":true}' });
  assert.equal(r.badArgs.body, "command set_close_to_tray missing required key enabled");
  assert.equal(r.unknown.body, "Command get_snapshot  not found");
  assert.equal(r.builtinDenied.body, "plugin:notification|notify not allowed on window main");
  assert.equal(r.version.body, '"0.1.21"');
  assert.equal(JSON.parse(r.link.body).errors[0].message, "only web links open");
  assert.deepEqual(r.events, [{ n: 1 }, { n: 2, text: "</script><b>x</b>" }, { n: 3 }], `${run}: events in order`);
  assert.notEqual(r.frame.frame, "silent", `${run}: the other-origin frame reported`);
  assert.ok(r.frame.frame === "refused" || r.frame.answer.status === 403, `${run}: other origin refused: ${JSON.stringify(r.frame)}`);
  assert.equal(r.markup.subscriptionsOpened, 0, `${run}: markup opened no subscription`);
  assert.equal(r.markup.get, 403, `${run}: a GET is refused`);
  assert.equal(r.markup.plainPost, 403, `${run}: a plain-text POST is refused`);
  assert.equal(r.markup.noBridgeHeader, 403, `${run}: a POST without the bridge header is refused`);
  // Each refusal is logged: the frame, the image and the GET of the event path, the frame on a
  // command, and the plain-text POST.
  // A line repeated back to back is written once, and the next line counts the repeats.
  const lines = readFileSync(`${out}/kestro.${i + 1}.log`, "utf8").split("\n");
  const count = (line) =>
    lines.reduce((n, l, k) => {
      if (!l.includes(line)) return n;
      const repeats = /Skipped (\d+) duplicate messages/.exec(lines[k + 1] ?? "");
      return n + 1 + (repeats ? Number(repeats[1]) : 0);
    }, 0);
  assert.ok(count("ipc: refused GET /ipc-events/subscribe ") >= 3, `${run}: frame, image and GET refused in the log`);
  assert.ok(count("ipc: refused GET /ipc/get_snapshot ") >= 1, `${run}: a frame on a command refused in the log`);
  assert.ok(count("ipc: refused POST /ipc-events/subscribe ") >= 1, `${run}: a plain-text POST refused in the log`);
  assert.equal(count("ipc: refused POST /ipc-events/poll "), 0, `${run}: the page's own polls are answered`);
  assert.ok(existsSync(`${out}/main-window.${i + 1}.png`), `${run}: screenshot saved`);
}
assert.equal(runs[0].storedBefore, null, "a fresh profile has nothing stored");
assert.equal(runs[1].storedBefore, runs[0].storedNow, "local storage survives the restart");
console.log("GUI test passed; screenshots in", out);
