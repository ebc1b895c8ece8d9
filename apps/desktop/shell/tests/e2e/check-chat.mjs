// Checks the chat test: the page showed #genel's history, acknowledged the sent message and
// the one with the file, downloaded the file into the download folder unchanged and had it
// opened there; Grace, reading the channel over REST, finds both messages and the file.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { lastReport, signIn } from "./rest.mjs";

const [serverUrl, settingsPath, downloads, prefix] = process.argv.slice(2);
const s = JSON.parse(readFileSync(settingsPath, "utf8"));
const r = lastReport(prefix);
assert.equal(r.error, undefined, `${r.stage}: ${r.error}`);
assert.equal(r.stage, "done");

assert.equal(r.listLabel, "#genel mesajları");
assert.ok(r.history.length > 10, `a page of history: ${r.history.length} rows`);
assert.ok(r.history.includes(s.lastOfHistory), "the newest message of the history is shown");
assert.ok(r.history.some((text) => /^Genel sohbet #\d+$/.test(text)), "older messages above it");
assert.match(r.sentId, /^\d+$/, "the sent row carries the server's id");
assert.match(r.tile, new RegExp(`^${s.file.name} `), `the tile: ${r.tile}`);
assert.match(r.fileRow, new RegExp(`^${s.file.name} `), `the file under the message: ${r.fileRow}`);
assert.equal(r.tilesLeft, 0, "sending clears the tiles");
assert.match(r.downloaded, /İndirildi/, `downloaded: ${r.downloaded}`);

const saved = `${downloads}/${s.file.name}`;
assert.equal(readFileSync(saved, "utf8"), s.file.text, "the saved file is the uploaded one");
assert.deepEqual(r.opened, [`open ${saved}`], "opened from the download folder, through the opener");

const grace = await signIn(serverUrl, "grace");
const messages = await grace.call("GET", `/v1/channels/${r.channelId}/messages?limit=10`);
const text = messages.find((m) => m.content === s.text);
assert.ok(text, `Grace reads the sent message: ${JSON.stringify(messages.map((m) => m.content))}`);
assert.equal(text.id, r.sentId, "under the id the page showed");
const withFile = messages.find((m) => m.content === s.caption);
assert.ok(withFile, "Grace reads the message with the file");
assert.deepEqual(withFile.attachments.map((a) => a.filename), [s.file.name]);
const file = await fetch(withFile.attachments[0].url);
assert.equal(await file.text(), s.file.text, "and can fetch the file");

console.log("chat test passed; screenshot in", `${prefix}.png`);
if (r.alerts.length > 0) console.log(`the page showed: ${r.alerts.join(" | ")}`);
