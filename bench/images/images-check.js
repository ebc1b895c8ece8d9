// The page half of bench/images/run.sh, injected into the test build's main window after the
// test hooks' helpers and the run's settings (`imagesBench`: the server's address, the user, the
// guild and channel to open, the mode and the seconds to stay).
//
// hostile: opens the channel (its avatars, the guild's icon and banner-less rail, an image
// attachment) and a person's card (their banner), stays, then reports what the page drew.
// members: opens the guild's member list and scrolls it from top to bottom and back, twice, one
// screen a frame; reports the image loads the page made and how long the scrolling took.
(function () {
  "use strict";
  if (window.top !== window) return;
  var s = imagesBench;
  var t = kestroTest;
  t.useServer(s.serverUrl);
  var now = function () { return performance.now(); };
  var frame = function () { return new Promise(function (resolve) { requestAnimationFrame(resolve); }); };
  var all = function (selector) { return Array.prototype.slice.call(document.querySelectorAll(selector)); };
  var shown = function (img) { return img.complete && img.naturalWidth > 0 && !img.classList.contains("hidden"); };
  // The page's image loads that reached the network (a build whose web view fetches the
  // server's images itself; WebKit keeps no entries for loads of the page's own scheme).
  var loads = function () {
    return performance.getEntriesByType("resource").filter(function (e) {
      return /\/v1\/media\/|\/v1\/attachments\//.test(e.name);
    }).length;
  };
  performance.setResourceTimingBufferSize(1000000);
  // What the shell's image route was asked and read (none on a build without it).
  var route = async function () {
    try {
      var r = await t.post("/ipc-test/images", {});
      return r.ok ? await r.json() : null;
    } catch (e) {
      return null;
    }
  };

  (async function () {
    var report = { stage: "start", mode: s.mode };
    try {
      t.fill(await t.until(function () { return document.querySelector("#auth-username"); }, 30000), s.username);
      t.fill(document.querySelector("#auth-password"), s.password);
      t.click(document.querySelector("form button[type=submit]"));
      var guild = await t.until(function () { return document.querySelector('[data-guild][title="' + s.guild + '"]'); }, 60000);
      if (!guild) throw new Error("no button for the guild " + s.guild);
      t.click(guild);
      report.stage = "guild";
      if (s.mode === "hostile") {
        var channel = await t.until(function () {
          return all("[data-channel]").find(function (c) {
            var name = c.querySelector("span.truncate");
            return name && name.textContent.trim() === s.channel;
          });
        }, 30000);
        if (!channel) throw new Error("no channel " + s.channel);
        t.click(channel);
        await t.until(function () { return document.querySelector("[data-message-list] [data-message]"); }, 30000);
        var author = await t.until(function () { return document.querySelector("[data-message-list] [data-author]"); }, 10000);
        if (author) t.click(author);
        report.stage = "open";
        await t.post("/ipc-test/report", report);
        await t.wait(s.seconds * 1000);
        report.previews = all("[data-attachments] [data-image]").length;
        report.cards = all("[data-attachments] [data-file]").map(function (c) { return c.textContent.replace(/\s+/g, " ").trim(); });
        report.avatarsShown = all("[data-avatar] img").filter(shown).length;
        report.avatars = all("[data-avatar]").length;
        report.railIcons = all("nav [data-guild] img").length;
        report.banner = !!document.querySelector("[data-banner]");
        report.loads = loads();
        report.route = await route();
        report.stage = "done";
      } else {
        var scroller = await t.until(function () { return document.querySelector("[data-member-scroller]"); }, 30000);
        if (!scroller) throw new Error("no member list");
        await t.until(function () { return all("[data-member-scroller] [data-avatar] img").some(shown); }, 30000);
        await t.wait(1000);
        var before = loads();
        var routeBefore = await route();
        var started = now();
        var steps = 0, rows = 0;
        for (var pass = 0; pass < 2; pass++) {
          while (scroller.scrollTop + scroller.clientHeight < scroller.scrollHeight - 1) {
            scroller.scrollTop += scroller.clientHeight;
            await frame();
            steps++;
            rows = Math.max(rows, all("[data-member-scroller] [data-index]").length);
          }
          while (scroller.scrollTop > 0) {
            scroller.scrollTop -= scroller.clientHeight;
            await frame();
            steps++;
          }
        }
        report.scrollMs = Math.round(now() - started);
        report.steps = steps;
        report.mostRows = rows;
        // Let the last screen's images arrive.
        await t.wait(2000);
        report.loadsBefore = before;
        report.loadsWhileScrolling = loads() - before;
        report.routeBefore = routeBefore;
        report.routeAfter = await route();
        report.members = all("[data-member-scroller] [data-member]").length;
        report.stage = "done";
      }
    } catch (error) {
      report.error = String(error);
    }
    await t.finish(report);
  })();
})();
