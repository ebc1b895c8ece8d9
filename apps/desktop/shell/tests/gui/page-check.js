// Injected by the GUI test, after test-hooks.js, into every frame of the main window (test
// builds only). The top page drives the checks and reports them through the test build's report
// channel; a sandboxed frame, whose origin is not ours, tries a command and tells the page what
// it got.
(function () {
  "use strict";
  var ipc = function (name, body) {
    return fetch("kestro://app/ipc/" + encodeURIComponent(name), {
      method: "POST",
      headers: kestroTest.headers,
      body: body === undefined ? "{}" : body,
    }).then(function (r) {
      return r.text().then(function (text) {
        return { status: r.status, type: r.headers.get("content-type"), body: text };
      });
    });
  };

  if (window.top !== window) {
    // Only the sandboxed frame takes part; the frames the markup check points at IPC paths
    // get this script too, and stay silent.
    if (location.pathname !== "/frame-check") return;
    ipc("get_permissions").then(
      function (answer) { parent.postMessage({ frame: "answered", answer: answer }, "*"); },
      function (error) { parent.postMessage({ frame: "refused", error: String(error) }, "*"); }
    );
    return;
  }

  var wait = kestroTest.wait;
  var post = kestroTest.post;

  // The frame's report, or "silent" when none came within 5 s of asking.
  var frameMessage = null;
  window.addEventListener("message", function (event) {
    if (event.data && event.data.frame && !frameMessage) frameMessage = event.data;
  });
  var frameAnswer = function () {
    return kestroTest.until(function () { return frameMessage; }, 5000).then(function (m) {
      return m || { frame: "silent" };
    });
  };

  (async function () {
    var report = { stage: "start" };
    try {
      // The page mounts its interface; give it a moment.
      for (var i = 0; i < 50 && !document.querySelector("#app *"); i++) await wait(100);
      // The test starts a second instance now; it must hand over to this one and end.
      await post("/ipc-test/report", { stage: "ready" });
      // Until the second launch has handed over: it runs under the harness's 30 s limit, and a
      // loaded machine can take most of it to start a sanitizer build.
      for (var r = 0; r < 400; r++) {
        report.reactivations = await (await post("/ipc-test/reactivations", {})).json();
        if (report.reactivations > 0) break;
        await wait(100);
      }
      report.flag = window.__KESTRO_DESKTOP__ === true;
      report.title = document.title;
      report.size = [window.innerWidth, window.innerHeight];
      report.userAgent = navigator.userAgent;
      report.mounted = !!document.querySelector("#app *");
      report.background = getComputedStyle(document.documentElement).backgroundColor;
      // The page's policy admits no inline script.
      var violation = new Promise(function (resolve) {
        document.addEventListener("securitypolicyviolation", function (e) {
          resolve(e.violatedDirective);
        });
        setTimeout(function () { resolve(null); }, 2000);
      });
      var inline = document.createElement("script");
      inline.textContent = "window.__inlineRan = true;";
      document.head.appendChild(inline);
      report.inlineScriptRan = window.__inlineRan === true;
      report.violation = await violation;
      report.roundTrip = await ipc("get_permissions");
      report.badArgs = await ipc("set_close_to_tray", "{}");
      report.unknown = await ipc("get_snapshot ");
      report.builtinDenied = await ipc("plugin:notification|notify");
      report.version = await ipc("plugin:app|version");
      report.link = await ipc("open_link", JSON.stringify({ url: "ftp://example.org/" }));

      // Events reach the page as data, in order, through a subscription of this script's own.
      var sub = await (await post("/ipc-events/subscribe", {})).json();
      var sent = [{ n: 1 }, { n: 2, text: "</script><b>x</b>" }, { n: 3 }];
      for (var k = 0; k < sent.length; k++) await post("/ipc-test/emit", sent[k]);
      var received = [];
      var cursor = sub.cursor;
      while (received.length < sent.length) {
        var batch = await (await post("/ipc-events/poll", { id: sub.id, after: cursor })).json();
        for (var j = 0; j < batch.length; j++) {
          if (batch[j].event === "client://event") received.push(batch[j].payload);
          cursor = batch[j].seq;
        }
      }
      report.events = received;

      // Markup cannot reach IPC: a frame, an image, a GET and a plain-text POST (what a form
      // can send) are all refused, and none of them opens a subscription.
      var before = await (await post("/ipc-events/subscribe", {})).json();
      var loaded = function (element, attribute, url) {
        return new Promise(function (resolve) {
          element.onload = function () { resolve("load"); };
          element.onerror = function () { resolve("error"); };
          setTimeout(function () { resolve("timeout"); }, 3000);
          element.setAttribute(attribute, url);
          document.body.appendChild(element);
        });
      };
      var markup = {};
      markup.frame = await loaded(document.createElement("iframe"), "src", "/ipc-events/subscribe?frame");
      markup.image = await loaded(document.createElement("img"), "src", "/ipc-events/subscribe?image");
      markup.frameCommand = await loaded(document.createElement("iframe"), "src", "/ipc/get_snapshot");
      markup.get = (await fetch("/ipc-events/subscribe?get")).status;
      markup.plainPost = (await fetch("/ipc-events/subscribe", {
        method: "POST", headers: { "content-type": "text/plain" }, body: "{}",
      })).status;
      markup.noBridgeHeader = (await fetch("/ipc/get_permissions", {
        method: "POST", headers: { "content-type": "application/json" }, body: "{}",
      })).status;
      var after = await (await post("/ipc-events/subscribe", {})).json();
      markup.subscriptionsOpened = after.id - before.id - 1;
      report.markup = markup;

      var previous = localStorage.getItem("kestro.guiTest");
      report.storedBefore = previous;
      if (previous === null) localStorage.setItem("kestro.guiTest", "kept-" + Date.now());
      report.storedNow = localStorage.getItem("kestro.guiTest");

      var frame = document.createElement("iframe");
      // Sandboxed without same-origin, the frame's page has an origin that is not ours.
      frame.setAttribute("sandbox", "allow-scripts");
      frame.src = "kestro://app/frame-check";
      document.body.appendChild(frame);
      report.frame = await frameAnswer();
      frame.remove();
      report.stage = "done";
    } catch (error) {
      report.error = String(error && error.stack ? error.stack : error);
    }
    await kestroTest.finish(report);
  })();
})();
