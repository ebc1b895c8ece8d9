// Checks the sign-in test's reports: a demo user signed in on the sign-in screen against the
// build's address sees the main shell with the server's guilds and channels; with a keychain a
// restart restores the session, without one the sign-in still succeeds and the storage failure
// is only an error event.
import { existsSync, readFileSync } from "node:fs";
import assert from "node:assert/strict";

const [builtUrl, out] = process.argv.slice(2);
const read = (name) => {
  const path = `${out}/${name}.report`;
  assert.ok(existsSync(path), `${name}: no report (see ${out}/${name}.out)`);
  return JSON.parse(readFileSync(path, "utf8").trim().split("\n").pop());
};
const sorted = (list) => [...list].sort();

// What the demo world shows ada, the owner of Kestrel Lab and a member of Night Owls.
const guilds = ["Kestrel Lab", "Night Owls"];
const channels = {
  "Kestrel Lab": { text: ["duyurular", "genel", "moderasyon", "sohbet"], voice: ["Ses"] },
  "Night Owls": { text: ["salon"], voice: ["Sesli salon"] },
};
const STORAGE = 10006;
const storageErrors = (r) => r.errors.filter((e) => e.data && e.data.code === STORAGE);

const mainShell = (name, r) => {
  assert.equal(r.error, undefined, `${name}: ${r.error}`);
  assert.equal(r.stage, "done", name);
  assert.deepEqual(sorted(r.guilds), guilds, `${name}: the server rail shows the user's guilds`);
  assert.ok(r.activeGuild in channels, `${name}: a guild is selected: ${r.activeGuild}`);
  const shown = channels[r.activeGuild];
  assert.deepEqual(sorted(r.channels), shown.text, `${name}: the text channels of ${r.activeGuild}`);
  assert.deepEqual(sorted(r.voiceChannels), shown.voice, `${name}: the voice channels of ${r.activeGuild}`);
  assert.equal(r.signInGone, true, `${name}: the sign-in screen is gone`);
  assert.equal(r.connectionBanner, null, `${name}: the connection banner is gone once connected`);
  assert.ok(existsSync(`${out}/${name}.png`), `${name}: screenshot saved`);
};

const signedIn = (name, r) => {
  assert.equal(r.shown, "signIn", `${name}: a fresh profile starts on the sign-in screen`);
  assert.equal(r.signInTitle, "Tekrar hoş geldin", `${name}: the login form`);
  // The page sends the build's address, trailing slashes removed; the test points it at its server.
  assert.deepEqual(r.sent, [{ command: "login", serverUrl: builtUrl.replace(/\/+$/, ""), username: "ada" }], name);
};

const first = read("keyring.1");
signedIn("keyring.1", first);
mainShell("keyring.1", first);
assert.deepEqual(storageErrors(first), [], "keyring.1: the keychain takes the session");

const restored = read("keyring.2");
assert.equal(restored.shown, "shell", "keyring.2: the stored session comes back without the sign-in screen");
assert.deepEqual(restored.sent, [], "keyring.2: nothing signs in again");
mainShell("keyring.2", restored);

const bare = read("no-keyring.1");
signedIn("no-keyring.1", bare);
mainShell("no-keyring.1", bare);
assert.equal(storageErrors(bare).length, 1, `no-keyring.1: one storage error event: ${JSON.stringify(bare.errors)}`);

console.log("sign-in test passed; screenshots in", out);
// Toasts of features that are not in yet are shown, not judged.
for (const [name, r] of [["keyring.1", first], ["keyring.2", restored], ["no-keyring.1", bare]])
  if (r.alerts.length > 0) console.log(`${name} showed: ${r.alerts.join(" | ")}`);
