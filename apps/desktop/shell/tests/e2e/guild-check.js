// The page half of the guild test, injected after e2e-page.js and the run's settings
// (`guildSettings`: the server's address, the guild name). Ada creates a guild from the join
// dialog, a role, renames the guild and gives it an icon through the cropper, makes a private
// text channel open to the role, and an invite; the companion joins it as grace. Ada gives grace
// the role in the members tab (grace, now seeing the channel, writes in it), then kicks her.
// Ada has no administration tab; she signs out, and margaret, the operator, moves the guild to
// the pro plan in the administration view. Each step's findings go into the report.
(function () {
  "use strict";
  if (window.top !== window) return;
  var e2e = kestroE2e;
  var s = guildSettings;
  e2e.redirectSignIn(s.serverUrl);

  var $ = function (selector, root) { return (root || document).querySelector(selector); };
  // A name the server gave stands in its own bidirectional isolate inside a sentence.
  var named = function (name) { return "\u2068" + name + "\u2069"; };
  var toast = function (text) {
    return e2e.waitFor(function () {
      return e2e.texts("[role=status], [role=alert], [data-toast]").some(function (t) { return t.indexOf(text) >= 0; });
    }, "the toast \"" + text + "\"");
  };
  var openServerMenu = async function () {
    e2e.press(await e2e.waitFor("[data-server-menu]", "the server menu button"));
    await e2e.waitFor("[role=menu]", "the server menu");
  };
  var openServerSettings = async function (tab) {
    await openServerMenu();
    await e2e.pressControl("Sunucu ayarları");
    var screen = await e2e.waitFor("[data-server-settings]", "the server settings");
    // As a user's hand would: the screen settles (its first focus) before the next press.
    await e2e.wait(300);
    e2e.press(await e2e.waitFor(function () { return $("nav [data-tab='" + tab + "']", screen); }, "the tab " + tab));
    return screen;
  };
  var closeSettings = async function () {
    await e2e.pressControl("Kapat (Esc)");
    await e2e.waitFor(function () { return !$("[data-server-settings]") && !$("[data-region='settings']"); }, "the settings closed");
  };
  var confirmWith = async function (label) {
    var dialog = await e2e.waitFor(function () {
      var dialogs = e2e.all("[role=dialog]").filter(function (d) { return e2e.control(label, d); });
      return dialogs[dialogs.length - 1];
    }, "a confirmation with \"" + label + "\"");
    e2e.press(e2e.control(label, dialog));
  };
  var guildIdShown = function () {
    var current = e2e.all("[data-guild]").filter(function (g) { return g.getAttribute("title") === s.guildName; })[0];
    return current ? current.getAttribute("data-guild") : null;
  };

  e2e.run(async function (report) {
    report.shown = await e2e.signIn("ada", "kestro-ada");

    // The guild, from the rail's add button in create mode.
    await e2e.pressControl("Sunucu oluştur ya da katıl");
    await e2e.waitFor("[data-join-dialog]", "the join dialog");
    await e2e.pressControl("Kendi sunucunu oluştur");
    var name = await e2e.waitFor("#join-name", "the guild name field");
    e2e.fill(name, "  " + s.firstName + " ");
    await e2e.pressControl("Oluştur", $("[role=dialog]"));
    await toast(named(s.firstName) + " oluşturuldu");
    await e2e.waitFor(function () { return e2e.text($("[data-server-menu] span.truncate")) === s.firstName; }, "the new guild selected");
    report.createdChannels = e2e.texts("[data-channel] span.truncate");

    // A role, named in the role editor.
    var screen = await openServerSettings("roles");
    await e2e.pressControl("Rol oluştur", screen);
    await e2e.waitFor("[data-role-editor] [data-role='Yeni rol']", "the new role");
    var roleName = await e2e.waitFor(function () {
      var field = $("#role-name");
      return field && field.value === "Yeni rol" ? field : null;
    }, "the new role's name field");
    report.roleNameFocused = !!(await kestroTest.until(function () { return document.activeElement === $("#role-name"); }, 2000));
    if (!report.roleNameFocused) report.focusedInstead = document.activeElement && document.activeElement.outerHTML.slice(0, 200);
    e2e.fill(roleName, s.roleName);
    await e2e.waitFor("[data-role-editor] [data-role='" + s.roleName + "']", "the renamed role");

    // The overview: a new name, and an icon through the cropper.
    e2e.press(await e2e.waitFor("nav [data-tab='overview']", "the overview tab"));
    var guildName = await e2e.waitFor("#guild-name", "the guild name field");
    e2e.fill(guildName, s.guildName);
    await e2e.pressControl("Kaydet", screen);
    await e2e.waitFor(function () { return e2e.text($("[data-server-menu] span.truncate")) === s.guildName; }, "the renamed guild");
    var iconInput = await e2e.waitFor(function () { return $("[data-image='icon'] input[type=file]"); }, "the icon file field");
    await e2e.cropInto(iconInput, 400, 300, "icon");
    await e2e.waitFor(function () {
      var label = $("[data-image='icon'] label");
      return label && e2e.text(label) === "Değiştir";
    }, "the icon set on the guild");
    report.guildId = guildIdShown();
    var preview = await e2e.waitFor(function () {
      var img = $("[data-guild-preview] img");
      return img && img.complete ? img : null;
    }, "the icon in the preview card");
    report.iconSrc = preview.getAttribute("src");
    report.iconDrawn = preview.naturalWidth > 0;
    await closeSettings();

    // A private text channel that only the new role may see.
    await openServerMenu();
    await e2e.pressControl("Kanal oluştur");
    var dialog = await e2e.waitFor("[data-channel-dialog]", "the channel dialog");
    e2e.fill($("#channel-name"), "  " + s.channelInput + " ");
    e2e.press(await e2e.waitFor(function () { return e2e.control("Özel kanal", dialog); }, "the private switch"));
    var tick = await e2e.waitFor(function () {
      return e2e.all("label", dialog).filter(function (l) { return e2e.text(l) === s.roleName; }).map(function (l) {
        return $("input[type=checkbox]", l);
      })[0];
    }, "the role's check box");
    e2e.press(tick);
    report.roleTicked = tick.checked;
    await e2e.pressControl("Oluştur", dialog.closest("[role=dialog]"));
    await toast(named(s.channelName) + " kanalı oluşturuldu");
    await e2e.waitFor(function () {
      var current = $("[data-channel][aria-current='page'] span.truncate");
      return current && e2e.text(current) === s.channelName;
    }, "the new channel selected");

    // An invite from the server menu; the companion joins it as grace.
    await openServerMenu();
    await e2e.pressControl("Davet oluştur");
    var code = await e2e.waitFor(function () {
      var shown = e2e.text($("[data-invite-dialog] [data-invite-code]"));
      return shown && shown !== "—" && shown.indexOf("…") < 0 ? shown : null;
    }, "the invite code");
    report.inviteCode = code;
    await e2e.pressControl("Kapat", $("[role=dialog]"));
    await e2e.stage("invite", { code: code, guildId: report.guildId, channelName: s.channelName });

    // Grace shows up in the members tab; ada gives her the role.
    screen = await openServerSettings("members");
    var grace = await e2e.waitFor("[data-members-list] [data-member='grace']", "grace among the members", 30000);
    var dot = $("[data-avatar] [data-presence]", grace);
    report.graceAvatar = { avatar: !!$("[data-avatar]", grace), presence: dot ? dot.getAttribute("data-presence") : null };
    e2e.press(await e2e.waitFor(function () { return e2e.control("Grace Hopper için rol seç", grace); }, "grace's add-role chip"));
    var item = await e2e.waitFor(function () {
      return e2e.all("[role=menuitemcheckbox]").filter(function (i) { return e2e.text(i).indexOf(s.roleName) === 0; })[0];
    }, "the role in the role menu");
    e2e.press(item);
    await e2e.waitFor(function () { return $("[data-members-list] [data-member='grace'] [data-chip='" + s.roleName + "']"); }, "grace's role chip");
    e2e.key("Escape");
    await e2e.waitFor(function () { return !$("[role=menu]"); }, "the role menu closed");
    await e2e.stage("roleGiven", {});

    // With the role grace sees the private channel and writes in it.
    await closeSettings();
    report.graceMessage = await e2e.waitFor(function () {
      return e2e.texts("[data-message]").filter(function (m) { return m.indexOf(s.graceWrites) >= 0; })[0];
    }, "grace's message in the private channel", 30000);

    // Kicking grace asks first.
    screen = await openServerSettings("members");
    grace = await e2e.waitFor("[data-members-list] [data-member='grace']", "grace among the members");
    e2e.press(e2e.control("Grace Hopper kişisini sunucudan at", grace));
    await confirmWith("Sunucudan at");
    await toast(named("Grace Hopper") + " sunucudan atıldı");
    await e2e.waitFor(function () { return !$("[data-members-list] [data-member='grace']"); }, "grace gone from the members");
    report.membersAfterKick = e2e.all("[data-members-list] [data-member]").map(function (m) { return m.getAttribute("data-member"); });
    await closeSettings();
    await e2e.stage("kicked", {});

    // Ada is no operator: no administration tab. She signs out from the account page.
    e2e.key(",", { ctrlKey: true, code: "Comma" });
    var settings = await e2e.waitFor("[data-region='settings']", "the user settings");
    report.adaTabs = e2e.all("nav [data-tab]", settings).map(function (b) { return b.getAttribute("data-tab"); });
    e2e.press($("nav [data-tab='account']", settings));
    await e2e.waitFor("[data-account-page]", "the account page");
    await e2e.pressControl("Çıkış yap", $("[data-account-page]"));
    await confirmWith("Çıkış yap");
    await e2e.waitFor("#auth-username", "the sign-in screen after signing out", 30000);

    // Margaret, the operator, opens the administration view and changes the guild's plan.
    await e2e.signIn("margaret", "kestro-margaret");
    settings = await e2e.waitFor(function () {
      if (!$("[data-region='settings']")) e2e.key(",", { ctrlKey: true, code: "Comma" });
      return $("[data-region='settings'] nav [data-tab='admin']");
    }, "the administration tab for the operator", 30000);
    e2e.press(settings);
    await e2e.waitFor("[data-admin-counters]", "the administration counters");
    var row = await e2e.waitFor("[data-admin-guild='" + s.guildName + "']", "the new guild in the administration view");
    report.adminCounters = e2e.texts("[data-admin-counters] > *");
    report.adminUsers = e2e.all("[data-admin-user]").map(function (u) { return u.getAttribute("data-admin-user"); });
    report.adminPresences = e2e.all("[data-admin-user]").map(function (u) {
      var presence = $("[data-avatar] [data-presence]", u);
      return presence ? presence.getAttribute("data-presence") : null;
    });
    report.margaretChip = e2e.text($("[data-admin-user='margaret'] [data-app-chip]"));
    report.adminPlanBefore = $("select", row).value;
    e2e.choose($("select", row), "pro");
    await toast(named(s.guildName) + " artık Pro paketinde");
    report.adminPlanAfter = $("select", $("[data-admin-guild='" + s.guildName + "']")).value;
    report.alerts = e2e.alerts();
  });
})();
