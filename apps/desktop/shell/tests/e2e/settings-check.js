// The page half of the user settings test, injected after e2e-page.js and the run's settings
// (`userSettings`: the server's address, the user, the new display name and bio). The first
// launch signs in and works every page: the audio page (on the run's private sound server: its
// settings, device lists and microphone test), the profile (name, bio and an avatar through the
// cropper), the appearance (theme, accent, compact, font size) and the general page (close
// to tray, the update check). The second launch comes back with the stored session and reports
// what survived the restart, read before the page's own module runs as far as possible.
(function () {
  "use strict";
  if (window.top !== window) return;
  var e2e = kestroE2e;
  var s = userSettings;
  var root = document.documentElement;
  // What the boot script left on the document, before the page's module changes anything.
  var atStart = {
    theme: root.getAttribute("data-theme"),
    accent: root.getAttribute("data-accent"),
    density: root.getAttribute("data-density"),
    fontSize: root.style.fontSize,
  };
  e2e.redirectSignIn(s.serverUrl);
  var $ = function (selector, base) { return (base || document).querySelector(selector); };
  var token = function (name) { return getComputedStyle(root).getPropertyValue(name).trim().toLowerCase(); };
  var openTab = async function (tab) {
    if (!$("[data-region='settings']")) e2e.key(",", { ctrlKey: true, code: "Comma" });
    var screen = await e2e.waitFor("[data-region='settings']", "the user settings");
    e2e.press(await e2e.waitFor(function () { return $("nav [data-tab='" + tab + "']", screen); }, "the tab " + tab));
    await e2e.waitFor(function () { return screen.getAttribute("data-page") === tab; }, "the page " + tab);
    return screen;
  };
  var switchState = function (label) {
    var control = e2e.control(label);
    return control ? control.getAttribute("aria-checked") : null;
  };
  var profile = function () {
    var card = $("[data-profile-card]");
    var img = $("button[data-avatar] img", card);
    return {
      shownName: e2e.text($("[data-shown-name]", card)),
      avatar: $("button[data-avatar]", card).getAttribute("data-avatar"),
      avatarSrc: img ? img.getAttribute("src") : null,
      avatarDrawn: img ? img.complete && img.naturalWidth > 0 : false,
    };
  };

  // The avatar's picture has loaded or failed.
  var avatarSettled = function () {
    return e2e.waitFor(function () {
      var img = $("[data-profile-card] button[data-avatar] img");
      return img && img.complete;
    }, "the avatar picture");
  };

  e2e.run(async function (report) {
    report.atStart = atStart;
    report.shown = await e2e.signIn(s.username, s.password);

    if (report.shown === "shell") {
      // After the restart: the appearance, the close-to-tray choice and the profile are back.
      report.afterRestart = { theme: root.getAttribute("data-theme"), bg0: token("--bg0"), accent: token("--accent") };
      var screen = await openTab("general");
      report.afterRestart.closeToTray = switchState("Kapatınca sistem tepsisinde çalışmaya devam et");
      await openTab("account");
      await e2e.waitFor(function () { return $("[data-profile-card] [data-shown-name]"); }, "the profile card");
      await avatarSettled();
      report.afterRestart.profile = profile();
      report.afterRestart.tab = screen.getAttribute("data-tab");
      return;
    }

    // The user panel's settings button opens the screen on the audio page.
    e2e.press(await e2e.waitFor("[data-open-settings]", "the settings button"));
    var settings = await e2e.waitFor("[data-region='settings']", "the user settings");
    report.firstPage = settings.getAttribute("data-page");
    report.tabs = e2e.all("nav [data-tab]", settings).map(function (b) { return b.getAttribute("data-tab"); });
    var audio = await e2e.waitFor(function () {
      var page = $("[data-audio-page]");
      return page && page.getAttribute("data-load-state") !== "loading" && page.getAttribute("data-load-state") !== "idle" ? page : null;
    }, "the audio page settled");
    report.audio = {
      loadState: audio.getAttribute("data-load-state"),
      failed: e2e.text($("[data-audio-failed]", audio)),
      recorder: !!$("[data-ptt-recorder]", audio),
      micTest: !!$("[data-mic-test]", audio),
      // The device pickers are the page's own list boxes.
      devices: e2e.all("[data-list-select]", audio).length,
      toasts: e2e.texts("[data-toast]"),
    };

    // The profile: name and bio, then an avatar through the cropper.
    await openTab("account");
    var card = await e2e.waitFor("[data-profile-card]", "the profile card");
    e2e.fill($("#profile-name"), "  " + s.displayName + " ");
    e2e.fill($("#profile-bio"), s.bio);
    await e2e.pressControl("Kaydet", card);
    await e2e.waitFor(function () { return e2e.text($("[data-shown-name]", card)) === s.displayName; }, "the new shown name");
    report.saveDisabledAfter = e2e.control("Kaydet", card).disabled;
    await e2e.cropInto($("[data-file='avatar']", card), 300, 200, "avatar");
    await e2e.waitFor(function () { return $("button[data-avatar]", card).getAttribute("data-avatar") !== ""; }, "the new avatar");
    await avatarSettled();
    report.profile = profile();
    report.settingsStillOpen = !!$("[data-region='settings']");

    // Appearance: applied at once through the document's tokens.
    await openTab("appearance");
    e2e.press(await e2e.waitFor("[data-theme-choice='lacivert']", "the theme choice"));
    e2e.press(await e2e.waitFor("[data-accent-choice='mor']", "the accent choice"));
    e2e.press(await e2e.waitControl("Sıkışık görünüm"));
    var size = await e2e.waitFor(function () { return $("[data-appearance-page] input[type=range]"); }, "the font size slider");
    e2e.fill(size, "18");
    await e2e.wait(100);
    report.appearance = {
      theme: root.getAttribute("data-theme"),
      accent: root.getAttribute("data-accent"),
      density: root.getAttribute("data-density"),
      fontSize: root.style.fontSize,
      bg0: token("--bg0"),
      accentToken: token("--accent"),
      checked: e2e.all("[data-appearance-page] [role=radio][aria-checked=true]").map(function (r) {
        return r.getAttribute("data-theme-choice") || r.getAttribute("data-accent-choice");
      }),
    };

    // General: close to tray off, and an update check that ends in a settled state.
    await openTab("general");
    var tray = "Kapatınca sistem tepsisinde çalışmaya devam et";
    report.closeToTrayBefore = switchState(tray);
    e2e.press(await e2e.waitControl(tray));
    report.closeToTrayAfter = await kestroTest.until(function () {
      return switchState(tray) === "false" ? "false" : null;
    }, 2000) || switchState(tray);
    report.updateVersion = e2e.text(await e2e.waitFor(function () {
      var line = $("[data-update-version]");
      return line && e2e.text(line) !== "Güncellemeler" ? line : null;
    }, "the running version"));
    e2e.press(await e2e.waitFor("[data-update-button='check']", "the update check button"));
    var settled = await e2e.waitFor(function () {
      var button = $("[data-update-button]");
      var line = e2e.text($("[data-update-line]"));
      return button && !button.disabled && line ? line : null;
    }, "the update check to end", 30000);
    report.updateLine = settled;
    report.alerts = e2e.alerts();
    // Where the general page's switches are, for the screenshot taken when the report is in:
    // the knob's centre and a point of the track on the side the knob has left. Measured once
    // the knobs have stopped: on a loaded machine the pressed one may still be on its way.
    await e2e.waitFor(function () {
      return e2e.all("[data-region='settings'] [data-knob]").every(function (knob) {
        return knob.getAnimations().length === 0;
      });
    }, "the switches' knobs to settle");
    report.switches = e2e.all("[data-region='settings'] [role=switch]").map(function (track) {
      var box = track.getBoundingClientRect();
      var knob = $("[data-knob]", track).getBoundingClientRect();
      var on = track.getAttribute("aria-checked") === "true";
      return {
        label: e2e.nameOf(track),
        on: on,
        knob: { x: knob.left + knob.width / 2, y: knob.top + knob.height / 2 },
        track: { x: on ? box.left + box.height / 2 - 2 : box.right - box.height / 2 + 2, y: box.top + box.height / 2 },
      };
    });
  });
})();
