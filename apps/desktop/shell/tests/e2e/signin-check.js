// The page half of the sign-in test, injected into the main window after test-hooks.js,
// e2e-page.js and the run's settings (`signInSettings`: the server's address, a user name and
// password). It signs in on the sign-in screen as a user would, or finds the main shell already
// restored from the stored session, and reports what the main shell shows.
(function () {
  "use strict";
  if (window.top !== window) return;
  var settings = signInSettings;
  var e = kestroE2e;
  e.redirectSignIn(settings.serverUrl);

  e.run(async function (report) {
    report.shown = await e.signIn(settings.username, settings.password, function () {
      report.signInTitle = e.text(document.querySelector("h1"));
    });
    // The rail and the sidebar fill in from the same snapshot; let the drawing settle.
    await e.wait(1000);
    report.guilds = e.all("[data-guild]").map(function (g) { return g.getAttribute("title"); });
    report.activeGuild = e.texts("[data-server-menu] span.truncate")[0] || null;
    report.channels = e.texts("[data-channel] span.truncate");
    report.voiceChannels = e.texts("[data-voice-channel] span.truncate");
    report.signInGone = !document.querySelector("#auth-username");
    // The shell shows once the core is connected: no banner says otherwise.
    var banner = document.querySelector("[data-connection]");
    report.connectionBanner = banner ? banner.getAttribute("data-connection") : null;
    // A storage error, if any, arrives soon after the sign-in.
    await e.wait(1000);
  });
})();
