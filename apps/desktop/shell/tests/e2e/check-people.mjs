// Checks the people test: the request went out from the add form, the friend's acceptance over
// REST made them friends on the page, the friend's card offered the direct message, and the
// message sent in it is what the friend reads over REST in the same channel.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { lastReport, signIn } from "./rest.mjs";

const [serverUrl, settingsPath, acceptedPath, prefix] = process.argv.slice(2);
const s = JSON.parse(readFileSync(settingsPath, "utf8"));
const r = lastReport(prefix);
assert.equal(r.error, undefined, `${r.stage}: ${r.error}`);
assert.equal(r.stage, "done");

assert.equal(r.addResult, `${s.friend} adlı kişiye istek gönderildi`);
const accepted = JSON.parse(readFileSync(acceptedPath, "utf8"));
assert.equal(accepted.kind, "friend", "the friend's acceptance made a friendship");
assert.equal(accepted.user.id, r.me);
// Linus has been Ada's friend since the demo began.
assert.equal(r.friendsHeading, "Tümü — 2", `the friends: ${r.friends}`);
assert.ok(r.friends.some((f) => f.includes(s.friendName)), `the friends list: ${r.friends}`);
assert.equal(r.cardNote, "Arkadaşsınız", "the card knows the friendship");
assert.equal(r.mainView, "dm");
// The friend's name stands in its own bidirectional isolate.
assert.equal(r.placeholder, `\u2068${s.friendName}\u2069 ile mesajlaş`);
assert.match(r.sentId, /^\d+$/);

const friend = await signIn(serverUrl, s.friend);
assert.equal(r.friendId, friend.user.id, "the friend's row is the friend's");
// Opening the one-to-one channel again gives the same channel.
const dm = await friend.call("POST", "/v1/users/@me/dms", { recipientIds: [r.me] });
assert.equal(dm.id, r.dmId, "the friend finds the channel the page opened");
const messages = await friend.call("GET", `/v1/channels/${dm.id}/messages?limit=10`);
assert.deepEqual(
  messages.map((m) => [m.id, m.authorId, m.content]),
  [[r.sentId, r.me, s.text]],
  "the friend reads the message",
);

console.log("people test passed; screenshot in", `${prefix}.png`);
if (r.alerts.length > 0) console.log(`the page showed: ${r.alerts.join(" | ")}`);
