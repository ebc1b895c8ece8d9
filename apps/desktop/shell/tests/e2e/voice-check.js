// The page half of the voice test, injected after e2e-page.js and the run's settings
// (`voiceSettings`: the server's address, the user, Kestrel Lab's voice channel and linus, as
// whom the media server's echo participant speaks). While a companion plays a tone into the
// private microphone, ada joins the channel twice. First through the bridge: the core's voice
// events, the echo heard (linus speaking), mute silencing it, unmute bringing it back, leave.
// Then with the page's own controls: the sidebar's voice row, the voice panel, the speaking
// marks on the row and on the voice view's tiles, and leave from the panel. Each phase's
// times go into the report, so that the checker can match them against the recorded playout
// and the media server's state.
(function () {
  "use strict";
  if (window.top !== window) return;
  var e2e = kestroE2e;
  var s = voiceSettings;
  e2e.redirectSignIn(s.serverUrl);
  e2e.record(["voice", "speaking"]);
  var $ = function (selector, base) { return (base || document).querySelector(selector); };

  // A bridge command as the page's backend sends it; gives the reply or throws its error.
  var call = async function (command, args) {
    var reply = await e2e.post("/ipc/" + command, args || {});
    var text = await reply.text();
    if (!reply.ok) throw new Error(command + ": " + reply.status + " " + text);
    return text === "" ? null : JSON.parse(text);
  };
  var events = function (type, since) {
    return e2e.recorded().filter(function (e) { return e.type === type && e.at >= since; });
  };
  var voiceState = function (state, since) {
    return function () {
      return events("voice", since).filter(function (e) {
        return e.data.state === state && (state === "idle" || e.data.channelId === s.channelId);
      })[0] || null;
    };
  };
  // Whether the latest speaking event for `userId` since `since` says `speaking`.
  var speaks = function (userId, speaking, since) {
    return function () {
      var mine = events("speaking", since).filter(function (e) { return e.data.userId === userId; });
      var last = mine[mine.length - 1];
      return last && last.data.speaking === speaking ? last : null;
    };
  };
  // Holds for `ms` while `still` stays true; fails naming `what` when it stops holding.
  var holds = async function (still, what, ms) {
    var from = Date.now();
    while (Date.now() - from < ms) {
      if (!still()) throw new Error(what + " stopped after " + (Date.now() - from) + " ms");
      await e2e.wait(100);
    }
    return { from: from, to: Date.now() };
  };

  var row = function () { return $("[data-voice-channel='" + s.channelId + "']"); };
  var member = function (userId) { return $("[data-voice-member='" + userId + "']", row()); };
  var panelState = function () { return e2e.text($("[data-region='voice-panel'] [data-voice-state]")); };

  var bridgePhase = async function () {
    var r = {};
    r.joinAt = Date.now();
    r.joinReply = await call("join_voice", { channelId: s.channelId });
    r.connecting = (await e2e.waitFor(voiceState("connecting", r.joinAt), "the connecting event")).at;
    r.connected = (await e2e.waitFor(voiceState("connected", r.joinAt), "the connected event", 30000)).at;
    r.echoHeard = (await e2e.waitFor(speaks(s.linusId, true, r.joinAt), "the echo participant speaking", 20000)).at;
    r.echoWindow = await holds(speaks(s.linusId, true, r.joinAt), "the echo", 2500);

    r.muteAt = Date.now();
    r.muteReply = await call("set_self_mute", { muted: true });
    r.mutedEvent = (await e2e.waitFor(function () {
      return events("voice", r.muteAt).filter(function (e) { return e.data.selfMute === true; })[0];
    }, "the voice event with the mute")).data;
    r.echoGone = (await e2e.waitFor(speaks(s.linusId, false, r.muteAt), "the echo falling silent", 10000)).at;
    r.silentWindow = await holds(function () { return !speaks(s.linusId, true, r.muteAt)(); }, "the silence while muted", 2500);

    r.unmuteAt = Date.now();
    await call("set_self_mute", { muted: false });
    r.echoBack = (await e2e.waitFor(speaks(s.linusId, true, r.unmuteAt), "the echo after unmuting", 10000)).at;

    r.leaveAt = Date.now();
    r.leaveReply = await call("leave_voice");
    r.idle = (await e2e.waitFor(voiceState("idle", r.leaveAt), "the idle event")).at;
    // The teardown ends what the room was saying: linus is no longer speaking.
    await e2e.waitFor(speaks(s.linusId, false, r.leaveAt), "linus's speaking ended by the leave");
    // The media server tells the development server that ada left, which tells the page.
    await e2e.waitFor(function () { return !member(s.meId); }, "ada gone from the voice row", 20000);
    r.states = events("voice", r.joinAt).map(function (e) { return e.data.state; });
    return r;
  };

  var screensPhase = async function () {
    var r = {};
    // linus may be gone from the row for now: when the first phase's room emptied, the echo
    // participant left it too, and the media server said so. The echo comes back with the join.
    r.rowBefore = e2e.all("[data-voice-member]", row()).map(function (m) { return m.getAttribute("data-voice-member"); });
    r.joinAt = Date.now();
    e2e.press(await e2e.waitFor(function () { return $("[data-voice-head]", row()); }, "the voice row"), "the voice row");
    r.connected = (await e2e.waitFor(voiceState("connected", r.joinAt), "the connected event", 30000)).at;
    r.panel = await e2e.waitFor(function () {
      var state = panelState();
      return state === "Ses bağlı" ? state : null;
    }, "the voice panel showing connected");
    await e2e.waitFor(function () { return member(s.linusId); }, "linus in the voice row", 20000);
    // The tone goes out as ada's voice and comes back as linus's.
    await e2e.waitFor(function () { return member(s.meId) && member(s.meId).hasAttribute("data-speaking"); }, "ada's speaking mark", 20000);
    await e2e.waitFor(function () { return member(s.linusId).hasAttribute("data-speaking"); }, "linus's speaking mark", 20000);
    r.marksWindow = await holds(function () {
      return member(s.meId).hasAttribute("data-speaking") && member(s.linusId).hasAttribute("data-speaking");
    }, "the speaking marks", 2000);
    r.memberLabels = e2e.all("[data-voice-member] [data-member-button]", row()).map(function (b) { return b.getAttribute("aria-label"); });
    r.speakingTiles = e2e.all("[data-voice-view] [data-tile][data-speaking]").map(function (t) { return t.getAttribute("data-tile"); }).sort();
    r.leaveAt = Date.now();
    e2e.press(await e2e.waitFor("[data-region='voice-panel'] [data-leave-voice]", "the panel's leave button"), "leave");
    r.idle = (await e2e.waitFor(voiceState("idle", r.leaveAt), "the idle event")).at;
    await e2e.waitFor(function () { return !$("[data-region='voice-panel']"); }, "the voice panel gone");
    await e2e.waitFor(function () { return !member(s.meId); }, "ada gone from the voice row", 20000);
    r.rowAfter = e2e.all("[data-voice-member]", row()).map(function (m) { return m.getAttribute("data-voice-member"); });
    r.speakingAfter = e2e.all("[data-voice-member][data-speaking]", row()).length;
    r.states = events("voice", r.joinAt).map(function (e) { return e.data.state; });
    return r;
  };

  e2e.run(async function (report) {
    await e2e.signIn(s.username, s.password);
    e2e.press(await e2e.waitFor(function () { return $("[data-guild='" + s.guildId + "']"); }, "Kestrel Lab in the rail"), "Kestrel Lab");
    await e2e.waitFor(row, "the voice channel's row");
    // A steady tone is what the noise suppressor and the echo canceller are there to remove,
    // and it would lift the automatic gate's noise floor: the test is about the path, so they
    // are off and the gate opens at a fixed level.
    await call("set_audio_settings", { settings: {
      echoCancellation: false, noiseSuppression: "off", autoGain: false,
      gate: { mode: "manual", thresholdDb: -50 },
    } });
    report.settings = { meId: s.meId, linusId: s.linusId };
    report.stage = "bridge";
    report.bridge = await bridgePhase();
    report.stage = "screens";
    report.screens = await screensPhase();
  });
})();
