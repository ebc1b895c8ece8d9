// The page half of the people test, injected after test-hooks.js, e2e-page.js and the run's
// settings (`peopleSettings`: the server's address, the user, the friend and the text). The
// user sends a friend request from the friends view and says so in a first report line, on
// which the friend accepts over REST; the user then sees the friendship, opens a direct message
// from the friend's card in the member list and sends a message in it.
(function () {
  "use strict";
  if (window.top !== window) return;
  var s = peopleSettings;
  var e = kestroE2e;
  var t = kestroTest;
  e.redirectSignIn(s.serverUrl);
  var one = function (selector) { return function () { return document.querySelector(selector); }; };

  e.run(async function (report) {
    report.shown = await e.signIn(s.username, s.password);
    report.me = (await e.waitFor(one("[data-region='user-panel'][data-me]"), "the own bar")).getAttribute("data-me");

    report.stage = "request";
    e.press(document.querySelector("[data-rail-home]"), "the home button");
    await e.waitFor(one("[data-friends-view]"), "the friends view");
    e.press(document.querySelector("[data-friends-tab='add']"), "the add tab");
    var input = await e.waitFor(one("[data-friends-view] input[aria-label='Kullanıcı adı']"), "the add form");
    e.type(input, s.friend);
    await e.settle();
    e.press(Array.prototype.find.call(document.querySelectorAll("[data-friends-view] button[type=submit]"), function (b) {
      return b.textContent.trim() === "İstek gönder";
    }), "the send button");
    report.addResult = (await e.waitFor(function () {
      var line = document.querySelector("[data-add-result]");
      return line && line.textContent.trim();
    }, "the add form's result")).trim();
    // The other side accepts once it reads this line.
    await t.post("/ipc-test/report", { stage: "requested", me: report.me });

    report.stage = "accepted";
    e.press(document.querySelector("[data-friends-tab='all']"), "the all tab");
    var friend = await e.waitFor(function () {
      return Array.prototype.find.call(document.querySelectorAll("[data-friends-view] [data-friend][data-kind='friend']"), function (row) {
        return row.textContent.indexOf(s.friendName) >= 0;
      });
    }, "the friend in the list", 30000);
    report.friends = e.texts("[data-friends-view] [data-friend]");
    report.friendsHeading = e.texts("[data-friends-count]")[0];
    report.friendId = friend.getAttribute("data-friend");

    report.stage = "dm";
    e.press(document.querySelector("[data-guild][title='" + s.guild + "']"), s.guild);
    var member = await e.waitFor(one("[data-region='member-list'] button[aria-label^='" + s.friendName + ",']"), "the friend in the member list");
    e.press(member, "the friend's row");
    var card = await e.waitFor(one("[role=dialog][aria-label='" + s.friendName + "']"), "the friend's card");
    report.cardNote = e.texts("[data-item='friend-note']", card)[0] || null;
    e.press(card.querySelector("[data-item='message']"), "Mesaj gönder");
    var view = await e.waitFor(one("[data-dm-view][aria-label='" + s.friendName + "']"), "the direct-message view");
    report.dmId = view.getAttribute("data-dm-view");
    report.mainView = document.querySelector("main").getAttribute("data-main-view");
    var box = await e.waitFor(function () { return view.querySelector("[data-composer] textarea"); }, "the composer of the direct message");
    report.placeholder = box.getAttribute("placeholder");
    e.type(box, s.text);
    e.key("Enter", null, box);
    var sent = await e.waitFor(function () {
      return Array.prototype.find.call(view.querySelectorAll("[data-message-list] [data-message][data-state='sent']"), function (r) {
        return r.textContent.indexOf(s.text) >= 0;
      });
    }, "the message acknowledged in the direct message");
    report.sentId = sent.getAttribute("data-message");
  });
})();
