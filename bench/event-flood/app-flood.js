// The page half of bench/event-flood/app-flood.sh, injected into the test build's main window
// after the test hooks' helpers and the run's settings (`appFlood`: the server's address, the
// user, the guild, the flood's final display name, the upload's size and channel name). Each
// stage ends with a report line, which the script reads to measure the processes meanwhile:
//   ready     signed in, the guild open, its member list drawn and the gateway connected;
//   flooded   the flood's final name shown in the member list: when (this page's clock, epoch
//             ms), the IPC answer times meanwhile (a trivial command every 100 ms) and the
//             longest timer lateness (the main thread busy);
//   mentions  the channel of many-mention messages opened: the time until its messages are
//             drawn, the longest frame gap and the time in frames over 50 ms, the mention
//             chips and cut marks in the document;
//   upload-start, uploaded  a file of the given size attached in the composer, and how its
//             tile ended (done or failed).
(function () {
  "use strict";
  if (window.top !== window) return;
  var settings = appFlood;
  var t = kestroTest;
  var now = function () { return performance.timeOrigin + performance.now(); };

  var pageFetch = window.fetch;  // the page's own, for calls that are the run's and not the page's
  t.useServer(settings.serverUrl);
  var fill = kestroTest.fill;
  var click = kestroTest.click;
  var pause = function (ms) { return new Promise(function (resolve) { setTimeout(resolve, ms); }); };
  var frame = function () { return new Promise(function (resolve) { requestAnimationFrame(resolve); }); };
  var report = function (value) { return t.post("/ipc-test/report", value); };
  var channelNamed = function (name) {
    return Array.prototype.find.call(document.querySelectorAll("[data-channel]"), function (b) {
      return b.textContent.trim() === name;
    });
  };
  var summary = function (list) {
    var sorted = list.slice().sort(function (a, b) { return a - b; });
    var at = function (q) { return sorted.length ? Math.round(sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))]) : null; };
    return { count: sorted.length, p50: at(0.5), p95: at(0.95), max: at(1) };
  };

  (async function () {
    try {
      var form = await t.until(function () { return document.querySelector("#auth-username"); }, 60000);
      if (!form) throw new Error("no sign-in form");
      fill(document.querySelector("#auth-username"), settings.username);
      fill(document.querySelector("#auth-password"), settings.password);
      click(document.querySelector("form button[type=submit]"));
      var guild = await t.until(function () { return document.querySelector('[data-guild][title="' + settings.guild + '"]'); }, 300000);
      if (!guild) throw new Error("no button for the guild " + settings.guild);
      click(guild);
      var me = document.querySelector("[data-me]") && document.querySelector("[data-me]").getAttribute("data-me");
      var own = function () { return document.querySelector("[data-region='member-list'] [data-member='" + me + "']"); };
      if (!(await t.until(own, 120000))) throw new Error("the own row of the member list did not show");
      await t.until(function () { return !document.querySelector("[data-connection]"); }, 60000);
      await pause(2000);
      await report({ stage: "ready", me: me, at: now() });

      // The flood: a trivial command's answer time every 100 ms, and how late a 20 ms timer fires.
      var answers = [];
      var lateness = 0;
      var probing = true;
      (async function () {
        while (probing) {
          var sent = now();
          await pageFetch.call(window, "/ipc/get_ptt_binding", { method: "POST", headers: t.headers, body: "{}" });
          answers.push(now() - sent);
          await pause(100);
        }
      })();
      (async function () {
        while (probing) {
          var set = now();
          await pause(20);
          lateness = Math.max(lateness, now() - set - 20);
        }
      })();
      var shown = null;
      var final = settings.finalName + ",";
      for (var waited = 0; waited < 300000 && shown === null; waited += 16) {
        await frame();
        var row = own();
        if (row && (row.getAttribute("aria-label") || "").indexOf(final) === 0) shown = now();
      }
      probing = false;
      await pause(500);
      await report({ stage: "flooded", finalShown: shown, ipc: summary(answers), timerLateMax: Math.round(lateness) });

      // The channel of many-mention messages.
      await pause(3000);
      var channel = channelNamed("mentions");
      if (!channel) throw new Error("no channel mentions");
      await report({ stage: "mentions-start", at: now() });
      await pause(1500); // the script reads the web process's memory before
      var gaps = [];
      var watching = true;
      (async function () {
        var last = now();
        while (watching) {
          await frame();
          var at = now();
          gaps.push(at - last);
          last = at;
        }
      })();
      var opened = now();
      click(channel);
      // The channel's own messages: each is cut at the server's bound, with its mark.
      var drawn = await t.until(function () { return document.querySelector("[data-cut]") ? now() : null; }, 120000);
      await pause(5000);
      watching = false;
      await report({
        stage: "mentions",
        drawnMs: drawn ? Math.round(drawn - opened) : null,
        messages: document.querySelectorAll("[data-message]").length,
        chips: document.querySelectorAll("[data-mention]:not([data-message])").length,
        cutMarks: document.querySelectorAll("[data-cut]").length,
        frameGapMax: Math.round(Math.max.apply(null, gaps.concat([0]))),
        longFramesMs: Math.round(gaps.filter(function (g) { return g > 50; }).reduce(function (a, b) { return a + b; }, 0)),
      });

      // The upload, as a user attaches a file in the composer: the page's own way to the shell,
      // which must hold far less than the file.
      var target = channelNamed(settings.uploadChannel);
      if (!target) throw new Error("no channel " + settings.uploadChannel);
      click(target);
      // The composer once it is the channel's (the one before stays until the switch is drawn).
      var picker = await t.until(function () {
        var group = document.querySelector("[data-composer] [role=group]");
        var label = group ? group.getAttribute("aria-label") || "" : "";
        return label.indexOf(settings.uploadChannel) >= 0 ? group.querySelector("input[type=file]") : null;
      }, 60000);
      if (!picker) throw new Error("no file input in the composer of " + settings.uploadChannel);
      var body = new Uint8Array(settings.uploadBytes);
      for (var i = 0; i < body.length; i += 4096) body[i] = i & 0xff;
      var transfer = new DataTransfer();
      transfer.items.add(new File([body], "flood.bin", { type: "application/octet-stream" }));
      body = null;
      await report({ stage: "upload-start", at: now() });
      await pause(1500); // the script marks the processes' peaks from here
      var began = now();
      picker.files = transfer.files;
      picker.dispatchEvent(new Event("input", { bubbles: true }));
      picker.dispatchEvent(new Event("change", { bubbles: true }));
      var tile = await t.until(function () {
        return document.querySelector("[data-tiles] [data-tile=done], [data-tiles] [data-tile=failed]");
      }, 600000);
      await report({
        stage: "uploaded",
        tile: tile ? tile.getAttribute("data-tile") : "none",
        ms: Math.round(now() - began),
        toasts: Array.prototype.map.call(document.querySelectorAll("[role=alert]"), function (a) { return a.textContent.trim(); }),
      });
      transfer = null;
      await pause(1000);
      await t.post("/ipc-test/quit", {});
    } catch (error) {
      await report({ stage: "error", error: String(error) });
    }
  })();
})();
