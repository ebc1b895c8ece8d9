// The page half of the chat test, injected after test-hooks.js, e2e-page.js and the run's
// settings (`chatSettings`: the server's address, the user, the text to send and the file to
// attach). The user signs in, opens #genel of Kestrel Lab and reads its history, sends a
// message, attaches a file and sends it, downloads the file and opens it; the report says what
// the page showed at each step and what the test build recorded as opened.
(function () {
  "use strict";
  if (window.top !== window) return;
  var s = chatSettings;
  var e = kestroE2e;
  var t = kestroTest;
  e.redirectSignIn(s.serverUrl);

  var find = function (selector, text) {
    return Array.prototype.find.call(document.querySelectorAll(selector), function (el) {
      return el.textContent.indexOf(text) >= 0;
    });
  };
  var row = function (text, state) {
    var el = find("[data-message-list] [data-message]", text);
    return el && (!state || el.getAttribute("data-state") === state) ? el : null;
  };

  e.run(async function (report) {
    report.shown = await e.signIn(s.username, s.password);
    e.press(await e.waitFor(function () { return document.querySelector("[data-guild][title='Kestrel Lab']"); }, "Kestrel Lab in the rail"), "Kestrel Lab");
    var general = await e.waitFor(function () {
      return Array.prototype.find.call(document.querySelectorAll("[data-channel]"), function (c) {
        var name = c.querySelector("span.truncate");
        return name && name.textContent.trim() === "genel";
      });
    }, "#genel in the sidebar");
    e.press(general, "#genel");
    report.channelId = general.getAttribute("data-channel");
    report.stage = "history";

    // The newest page, opened at its end.
    await e.waitFor(function () { return row(s.lastOfHistory, "sent"); }, "the history's last message");
    report.history = e.texts("[data-message-list] [data-message] [data-body]");
    report.listLabel = document.querySelector("[data-message-list]").getAttribute("aria-label");

    report.stage = "send";
    var box = await e.waitFor(function () { return document.querySelector("[data-composer] textarea"); }, "the composer");
    e.type(box, s.text);
    e.key("Enter", null, box);
    var sent = await e.waitFor(function () { return row(s.text, "sent"); }, "the message acknowledged");
    report.sentId = sent.getAttribute("data-message");

    report.stage = "attach";
    e.pick(document.querySelector("[data-composer] input[type=file]"), [{ name: s.file.name, text: s.file.text, type: "text/plain" }]);
    var tile = await e.waitFor(function () { return document.querySelector("[data-tiles] [data-tile=done]"); }, "the uploaded tile", 30000);
    report.tile = tile.textContent.replace(/\s+/g, " ").trim();
    e.type(box, s.caption);
    e.key("Enter", null, box);
    var withFile = await e.waitFor(function () {
      var r = row(s.caption, "sent");
      return r && r.querySelector("[data-file]") ? r : null;
    }, "the message with the file acknowledged");
    report.fileRow = withFile.querySelector("[data-file]").textContent.replace(/\s+/g, " ").trim();
    report.tilesLeft = document.querySelectorAll("[data-tiles] [data-tile]").length;

    report.stage = "download";
    var fileId = withFile.getAttribute("data-message");
    var current = function () { return document.querySelector("[data-message='" + fileId + "'] [data-file]"); };
    e.press(current().querySelector("button[aria-label='İndir']"), "the download button");
    var open = await e.waitFor(function () {
      return Array.prototype.find.call(current().querySelectorAll("button"), function (b) { return b.textContent.trim() === "Aç"; });
    }, "the open button of the downloaded file", 30000);
    report.downloaded = current().textContent.replace(/\s+/g, " ").trim();
    e.press(open, "the open button");
    // The test build records the opener instead of starting it.
    for (var spent = 0; spent < 10000; spent += 100) {
      report.opened = await (await t.post("/ipc-test/opened", {})).json();
      if (report.opened.length > 0) break;
      await t.wait(100);
    }
  });
})();
