// The page half of the voice test, injected after e2e-page.js and the run's settings
// (`voiceSettings`: the server's address, the user, Kestrel Lab's voice channel and linus, as
// whom the media server's echo participant speaks). While a companion plays a tone into the
// private microphone, ada joins the channel twice. First through the bridge: the core's voice
// events, the echo heard (linus speaking), mute silencing it, unmute bringing it back, leave.
// Then with the page's own controls: the sidebar's voice row, the voice panel, the speaking
// marks on the row and on the voice view's tiles, and leave from the panel. Last, with linus
// sharing the media server's test pattern, ada watches it inline and pops it out into a viewer
// window; the companion reads the screen at each step and says so in the text channel. Then
// she shares the private X server's screen from the voice panel's picker and stops. Each
// phase's times go into the report, so that the checker can match them against the recorded
// playout, the media server's state and the screen.
(function () {
  "use strict";
  if (window.top !== window) return;
  var e2e = kestroE2e;
  var s = voiceSettings;
  e2e.redirectSignIn(s.serverUrl);
  e2e.record(["voice", "speaking", "gateway"]);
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

  // The companion's word that it read the screen: linus's message in the text channel.
  var companionSaid = function (content, since) {
    return function () {
      return events("gateway", since).filter(function (e) { return e.data.t === "messageCreate" && e.data.d.content === content; })[0] || null;
    };
  };
  var stage = function () { return $("[data-stream-stage='" + s.linusId + "']"); };
  var watchButton = function () {
    var button = $("[data-tile-watch='" + s.linusId + "']");
    return e2e.visible(button) ? button : null;
  };
  var box = function (element) {
    var r = element.getBoundingClientRect();
    var k = window.devicePixelRatio;
    return { x: Math.round(r.left * k), y: Math.round(r.top * k), width: Math.round(r.width * k), height: Math.round(r.height * k) };
  };
  // The stage's controls show while the pointer is over it.
  var hoverStage = async function () {
    stage().dispatchEvent(new PointerEvent("pointerenter", { bubbles: false, pointerType: "mouse" }));
    await e2e.waitFor(function () {
      var overlay = $("[data-stage-overlay]", stage());
      return overlay && getComputedStyle(overlay).opacity === "1" ? overlay : null;
    }, "the stage's controls");
  };
  var watchInline = async function () {
    e2e.press(await e2e.waitFor(watchButton, "linus's \"İzle\" button", 30000), "İzle");
    await e2e.waitFor(function () { return e2e.visible(stage()) ? stage() : null; }, "the stream stage");
  };

  var watchPhase = async function () {
    var r = {};
    await e2e.stage("watch");
    r.joinAt = Date.now();
    e2e.press(await e2e.waitFor(function () { return $("[data-voice-head]", row()); }, "the voice row"), "the voice row");
    r.connected = (await e2e.waitFor(voiceState("connected", r.joinAt), "the connected event", 30000)).at;
    // The media server's webhook tells the development server that linus shares.
    r.live = e2e.text(await e2e.waitFor(function () {
      var tile = $("[data-voice-view] [data-tile='" + s.linusId + "']");
      return tile && watchButton() ? tile.querySelector(".bg-danger") : null;
    }, "linus's tile live", 30000));
    await watchInline();
    // Frames arrive once the stream's statistics count them.
    r.stats = e2e.text(await e2e.waitFor(function () { return $("[data-stream-stats]", stage()); }, "the stream's statistics", 30000));
    await hoverStage();
    var badge = $("[data-stage-overlay] .bg-danger", stage());
    var colour = getComputedStyle(badge).backgroundColor.match(/\d+/g).slice(0, 3).map(Number);
    r.inlineAt = Date.now();
    await e2e.settle();
    await e2e.stage("inline", { stageRect: box(stage()), badgeRect: box(badge), badgeColour: colour,
      view: { width: Math.round(window.innerWidth * window.devicePixelRatio), height: Math.round(window.innerHeight * window.devicePixelRatio) } });
    await e2e.waitFor(companionSaid("inline grabbed", r.inlineAt), "the companion's grab of the stage", 30000);

    r.popoutAt = Date.now();
    e2e.press($("[data-stage-popout]", stage()), "the pop-out button");
    await e2e.waitFor(function () { return !stage(); }, "the stage gone with the pop-out");
    await e2e.stage("popout", { title: "linus yayını — Kestro" });
    await e2e.waitFor(companionSaid("popout closed", r.popoutAt), "the companion closing the viewer window", 60000);

    // Watching again inline, then stopping from the stage's own control.
    await watchInline();
    await hoverStage();
    r.stopAt = Date.now();
    e2e.press($("[data-stage-stop]", stage()), "the stop-watching button");
    await e2e.waitFor(function () { return !stage() && watchButton(); }, "the stage gone and \"İzle\" back");
    r.underlayAfter = document.documentElement.hasAttribute("data-underlay");

    // Sharing the screen: the picker's screens, the only one (Xvfb's), start; the panel shows the
    // share while the companion's polls of the media server see ada's track; stop.
    e2e.press(await e2e.waitFor("[data-region='voice-panel'] [data-open-share]", "the panel's share button"), "Ekran paylaş");
    var picker = await e2e.waitFor("[data-share-picker='pick']", "the share picker");
    e2e.press(await e2e.waitControl("Ekranlar", picker), "the screens tab");
    r.sources = e2e.all("[data-source]", picker).length;
    e2e.press(await e2e.waitFor("[data-share-picker='pick'] [data-source]", "a screen in the picker", 20000), "the screen");
    var settings = await e2e.waitFor("[data-share-picker='settings']", "the share settings");
    // The screen alone: the system's sound would be the private sound server's tone.
    e2e.press(await e2e.waitControl("Ses yok", settings), "Ses yok");
    e2e.press(await e2e.waitFor("[data-share-start]", "the start button"), "Paylaşmaya başla");
    await e2e.waitFor("[data-region='voice-panel'] [data-stop-share]", "the panel sharing", 30000);
    r.shareShownAt = Date.now();
    r.shareText = e2e.text($("[data-region='voice-panel'] [data-stop-share]").parentElement);
    await e2e.wait(4000);
    r.shareStopAt = Date.now();
    e2e.press($("[data-region='voice-panel'] [data-stop-share]"), "Paylaşımı durdur");
    await e2e.waitFor("[data-region='voice-panel'] [data-open-share]", "the share button back", 20000);
    r.shareStopped = Date.now();
    await e2e.wait(2000);

    r.leaveAt = Date.now();
    e2e.press(await e2e.waitFor("[data-region='voice-panel'] [data-leave-voice]", "the panel's leave button"), "leave");
    r.idle = (await e2e.waitFor(voiceState("idle", r.leaveAt), "the idle event")).at;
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
    report.stage = "watching";
    report.watch = await watchPhase();
  });
})();
