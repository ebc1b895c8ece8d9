// The test build's report channel for the page checks that the window tests inject; a check is
// appended to this file and runs in every frame of the main window.
var kestroTest = (function () {
  "use strict";
  var wait = function (ms) { return new Promise(function (resolve) { setTimeout(resolve, ms); }); };
  var post = function (path, value) {
    return fetch(path, { method: "POST", headers: { "content-type": "application/json" },
                         body: JSON.stringify(value) });
  };
  return {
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
