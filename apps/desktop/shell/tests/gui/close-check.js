// Injected by the close test, after test-hooks.js and the run's settings (`closeSettings.host`:
// whether the test owns a tray host's name on the session bus), into the main window's page.
// It closes the window as its close button does and reports what became of it; with a tray
// host it waits for the window to come back once the test has dropped the host's name.
(function () {
  "use strict";
  if (window.top !== window) return;
  var t = kestroTest;
  var windowState = async function () {
    return (await t.post("/ipc-test/window", {})).json();
  };
  // Polls the window's state until `wanted` holds or `ms` of wall time have passed: the timers
  // of a hidden page run late.
  var until = async function (wanted, ms) {
    var end = Date.now() + ms;
    for (;;) {
      var state = await windowState();
      if (wanted(state) || Date.now() > end) return state;
      await t.wait(100);
    }
  };

  (async function () {
    var report = { stage: "start", host: closeSettings.host };
    try {
      // The shell learns of the tray host from the bus a moment after it starts.
      report.before = await until(function (s) {
        return s.visible && s.trayHost === closeSettings.host;
      }, 10000);
      report.stage = "closing";
      await t.post("/ipc-test/report", report);
      await fetch("/ipc/" + encodeURIComponent("plugin:window|close"), {
        method: "POST",
        headers: t.headers,
        body: "{}",
      });
      // Without a tray host closing is the quit: the test waits for the program to end.
      if (!closeSettings.host) return;
      report.after = await windowState();
      report.stage = "hidden";
      await t.post("/ipc-test/report", report);
      report.back = await until(function (s) { return s.visible; }, 30000);
      report.stage = "done";
    } catch (error) {
      report.error = String(error && error.stack ? error.stack : error);
    }
    await t.finish(report);
  })();
})();
