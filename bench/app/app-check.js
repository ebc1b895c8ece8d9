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
  var pageFetch = window.fetch;
  window.fetch = function (input, init) {
    var url = String(input && input.url ? input.url : input);
    if (/\/ipc\/login$/.test(url) && init && typeof init.body === "string") {
      var args = JSON.parse(init.body);
      args.serverUrl = settings.serverUrl;
      init = Object.assign({}, init, { body: JSON.stringify(args) });
    }
    return pageFetch.call(window, input, init);
  };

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

  var setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
  var fill = function (input, text) {
    input.focus();
    setValue.call(input, text);
    input.dispatchEvent(new InputEvent("input", { data: text, inputType: "insertText", bubbles: true }));
    input.dispatchEvent(new Event("change", { bubbles: true }));
  };
  var click = function (element) {
    var at = { bubbles: true, cancelable: true, view: window, button: 0 };
    ["pointerdown", "mousedown", "pointerup", "mouseup", "click"].forEach(function (type) {
      element.dispatchEvent(new (type.indexOf("pointer") === 0 ? PointerEvent : MouseEvent)(type, at));
    });
  };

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
      report.stage = "idle";
    } catch (error) {
      report.error = String(error);
    }
    await t.post("/ipc-test/report", report);
  })();
})();
