// The page half of bench/app/run.sh, injected into the test build's main window after the
// test hooks' helpers and the run's settings (`appBench`: the server's address, a user name and
// password, the guild to open, and whether to sign in at all). It reports when the sign-in
// screen was first painted; when asked, it signs in, opens the guild and reports once the
// guild's channels and members are on screen, then leaves the window idle.
(function () {
  "use strict";
  if (window.top !== window) return;
  var settings = appBench;
  var t = kestroTest;
  var now = function () { return performance.timeOrigin + performance.now(); };
  var scriptRan = now();

  // The page signs in to the build's server address; this run's server has a port of its own.
  t.useServer(settings.serverUrl);

  // A frame's callbacks run before it is painted: the first callback after the one that found
  // the form runs once the form has been painted.
  var found = 0;
  var signInPainted = new Promise(function (resolve) {
    var look = function () {
      if (document.querySelector("#auth-username")) {
        found = now();
        requestAnimationFrame(function () { resolve(now()); });
      }
      else requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
  });

  // What keeps an idle page awake: the page's frame callbacks and timers are counted from here
  // on (the page looks these globals up at each call), so that the idle report can name them.
  var wakes = { frames: 0, timeouts: 0, intervals: 0 };
  var pageFrame = window.requestAnimationFrame;
  window.requestAnimationFrame = function (callback) {
    return pageFrame.call(window, function (time) { wakes.frames++; callback(time); });
  };
  var pageTimeout = window.setTimeout;
  window.setTimeout = function (callback) {
    var rest = Array.prototype.slice.call(arguments, 1);
    if (typeof callback === "function") {
      var run = callback;
      callback = function () { wakes.timeouts++; return run.apply(this, arguments); };
    }
    return pageTimeout.apply(window, [callback].concat(rest));
  };
  var pageInterval = window.setInterval;
  window.setInterval = function (callback) {
    var rest = Array.prototype.slice.call(arguments, 1);
    if (typeof callback === "function") {
      var run = callback;
      callback = function () { wakes.intervals++; return run.apply(this, arguments); };
    }
    return pageInterval.apply(window, [callback].concat(rest));
  };
  // The running animations and transitions, each as "name on element.class".
  var running = function () {
    return document.getAnimations().filter(function (a) { return a.playState === "running"; }).map(function (a) {
      var target = a.effect && a.effect.target;
      var name = a.animationName || a.transitionProperty || "script animation";
      var where = target ? target.tagName.toLowerCase() + (target.getAttribute("class") ? "." + target.getAttribute("class").trim().split(/\s+/).join(".") : "") : "";
      return name + " on " + where;
    });
  };

  var fill = kestroTest.fill;
  var click = kestroTest.click;

  (async function () {
    var report = { stage: "start" };
    try {
      report.signInPainted = await signInPainted;
      // When the page's document started loading, and when the form was first in it.
      report.documentStarted = performance.timeOrigin;
      report.scriptRan = scriptRan;
      report.signInFound = found;
      if (!settings.signIn) {
        report.stage = "done";
        await t.finish(report);
        return;
      }
      fill(document.querySelector("#auth-username"), settings.username);
      fill(document.querySelector("#auth-password"), settings.password);
      click(document.querySelector("form button[type=submit]"));
      var guild = await t.until(function () {
        return document.querySelector('[data-guild][title="' + settings.guild + '"]');
      }, 60000);
      if (!guild) throw new Error("no button for the guild " + settings.guild);
      report.signedIn = now();
      click(guild);
      var open = await t.until(function () {
        return document.querySelectorAll("[data-channel]").length >= settings.channels;
      }, 60000);
      if (!open) throw new Error("the guild's channels did not show");
      report.guildOpen = now();
      report.channels = document.querySelectorAll("[data-channel]").length;
      report.nodes = document.getElementsByTagName("*").length;
      // Idle means connected: a banner while the gateway (re)connects has a spinner of its own.
      await t.until(function () { return !document.querySelector("[data-connection]"); }, 30000);
      var banner = document.querySelector("[data-connection]");
      report.connection = banner ? banner.getAttribute("data-connection") : "connected";
      // Settled, then what the page itself does over a few idle seconds.
      var pause = function (ms) { return new Promise(function (resolve) { pageTimeout.call(window, resolve, ms); }); };
      await pause(2000);
      var before = Object.assign({}, wakes);
      await pause(3000);
      report.wakes = {
        frames: wakes.frames - before.frames,
        timeouts: wakes.timeouts - before.timeouts,
        intervals: wakes.intervals - before.intervals,
      };
      report.animations = running();
      // A focused text field blinks its caret, which wakes the engine by itself.
      var focused = document.activeElement;
      report.focused = focused && focused !== document.body ? focused.tagName.toLowerCase() : "none";
      report.stage = "idle";
    } catch (error) {
      report.error = String(error);
    }
    await t.post("/ipc-test/report", report);
  })();
})();
