// The page half of the voice call bench, injected after e2e-page.js and the run's settings
// (`callSettings`: the server's address, ada's sign-in, Kestrel Lab and its voice and text
// channels). ada signs in, opens the guild and joins the voice channel from the sidebar as a
// user would, with every setting as a fresh home has it (unless the run names some). Then she stays in the call until the
// companion says in the text channel that it measured what it wanted, and leaves.
(function () {
  "use strict";
  if (window.top !== window) return;
  var e2e = kestroE2e;
  var s = callSettings;
  e2e.redirectSignIn(s.serverUrl);
  e2e.record(["voice", "gateway"]);
  var $ = function (selector, base) { return (base || document).querySelector(selector); };
  var row = function () { return $("[data-voice-channel='" + s.channelId + "']"); };
  var since = function (type, at, test) {
    return function () {
      return e2e.recorded().filter(function (e) { return e.type === type && e.at >= at && test(e.data); })[0] || null;
    };
  };

  e2e.run(async function (report) {
    await e2e.signIn(s.username, s.password);
    e2e.press(await e2e.waitFor(function () { return $("[data-guild='" + s.guildId + "']"); }, "Kestrel Lab in the rail"), "Kestrel Lab");
    await e2e.waitFor(row, "the voice channel's row");
    // A control run may change settings (say, the echo canceller off); the bench's own runs keep
    // every one as a fresh home has it.
    if (s.audioSettings) {
      var reply = await e2e.post("/ipc/set_audio_settings", { settings: s.audioSettings });
      if (!reply.ok) throw new Error("set_audio_settings: " + reply.status + " " + (await reply.text()));
      report.audioSettings = s.audioSettings;
    }
    report.joinAt = Date.now();
    e2e.press(await e2e.waitFor(function () { return $("[data-voice-head]", row()); }, "the voice row"), "the voice row");
    report.connected = (await e2e.waitFor(since("voice", report.joinAt, function (d) {
      return d.state === "connected" && d.channelId === s.channelId;
    }), "the connected event", 30000)).at;
    await e2e.stage("joined");
    await e2e.waitFor(since("gateway", report.joinAt, function (d) {
      return d.t === "messageCreate" && d.d.content === "voice-call bench done";
    }), "the companion's end of the measurement", s.seconds * 1000);
    report.leaveAt = Date.now();
    e2e.press(await e2e.waitFor("[data-region='voice-panel'] [data-leave-voice]", "the panel's leave button"), "leave");
    await e2e.waitFor(since("voice", report.leaveAt, function (d) { return d.state === "idle"; }), "the idle event");
  });
})();
