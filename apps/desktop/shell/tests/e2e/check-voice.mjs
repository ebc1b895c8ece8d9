// Checks the voice test: the page's report (the core's voice events, the echo heard as linus,
// the page's voice screens) against what the companion recorded meanwhile: the tone's level in
// Kestro's playout per 100 ms, the media server's view of ada's microphone track, and the
// screen while ada watched linus's test pattern.
// Usage: check-voice.mjs <output folder>
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { lastReport } from "./rest.mjs";
import { barHues, hueShares, readPpm, shareNear } from "./screen.mjs";

const [out] = process.argv.slice(2);
const r = lastReport(`${out}/voice`);
assert.equal(r.error, undefined, `${r.stage}: ${r.error}`);
assert.equal(r.stage, "done");
// Without a keychain on the bare session bus the session is not kept (10006); nothing else.
assert.deepEqual(r.errors.filter((e) => e.data.code !== 10006), [], "no error events but the keychain's");
const { blocks, states, watch } = JSON.parse(readFileSync(`${out}/companion.json`, "utf8"));
const { bridge, screens } = r;

// The tone goes into the microphone at amplitude 0.3 and comes back at about that; a starved
// machine's playout conceals lost packets and gives less, but still well above this. Silence
// and the interface sounds stay far below it at the tone's frequency.
const HEARD = 0.01;
const SILENT = 0.003;
// Playout blocks are stamped when their last bytes arrived: a margin covers the block, the
// recorder's latency and the path's delay.
const MARGIN_MS = 400;
const within = (from, to) => blocks.filter((b) => b.at - 100 >= from + MARGIN_MS && b.at <= to - MARGIN_MS);
const describe = (list) => list.map((b) => b.tone.toFixed(4)).join(" ");
// A starved machine's playout thread misses its turn now and then and the sink plays silence;
// the echo must fill most of the window all the same.
const heard = (list) => list.filter((b) => b.tone > HEARD).length >= 0.5 * list.length;

// The core's events: each phase goes connecting → connected → idle, nothing else.
const phases = (states) => states.filter((s, i) => i === 0 || s !== states[i - 1]);
assert.deepEqual(phases(bridge.states), ["connecting", "connected", "idle"], `bridge states: ${bridge.states}`);
assert.deepEqual(phases(screens.states), ["connecting", "connected", "idle"], `screen states: ${screens.states}`);
assert.ok(bridge.connecting <= bridge.connected && bridge.connected <= bridge.echoHeard, "connecting, connected, then the echo");
for (const reply of [bridge.joinReply, bridge.muteReply, bridge.leaveReply]) assert.equal(reply, null, "the commands answer null");
assert.equal(bridge.mutedEvent.state, "connected", "muting keeps the connection");

// The playout: nothing at the tone's frequency before the first join, the echo while
// connected and unmuted, silence while muted.
const before = blocks.filter((b) => b.at <= bridge.joinAt);
assert.ok(before.length >= 5, `the recording started before the join: ${before.length} blocks`);
assert.ok(before.every((b) => b.tone < SILENT), `no tone before the join: ${describe(before)}`);
const echo = within(bridge.echoWindow.from, bridge.echoWindow.to);
assert.ok(echo.length >= 10, `blocks while the echo plays: ${echo.length}`);
assert.ok(heard(echo), `the echo in the playout: ${describe(echo)}`);
const muted = within(bridge.silentWindow.from, bridge.silentWindow.to);
assert.ok(muted.length >= 10, `blocks while muted: ${muted.length}`);
assert.ok(muted.every((b) => b.tone < SILENT), `silence while muted: ${describe(muted)}`);
const again = within(screens.marksWindow.from, screens.marksWindow.to);
assert.ok(again.length >= 5 && heard(again), `the echo after joining from the row: ${describe(again)}`);

// The media server: ada's microphone track forwards packets while unmuted, is marked muted and
// forwards nothing while muted.
const ada = (state) => state.tracks?.find((t) => !t.echo && t.kind === "audio");
const track = (from, to) => states.filter((s) => s.at >= from && s.at <= to).map(ada).filter(Boolean);
const grows = (list) => list.length >= 2 && list[list.length - 1].packets > list[0].packets;
const unmutedTrack = track(bridge.echoWindow.from, bridge.echoWindow.to);
assert.ok(grows(unmutedTrack), `packets while unmuted: ${JSON.stringify(unmutedTrack)}`);
assert.ok(unmutedTrack.every((t) => !t.muted), "not muted before the mute");
const mutedTrack = track(bridge.silentWindow.from, bridge.silentWindow.to);
assert.ok(mutedTrack.length >= 5, `polls while muted: ${mutedTrack.length}`);
assert.ok(mutedTrack.every((t) => t.muted), `marked muted: ${JSON.stringify(mutedTrack)}`);
assert.equal(mutedTrack[mutedTrack.length - 1].packets, mutedTrack[0].packets, "no packet forwarded while muted");
// Gone after leaving: a poll between the joins saw no track of ada's, or (when the second join
// came before the next poll on a busy machine) the track of the second join is a new one, its
// count of forwarded packets starting again below the first one's last.
const betweenJoins = states.filter((s) => s.at > bridge.idle && s.at < screens.joinAt);
const lastOfFirst = track(0, bridge.idle).at(-1);
const firstOfSecond = track(screens.joinAt, Infinity)[0];
assert.ok(
  betweenJoins.some((s) => !s.error && !ada(s)) ||
    (lastOfFirst && firstOfSecond && firstOfSecond.packets < lastOfFirst.packets),
  `the track is gone after leaving: ${JSON.stringify({ lastOfFirst, firstOfSecond })}`,
);

