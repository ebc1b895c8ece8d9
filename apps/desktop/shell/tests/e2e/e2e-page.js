// The page half's helpers of the end-to-end tests against the development server, injected
// after test-hooks.js and before a test's settings and check: signing in through the page
// against the run's server, finding and working the page's controls as a user would (pointer
// presses at what is drawn, typed and pasted text, chosen files, the image cropper, keys), the
// core's error events, interim reports that a companion process can follow, and the report at
// the end.
var kestroE2e = (function () {
  "use strict";
  var t = kestroTest;

  // The page signs in to the build's server address, but the run's server listens on a port of
  // its own: once `redirectSignIn` named it, the address in the sign-in commands is pointed at
  // it on the way to the shell, and what the page sent is kept for the report.
  var sent = [];
  var serverUrl = null;
  var pageFetch = window.fetch;
  window.fetch = function (input, init) {
    var url = String(input && input.url ? input.url : input);
    var command = /\/ipc\/(login|register|check_availability)$/.exec(url);
    if (command && serverUrl && init && typeof init.body === "string") {
      var args = JSON.parse(init.body);
      sent.push({ command: command[1], serverUrl: args.serverUrl, username: args.username });
      args.serverUrl = serverUrl;
      init = Object.assign({}, init, { body: JSON.stringify(args) });
    }
    return pageFetch.call(window, input, init);
  };
  var redirectSignIn = function (url) { serverUrl = url; };

  var visible = function (element) {
    if (!element || !element.isConnected) return false;
    var box = element.getBoundingClientRect();
    return box.width > 0 && box.height > 0 && getComputedStyle(element).visibility !== "hidden";
  };
  var all = function (selector, root) {
    return Array.prototype.slice.call((root || document).querySelectorAll(selector));
  };
  var text = function (element) { return element ? element.textContent.replace(/\s+/g, " ").trim() : null; };
  var texts = function (selector, root) { return all(selector, root).map(text); };

  // Waits for `find` (a selector or a function) to give something truthy; fails naming `what`.
  var waitFor = async function (find, what, ms) {
    var look = typeof find === "string" ? function () {
      var found = all(find).filter(visible);
      return found.length > 0 ? found[0] : null;
    } : find;
    var found = await t.until(look, ms || 15000);
    if (!found) throw new Error("timed out waiting for " + what + "; alerts: " + JSON.stringify(alerts()));
    return found;
  };
  // The name a control is read out by: its label, the elements labelling it, else its text.
  var nameOf = function (element) {
    var label = element.getAttribute("aria-label");
    if (label) return label;
    var by = element.getAttribute("aria-labelledby");
    if (by) return by.split(/\s+/).map(function (id) { return text(document.getElementById(id)) || ""; }).join(" ").trim();
    return text(element);
  };
  // The visible button (or menu item, tab, radio, switch) whose accessible name is `name`.
  var control = function (name, root) {
    var candidates = all("button, [role=menuitem], [role=menuitemcheckbox], [role=radio], [role=switch], [role=tab], a", root);
    return candidates.filter(function (e) {
      return visible(e) && (nameOf(e) === name || text(e) === name);
    })[0] || null;
  };
  var waitControl = function (name, root, ms) {
    return waitFor(function () { return control(name, root); }, "the control \"" + name + "\"", ms);
  };

  // A primary-button press at the middle of the element, which must be what a user sees there
  // and enabled. `how` names the element for the failure, or gives {button, what}.
  var press = function (element, how) {
    var options = typeof how === "string" ? { what: how } : how || {};
    var what = options.what || (element ? element.outerHTML.slice(0, 120) : "the element");
    if (!element) throw new Error("nothing to press: " + what);
    if (element.disabled) throw new Error(what + " is disabled");
    element.scrollIntoView({ block: "center", inline: "center" });
    var box = element.getBoundingClientRect();
    var x = box.left + box.width / 2, y = box.top + box.height / 2;
    var hit = document.elementFromPoint(x, y);
    if (!hit || !(element === hit || element.contains(hit)))
      throw new Error("pressing " + what + ": covered by " + (hit && hit.outerHTML.slice(0, 120)));
    var button = options.button || 0;
    var at = { bubbles: true, cancelable: true, composed: true, view: window, clientX: x, clientY: y, button: button, buttons: 1 };
    hit.dispatchEvent(new PointerEvent("pointerdown", at));
    hit.dispatchEvent(new MouseEvent("mousedown", at));
    if (hit.focus) hit.focus();
    hit.dispatchEvent(new PointerEvent("pointerup", at));
    hit.dispatchEvent(new MouseEvent("mouseup", at));
    hit.dispatchEvent(new MouseEvent(button === 2 ? "contextmenu" : "click", at));
  };
  var pressControl = async function (name, root) { press(await waitControl(name, root)); };

  // Replaces a field's text as pasting would: one input event with the new value.
  var nativeValue = function (element) {
    var proto = element instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype
      : element instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
    return Object.getOwnPropertyDescriptor(proto, "value").set;
  };
  var fill = function (element, value) {
    element.focus();
    nativeValue(element).call(element, value);
    element.dispatchEvent(new InputEvent("input", { data: value, inputType: "insertFromPaste", bubbles: true }));
    element.dispatchEvent(new Event("change", { bubbles: true }));
  };
  // One key press of a user per character: the key events around the text change.
  var type = function (element, value) {
    element.focus();
    for (var i = 0; i < value.length; i++) {
      var key = { key: value[i], bubbles: true, cancelable: true };
      element.dispatchEvent(new KeyboardEvent("keydown", key));
      element.dispatchEvent(new InputEvent("beforeinput", { data: value[i], inputType: "insertText", bubbles: true, cancelable: true }));
      nativeValue(element).call(element, element.value + value[i]);
      element.dispatchEvent(new InputEvent("input", { data: value[i], inputType: "insertText", bubbles: true }));
      element.dispatchEvent(new KeyboardEvent("keyup", key));
    }
    element.dispatchEvent(new Event("change", { bubbles: true }));
  };
  var choose = function (select, value) {
    select.focus();
    nativeValue(select).call(select, value);
    select.dispatchEvent(new Event("input", { bubbles: true }));
    select.dispatchEvent(new Event("change", { bubbles: true }));
  };
  // A key press on the focused element (or `target`); `options` may hold ctrlKey, shiftKey, code.
  var key = function (name, options, target) {
    var at = Object.assign({ key: name, code: name.length === 1 ? "Key" + name.toUpperCase() : name, bubbles: true, cancelable: true }, options || {});
    var to = target || document.activeElement || document.body;
    to.dispatchEvent(new KeyboardEvent("keydown", at));
    to.dispatchEvent(new KeyboardEvent("keyup", at));
  };
  // Hands a file to a file field as the file chooser would.
  var setFile = function (input, file) {
    var transfer = new DataTransfer();
    transfer.items.add(file);
    input.files = transfer.files;
    input.dispatchEvent(new Event("input", { bubbles: true }));
    input.dispatchEvent(new Event("change", { bubbles: true }));
  };
  // A PNG drawn on a canvas: a red field with a green square in its middle.
  var pngFile = function (width, height, name) {
    var canvas = document.createElement("canvas");
    canvas.width = width;
    canvas.height = height;
    var g = canvas.getContext("2d");
    g.fillStyle = "#d33";
    g.fillRect(0, 0, width, height);
    g.fillStyle = "#3d3";
    g.fillRect(width / 4, height / 4, width / 2, height / 2);
    return new Promise(function (resolve, reject) {
      canvas.toBlob(function (blob) {
        if (blob) resolve(new File([blob], name, { type: "image/png" }));
        else reject(new Error("the canvas gave no PNG"));
      }, "image/png");
    });
  };

  // Chooses a drawn PNG in a file field and applies the image cropper of `kind` at its start.
  var cropInto = async function (input, width, height, kind) {
    setFile(input, await pngFile(width, height, kind + ".png"));
    var cropper = await waitFor("[data-cropper='" + kind + "']", "the " + kind + " cropper");
    await waitFor(function () {
      var img = cropper.querySelector("img");
      return img && img.naturalWidth > 0;
    }, "the picture in the cropper");
    await pressControl("Uygula", cropper.closest("[role=dialog]") || cropper);
    await waitFor(function () { return !document.querySelector("[data-cropper]"); }, "the cropper closed");
  };

  // The page draws a change on its next frame: what a user would see before the next step.
  var settle = function () {
    return new Promise(function (resolve) {
      requestAnimationFrame(function () { requestAnimationFrame(resolve); });
    });
  };
  // Files chosen in a file input, as the system's picker hands them over: {name, text, type}.
  var pick = function (input, files) {
    var transfer = new DataTransfer();
    files.forEach(function (f) { transfer.items.add(new File([f.text], f.name, { type: f.type })); });
    input.files = transfer.files;
    input.dispatchEvent(new Event("input", { bubbles: true }));
    input.dispatchEvent(new Event("change", { bubbles: true }));
  };

  var alerts = function () { return texts("[role=alert]"); };
  var shellShown = function () {
    return document.querySelector("[data-guild]") || document.querySelector("[data-server-menu]") ? true : null;
  };
  // Whichever shows first: "signIn" (the sign-in screen) or "shell" (restored from the stored
  // session).
  var firstScreen = function () {
    return waitFor(function () {
      return shellShown() ? "shell" : document.querySelector("#auth-username") ? "signIn" : null;
    }, "the sign-in screen or the main shell", 45000);
  };
  // Signs in on the sign-in screen as a user would; gives what showed first. `before` runs on
  // the sign-in screen before typing.
  var signIn = async function (username, password, before) {
    var first = await firstScreen();
    if (first === "signIn") {
      if (before) before();
      type(document.querySelector("#auth-username"), username);
      type(document.querySelector("#auth-password"), password);
      press(document.querySelector("form button[type=submit]"), "the sign-in button");
      await waitFor(shellShown, "the main shell after signing in as " + username, 45000);
    }
    return first;
  };

  // The core's error events, from a subscription of this script's own, and the events of the
  // types a check asked to `record`, each with the time it arrived.
  var errors = [];
  var recording = {};
  var recorded = [];
  var record = function (types) {
    types.forEach(function (type) { recording[type] = true; });
  };
  var listen = async function () {
    var sub = await (await t.post("/ipc-events/subscribe", {})).json();
    var cursor = sub.cursor;
    for (;;) {
      var batch = await (await t.post("/ipc-events/poll", { id: sub.id, after: cursor })).json();
      for (var i = 0; i < batch.length; i++) {
        cursor = batch[i].seq;
        var payload = batch[i].payload;
        if (batch[i].event !== "client://event" || !payload) continue;
        if (payload.type === "error") errors.push(payload);
        if (recording[payload.type]) recorded.push({ at: Date.now(), type: payload.type, data: payload.data });
      }
    }
  };

  // An interim report line; a companion process may act on it.
  var stage = function (name, data) {
    return t.post("/ipc-test/report", Object.assign({ stage: name }, data || {}));
  };
  // Runs the check's body, then reports (a failure's text in `error`, the sign-in commands
  // seen, the error events and the alerts shown at the end) and ends the program.
  var run = function (body) {
    (async function () {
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
      report.alerts = alerts();
      await t.finish(report);
    })();
  };

  return {
    redirectSignIn: redirectSignIn, signIn: signIn, shellShown: shellShown, visible: visible, all: all, text: text, texts: texts,
    waitFor: waitFor, nameOf: nameOf, control: control, waitControl: waitControl, press: press, pressControl: pressControl,
    fill: fill, type: type, choose: choose, key: key, setFile: setFile, pngFile: pngFile, cropInto: cropInto, settle: settle, pick: pick,
    alerts: alerts, sent: function () { return sent; }, errors: function () { return errors; },
    record: record, recorded: function () { return recorded; },
    stage: stage, run: run, wait: t.wait, post: t.post,
  };
})();
