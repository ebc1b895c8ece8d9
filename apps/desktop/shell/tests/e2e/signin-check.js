// The page half of the sign-in test, injected into the main window after test-hooks.js and the
// run's settings (`signInSettings`: the server's address, a user name and password). It signs
// in on the sign-in screen as a user would, or finds the main shell already restored from the
// stored session, and reports what the main shell shows.
(function () {
  "use strict";
  if (window.top !== window) return;
  var settings = signInSettings;
  var t = kestroTest;

  // The page signs in to the build's server address, but this run's server listens on a port
  // of its own: the address in the sign-in commands is pointed at it on the way to the shell,
  // and the page's own address is kept for the report.
  var sent = [];
  var pageFetch = window.fetch;
  window.fetch = function (input, init) {
    var url = String(input && input.url ? input.url : input);
    var command = /\/ipc\/(login|register|check_availability)$/.exec(url);
    if (command && init && typeof init.body === "string") {
      var args = JSON.parse(init.body);
      sent.push({ command: command[1], serverUrl: args.serverUrl, username: args.username });
      args.serverUrl = settings.serverUrl;
      init = Object.assign({}, init, { body: JSON.stringify(args) });
    }
    return pageFetch.call(window, input, init);
  };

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

  // One key press of a user: the key events around the text change, which reaches the page as
  // an input event, as the browser sends it when someone types.
  var setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
  var type = function (input, text) {
    input.focus();
    for (var i = 0; i < text.length; i++) {
      var key = { key: text[i], bubbles: true, cancelable: true };
      input.dispatchEvent(new KeyboardEvent("keydown", key));
      input.dispatchEvent(new InputEvent("beforeinput", { data: text[i], inputType: "insertText", bubbles: true, cancelable: true }));
      setValue.call(input, input.value + text[i]);
      input.dispatchEvent(new InputEvent("input", { data: text[i], inputType: "insertText", bubbles: true }));
      input.dispatchEvent(new KeyboardEvent("keyup", key));
    }
    input.dispatchEvent(new Event("change", { bubbles: true }));
  };

  // A press at the middle of the element, which must be what a user sees there.
  var press = function (element) {
    var box = element.getBoundingClientRect();
    var x = box.left + box.width / 2, y = box.top + box.height / 2;
    var hit = document.elementFromPoint(x, y);
    if (!hit || !element.contains(hit)) throw new Error("the sign-in button is covered by " + (hit && hit.outerHTML));
    var at = { bubbles: true, cancelable: true, view: window, clientX: x, clientY: y, button: 0 };
    hit.dispatchEvent(new PointerEvent("pointerdown", at));
    hit.dispatchEvent(new MouseEvent("mousedown", at));
    hit.dispatchEvent(new PointerEvent("pointerup", at));
    hit.dispatchEvent(new MouseEvent("mouseup", at));
    hit.dispatchEvent(new MouseEvent("click", at));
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
        type(document.querySelector("#auth-username"), settings.username);
        type(document.querySelector("#auth-password"), settings.password);
        press(document.querySelector("form button[type=submit]"));
        if (!(await t.until(shellShown, 45000)))
          throw new Error("no main shell after signing in; alerts: " + JSON.stringify(alerts()));
      }
      // The rail and the sidebar fill in from the same snapshot; let the drawing settle.
      await t.wait(1000);
      report.sent = sent;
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