// The voice screens: ada not in the row before the join (linus is, unless the echo
// participant left with the first phase's room); both marks while the tone plays (ada's own
// from the capture, linus's from the echo), on the row and on the voice view's tiles; after
// leaving from the panel, ada is gone from the row and nobody is marked speaking.
const { meId, linusId } = r.settings;
assert.ok(screens.rowBefore.every((id) => id === linusId), `only linus, if anyone, before joining: ${screens.rowBefore}`);
assert.equal(screens.panel, "Ses bağlı");
assert.equal(screens.memberLabels.filter((l) => /, Konuşuyor$/.test(l)).length, 2, `speaking labels: ${screens.memberLabels}`);
assert.deepEqual(screens.speakingTiles, [meId, linusId].sort(), "both tiles speaking");
assert.ok(screens.rowAfter.every((id) => id === linusId), `after leaving, only linus, if anyone: ${screens.rowAfter}`);
assert.equal(screens.speakingAfter, 0, "no speaking mark after leaving");

// Watching: linus live on his tile; inline, the stage's rectangle on the screen shows the
// pattern's bars, drawn under the page, while the page's badge over it is still drawn; the
// viewer window shows them too and closes as a user closes it; stopping leaves the page opaque.
const w = r.watch;
assert.deepEqual(phases(w.states), ["connecting", "connected", "idle"], `watch states: ${w.states}`);
assert.equal(w.live, "CANLI");
assert.equal(watch.pattern?.status, 200, `the pattern on: ${JSON.stringify(watch.pattern)}`);
for (const step of ["watch", "inline", "popout"]) assert.equal(watch[`${step}Error`], undefined, `${step}: ${watch[`${step}Error`]}`);
const inline = readPpm(watch.inline.file);
const inlineHues = barHues(hueShares(inline));
assert.ok(inlineHues.length >= 5, `the bars inside the stage: ${JSON.stringify(hueShares(inline))}`);
const { badge } = watch.inline;
const onBadge = {
  x: badge.rect.x - watch.inline.rect.x,
  y: badge.rect.y - watch.inline.rect.y,
  width: badge.rect.width,
  height: badge.rect.height,
};
assert.ok(onBadge.x >= 0 && onBadge.y >= 0 && onBadge.width > 0, `the badge inside the stage: ${JSON.stringify(onBadge)}`);
const badgeDrawn = shareNear(inline, onBadge, badge.colour);
assert.ok(badgeDrawn >= 0.4, `the badge drawn over the stream: ${badgeDrawn.toFixed(2)} of it in ${badge.colour}`);
assert.ok(watch.popoutWindow, "the viewer window \"linus yayını — Kestro\" opened");
const popoutHues = barHues(hueShares(readPpm(watch.popout.file)));
assert.ok(popoutHues.length >= 5, `the bars in the viewer window: ${popoutHues}`);
assert.equal(watch.popoutGone, true, "the viewer window closed");
assert.equal(w.underlayAfter, false, "the page opaque again after stopping");

// Sharing: while the panel shows the share, the media server has ada's "screen" track and it
// forwards packets; after stopping, the track is gone before she leaves.
const screenOf = (state) => state.tracks?.find((t) => t.identity === meId && t.kind === "video" && t.name === "screen");
const shared = states.filter((s) => s.at >= w.shareShownAt && s.at <= w.shareStopAt).map(screenOf).filter(Boolean);
assert.ok(shared.length >= 3, `ada's screen track while sharing: ${JSON.stringify(states.filter((s) => s.at >= w.shareShownAt && s.at <= w.shareStopAt).slice(-2))}`);
assert.ok(shared[shared.length - 1].packets > shared[0].packets, `the screen's packets grow: ${JSON.stringify(shared)}`);
const afterShare = states.filter((s) => s.at > w.shareStopped && s.at < w.leaveAt);
assert.ok(afterShare.some((s) => !s.error && !screenOf(s)), "the screen track gone after stopping");

console.log("voice test passed; screenshot in", `${out}/voice.png`);
