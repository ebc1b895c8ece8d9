// The page half of the sign-in test, injected into the main window after test-hooks.js,
// e2e-page.js and the run's settings (`signInSettings`: the server's address, a user name and
// password). It signs in on the sign-in screen as a user would, or finds the main shell already
// restored from the stored session, and reports what the main shell shows.
(function () {
  "use strict";
  if (window.top !== window) return;
  var settings = signInSettings;
  var t = kestroTest;

  // The sign-in commands go to this run's server; the page's own address is kept for the report.
  e2e.redirectSignIn(settings.serverUrl);

  // The core's events, from a subscription of this script's own.
  var events = [];
  var listen = async function () {
    var sub = await (await t.post("/ipc-events/subscribe", {})).json();
    var cursor = sub.cursor;
    for (;;) {
      var batch = await (await t.post("/ipc-events/poll", { id: sub.id, after: cursor })).json();
      for (var i = 0; i < batch.length; i++) {
        cursor = batch[i].seq;
        var payload = batch[i].payload;
        if (batch[i].event === "client://event" && payload && payload.type === "error")
          events.push(payload);
      }
    }
  };

  var texts = function (selector) {
    return Array.prototype.map.call(document.querySelectorAll(selector), function (e) {
      return e.textContent.trim();
    });
  };
  var alerts = function () { return texts("[role=alert]"); };
  var shellShown = function () {
    return document.querySelector("[data-guild]") && document.querySelector("[data-channel]");
  };

  (async function () {
    var report = { stage: "start" };
    try {
      listen().catch(function (error) { report.listenError = String(error); });
      var first = await t.until(function () {
        return shellShown() ? "shell" : document.querySelector("#auth-username") ? "signIn" : null;
      }, 45000);
      if (!first) throw new Error("neither the sign-in screen nor the main shell showed up");
      report.shown = first;
      if (first === "signIn") {
        report.signInTitle = document.querySelector("h1").textContent.trim();
        e2e.type(document.querySelector("#auth-username"), settings.username);
        e2e.type(document.querySelector("#auth-password"), settings.password);
        e2e.press(document.querySelector("form button[type=submit]"));
        if (!(await t.until(shellShown, 45000)))
          throw new Error("no main shell after signing in; alerts: " + JSON.stringify(alerts()));
      }
      // The rail and the sidebar fill in from the same snapshot; let the drawing settle.
      await t.wait(1000);
      report.sent = e2e.sent();
      report.guilds = Array.prototype.map.call(document.querySelectorAll("[data-guild]"), function (e) {
        return e.getAttribute("title");
      });
      report.activeGuild = texts("[data-server-menu] span.truncate")[0] || null;
      report.channels = texts("[data-channel] span.truncate");
      report.voiceChannels = texts("[data-voice-channel] span.truncate");
      report.alerts = alerts();
      report.signInGone = !document.querySelector("#auth-username");
      // A storage error, if any, arrives soon after the sign-in.
      await t.wait(1000);
      report.errors = events;
      report.stage = "done";
    } catch (error) {
      report.error = String(error) + (error && error.stack ? "\n" + error.stack : "");
    }
    await t.finish(report);
  })();
})();
