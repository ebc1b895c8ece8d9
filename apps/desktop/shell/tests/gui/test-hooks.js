// The test build's report channel for the page checks that the window tests inject; a check is
// appended to this file and runs in every frame of the main window.
var kestroTest = (function () {
  "use strict";
  var wait = function (ms) { return new Promise(function (resolve) { setTimeout(resolve, ms); }); };
  // The bridge's own header: the shell answers IPC only with it.
  var headers = { "content-type": "application/json", "x-kestro-bridge": "1" };
  var post = function (path, value) {
    return fetch(path, { method: "POST", headers: headers, body: JSON.stringify(value) });
  };
  var setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
  return {
    headers: headers,
    // Has the page sign in to `serverUrl` (a run's own server, on a port of its own) in place of
    // the build's server address.
    useServer: function (serverUrl) {
      var pageFetch = window.fetch;
      window.fetch = function (input, init) {
        var url = String(input && input.url ? input.url : input);
        if (/\/ipc\/login$/.test(url) && init && typeof init.body === "string") {
          var args = JSON.parse(init.body);
          args.serverUrl = serverUrl;
          init = Object.assign({}, init, { body: JSON.stringify(args) });
        }
        return pageFetch.call(window, input, init);
      };
    },
    // Types `text` into an input as a user's typing reaches the page's handlers.
    fill: function (input, text) {
      input.focus();
      setValue.call(input, text);
      input.dispatchEvent(new InputEvent("input", { data: text, inputType: "insertText", bubbles: true }));
      input.dispatchEvent(new Event("change", { bubbles: true }));
    },
    // A pointer's press and release on `element`, with the mouse events a browser derives.
    click: function (element) {
      var at = { bubbles: true, cancelable: true, view: window, button: 0 };
      ["pointerdown", "mousedown", "pointerup", "mouseup", "click"].forEach(function (type) {
        element.dispatchEvent(new (type.indexOf("pointer") === 0 ? PointerEvent : MouseEvent)(type, at));
      });
    },
    wait: wait,
    post: post,
    // Polls `find` every 100 ms until it returns something truthy, or gives up after `ms`.
    until: async function (find, ms) {
      for (var spent = 0; spent < ms; spent += 100) {
        var found = find();
        if (found) return found;
        await wait(100);
      }
      return find();
    },
    // Hands the report to the test, saves the screenshot and ends the program.
    finish: async function (report) {
      await post("/ipc-test/report", report);
      await post("/ipc-test/screenshot", {});
      await post("/ipc-test/quit", {});
    },
  };
})();
