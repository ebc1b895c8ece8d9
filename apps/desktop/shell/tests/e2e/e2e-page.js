// The page half's helpers of the end-to-end tests against the development server, injected
// after test-hooks.js and before a test's own check: a user's key presses, presses and file
// picks, the sign-in through the page, and the core's error events. `kestroE2e.serverUrl` must
// be set (by the run's settings) before signing in.
var kestroE2e = (function () {
  "use strict";
  var t = kestroTest;

  // The page signs in to the build's server address, but the run's server listens on a port of
  // its own: the address in the sign-in commands is pointed at it on the way to the shell, and
  // what the page sent is kept for the report.
  var sent = [];
  var pageFetch = window.fetch;
  window.fetch = function (input, init) {
    var url = String(input && input.url ? input.url : input);
    var command = /\/ipc\/(login|register|check_availability)$/.exec(url);
    if (command && init && typeof init.body === "string" && e2e.serverUrl) {
      var args = JSON.parse(init.body);
      sent.push({ command: command[1], serverUrl: args.serverUrl, username: args.username });
      args.serverUrl = e2e.serverUrl;
      init = Object.assign({}, init, { body: JSON.stringify(args) });
    }
    return pageFetch.call(window, input, init);
  };

  var setters = {
    INPUT: Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set,
    TEXTAREA: Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set,
  };

  // One key press without a text change (Enter, Escape, Tab), as the browser sends it.
  var key = function (element, name) {
    element.focus();
    var init = { key: name, bubbles: true, cancelable: true };
    element.dispatchEvent(new KeyboardEvent("keydown", init));
    element.dispatchEvent(new KeyboardEvent("keyup", init));
  };

  // Typing: per character the key events around the text change, which reaches the page as an
  // input event, as the browser sends it when someone types.
  var type = function (element, text) {
    element.focus();
    var set = setters[element.tagName];
    for (var i = 0; i < text.length; i++) {
      var init = { key: text[i], bubbles: true, cancelable: true };
      element.dispatchEvent(new KeyboardEvent("keydown", init));
      element.dispatchEvent(new InputEvent("beforeinput", { data: text[i], inputType: "insertText", bubbles: true, cancelable: true }));
      set.call(element, element.value + text[i]);
      element.dispatchEvent(new InputEvent("input", { data: text[i], inputType: "insertText", bubbles: true }));
      element.dispatchEvent(new KeyboardEvent("keyup", init));
    }
    element.dispatchEvent(new Event("change", { bubbles: true }));
  };

  // A press at the middle of the element, which must be what a user sees there.
  var press = function (element, what) {
    if (!element) throw new Error("nothing to press: " + what);
    if (element.disabled) throw new Error((what || "the element") + " is disabled");
    element.scrollIntoView({ block: "nearest" });
    var box = element.getBoundingClientRect();
    var x = box.left + box.width / 2, y = box.top + box.height / 2;
    var hit = document.elementFromPoint(x, y);
    if (!hit || !element.contains(hit)) throw new Error((what || "the element") + " is covered by " + (hit && hit.outerHTML.slice(0, 200)));
    var at = { bubbles: true, cancelable: true, view: window, clientX: x, clientY: y, button: 0 };
    hit.dispatchEvent(new PointerEvent("pointerdown", at));
    hit.dispatchEvent(new MouseEvent("mousedown", at));
    hit.dispatchEvent(new PointerEvent("pointerup", at));
    hit.dispatchEvent(new MouseEvent("mouseup", at));
    hit.dispatchEvent(new MouseEvent("click", at));
  };

  // The page draws a change on its next frame: what a user would see before the next step.
  var settle = function () {
    return new Promise(function (resolve) {
      requestAnimationFrame(function () { requestAnimationFrame(resolve); });
    });
  };

  // Files chosen in a file input, as the system's picker hands them over.
  var pick = function (input, files) {
    var transfer = new DataTransfer();
    files.forEach(function (f) { transfer.items.add(new File([f.text], f.name, { type: f.type })); });
    input.files = transfer.files;
    input.dispatchEvent(new Event("input", { bubbles: true }));
    input.dispatchEvent(new Event("change", { bubbles: true }));
  };

  var texts = function (selector, root) {
    return Array.prototype.map.call((root || document).querySelectorAll(selector), function (e) {
      return e.textContent.trim();
    });
  };

  var shellShown = function () {
    return document.querySelector("[data-guild]") && document.querySelector("[data-channel]");
  };

  // Signs in on the sign-in screen as a user would, or finds the main shell already restored;
  // resolves with which of the two showed first.
  var signIn = async function (username, password) {
    var first = await t.until(function () {
      return shellShown() ? "shell" : document.querySelector("#auth-username") ? "signIn" : null;
    }, 45000);
    if (!first) throw new Error("neither the sign-in screen nor the main shell showed up");
    if (first === "signIn") {
      type(document.querySelector("#auth-username"), username);
      type(document.querySelector("#auth-password"), password);
      press(document.querySelector("form button[type=submit]"), "the sign-in button");
      if (!(await t.until(shellShown, 45000)))
        throw new Error("no main shell after signing in; alerts: " + JSON.stringify(texts("[role=alert]")));
    }
    return first;
  };

  // Waits for `find` or fails with what was awaited.
  var expect = async function (find, what, ms) {
    var found = await t.until(find, ms || 15000);
    if (!found) throw new Error("gave up waiting for " + what + "; alerts: " + JSON.stringify(texts("[role=alert]")));
    return found;
  };

  // The core's error events, from a subscription of this script's own.
  var errors = [];
  var listen = async function () {
    var sub = await (await t.post("/ipc-events/subscribe", {})).json();
    var cursor = sub.cursor;
    for (;;) {
      var batch = await (await t.post("/ipc-events/poll", { id: sub.id, after: cursor })).json();
      for (var i = 0; i < batch.length; i++) {
        cursor = batch[i].seq;
        var payload = batch[i].payload;
        if (batch[i].event === "client://event" && payload && payload.type === "error") errors.push(payload);
      }
    }
  };

  var e2e = {
    serverUrl: null,
    sent: sent,
    errors: errors,
    listen: listen,
    key: key,
    type: type,
    press: press,
    settle: settle,
    pick: pick,
    texts: texts,
    signIn: signIn,
    expect: expect,
    // Runs the test's body and hands its report to the test, with a failure's text in `error`.
    run: async function (body) {
      var report = { stage: "start" };
      try {
        listen().catch(function (error) { report.listenError = String(error); });
        await body(report);
        report.stage = "done";
      } catch (error) {
        report.error = String(error) + (error && error.stack ? "\n" + error.stack : "");
      }
      report.sent = sent;
      report.errors = errors;
      report.alerts = texts("[role=alert]");
      await t.finish(report);
    },
  };
  return e2e;
})();
