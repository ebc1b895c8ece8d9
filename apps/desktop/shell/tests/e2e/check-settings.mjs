// Checks the user settings test: both launches' reports, and the profile read back over REST.
// Usage: check-settings.mjs <server address> <the build's server address> <output folder>
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { readPng } from "./png.mjs";
import { pictureSize, reportLines, signIn } from "./rest.mjs";

const [serverUrl, builtUrl, out] = process.argv.slice(2);
const read = (name) => {
  const path = `${out}/${name}.report`;
  assert.ok(existsSync(path), `${name}: no report (see ${out}/${name}.out)`);
  const lines = reportLines(readFileSync(path, "utf8"));
  const report = lines[lines.length - 1];
  assert.equal(report.error, undefined, `${name}: ${report.error}\nalerts: ${JSON.stringify(report.alerts)}`);
  assert.equal(report.stage, "done", name);
  return report;
};
const first = read("settings.1");
const second = read("settings.2");

// First launch: signed in on the sign-in screen; the screen opens on the audio page.
assert.equal(first.shown, "signIn");
assert.equal(first.firstPage, "audio");
assert.deepEqual(first.tabs, ["account", "audio", "appearance", "general"], "no administration tab for linus");
// The audio page on the private sound server: settings loaded, the device lists, the
// microphone test, and no failure shown.
assert.notEqual(first.audio.loadState, "error", `the audio page loads: ${first.audio.failed}`);
assert.equal(first.audio.failed, null);
assert.equal(first.audio.micTest, true, "the microphone test");
assert.ok(first.audio.devices >= 2, `the input and output lists: ${first.audio.devices}`);
assert.deepEqual(first.audio.toasts, [], "no failure toast");

// The profile: trimmed name, the avatar's server address, the cropper closed only itself.
assert.equal(first.profile.shownName, "Linus Torvalds");
assert.equal(first.saveDisabledAfter, true, "the saved fields match the stored ones");
assert.match(first.profile.avatar, /^\w+$/);
assert.equal(first.settingsStillOpen, true);

// Appearance: applied at once through the document's attributes and tokens.
assert.deepEqual(
  { theme: first.appearance.theme, accent: first.appearance.accent, density: first.appearance.density, fontSize: first.appearance.fontSize },
  { theme: "lacivert", accent: "mor", density: "compact", fontSize: "18px" },
);
assert.equal(first.appearance.bg0, "#06101f", "the lacivert background token");
assert.equal(first.appearance.accentToken, "#6d4ed8", "the mor accent token");
assert.deepEqual(first.appearance.checked.sort(), ["lacivert", "mor"]);

// General: close to tray switched off; the running version; the check ends, never stays busy.
assert.equal(first.closeToTrayBefore, "true");
assert.equal(first.closeToTrayAfter, "false");
assert.match(first.updateVersion, /^Sürüm \d+\.\d+\.\d+/);
assert.ok(
  ["Kestro güncel.", "Güncelleme sunucusuna ulaşılamadı, sonra tekrar denenecek."].some((t) => first.updateLine.startsWith(t)) ||
    first.updateLine.startsWith("Yeni sürüm"),
  `a settled update line: ${first.updateLine}`,
);

// The general page's switches as drawn: a white knob on a track of another colour, on and off
// (an unresolved palette entry once left the knob unpainted).
const shot = readPng(`${out}/settings.1.png`);
assert.ok(first.switches.some((s) => s.on) && first.switches.some((s) => !s.on), `switches on and off: ${JSON.stringify(first.switches)}`);
for (const s of first.switches) {
  const knob = shot.at(s.knob.x, s.knob.y);
  const track = shot.at(s.track.x, s.track.y);
  assert.ok(knob.every((c) => c >= 235), `${s.label}: the knob is white (${knob})`);
  assert.ok(track.some((c) => c < 200), `${s.label}: the track shows beside the knob (${track})`);
}

// Second launch: the stored session, the appearance before the page's module, and the rest.
assert.equal(second.shown, "shell", "the stored session comes back without the sign-in screen");
assert.deepEqual(second.sent, [], "nothing signs in again");
assert.deepEqual(second.atStart, { theme: "lacivert", accent: "mor", density: "compact", fontSize: "18px" }, "the boot script's appearance");
assert.equal(second.afterRestart.theme, "lacivert");
assert.equal(second.afterRestart.bg0, "#06101f");
assert.equal(second.afterRestart.closeToTray, "false");
assert.equal(second.afterRestart.profile.shownName, "Linus Torvalds");
assert.equal(second.afterRestart.profile.avatar, first.profile.avatar);

// The server has the profile: name, bio and the cropped avatar.
const linus = await signIn(serverUrl, "linus");
const me = (await linus.request("GET", "/v1/users/@me")).body;
assert.equal(me.displayName, "Linus Torvalds");
assert.equal(me.bio, "Çekirdekten selamlar");
assert.equal(me.avatar, first.profile.avatar);
assert.ok(first.profile.avatarSrc.endsWith(`/image/avatars/${me.id}/${me.avatar}`), `avatar shown: ${first.profile.avatarSrc}`);
// Through the shell's image route, from the signed-in server whatever its address.
assert.equal(first.profile.avatarDrawn, true, "the new avatar is drawn");
assert.equal(second.afterRestart.profile.avatarDrawn, true, "the avatar is drawn after the restart");
const picture = await linus.bytes(`/v1/media/avatars/${me.id}/${me.avatar}`);
assert.equal(picture.status, 200);
const size = pictureSize(picture.data);
assert.ok(size, `the avatar is a PNG or WebP (${picture.type})`);
// A 300 by 200 picture at zoom 1 in a round frame: the 200 by 200 square in its middle.
assert.deepEqual([size.width, size.height], [200, 200], "the cropped avatar's size");

console.log(`user settings test passed (avatar ${size.format}, update line "${first.updateLine}"); screenshots in ${out}`);
