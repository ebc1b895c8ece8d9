// Voice rooms against the demo backend: joining and leaving from a channel
// row, speaking marks, moving people by drag and drop, the statistics popover
// under a paused clock and the share picker's locks and remembered choices.
// Then the stream stage in a page that believes it runs in the shell: a fake
// shell flag and a bridge in this browser that records every command, so the
// rectangles reported at device pixel ratio 2 and the null on unmount show.
import { gone, hostedByTheShell, ok, openSettingsTab, shown, until, pageRunner } from "./frame.mjs";

/** @param {import("playwright-core").Page} page @param {string} name */
async function openGuild(page, name) {
  await page.locator(`nav[aria-label='Sunucular'] [data-guild][title='${name}']`).first().click();
  await until(page, shown(page.locator("[data-server-menu]", { hasText: name })), `guild ${name}`);
}

/** @param {import("playwright-core").Page} page @param {string} name */
const voiceRow = (page, name) => page.locator("[data-voice-channel]", { has: page.locator(`[data-voice-head][title*='${name}']`) });

/** @param {import("playwright-core").Page} page @param {string} channel */
async function join(page, channel) {
  await voiceRow(page, channel).locator("[data-voice-head]").click();
  await until(page, shown(page.locator("[data-voice-state]", { hasText: "Ses bağlı" })), `connected to ${channel}`);
}

const SERVER_LOST_LINE = "Ses sunucusuna bağlanıyor…";

/**
 * A status line of the sidebar as drawn (the voice panel's, or `selector`'s): its text, and
 * whether any of it is cut (wider or taller than its box, or than the sidebar).
 * @param {import("playwright-core").Page} page
 */
const stateLine = (page, selector = "[data-voice-state]") =>
  page.locator(selector).evaluate((node) => {
    const box = node.getBoundingClientRect();
    const panel = /** @type {HTMLElement} */ (node.closest("aside")).getBoundingClientRect();
    const cut =
      node.scrollWidth > node.clientWidth ||
      node.scrollHeight > node.clientHeight ||
      box.left < panel.left ||
      box.right > panel.right;
    return { text: node.textContent, cut };
  });

/** @param {import("playwright-core").Page} page */
const toastTexts = (page) => page.locator("[data-toast] p:first-child").allTextContents();

/** @param {import("playwright-core").Locator} row */
const memberNames = (row) => row.locator("[data-voice-member] [data-member-button]").evaluateAll((n) => n.map((b) => b.getAttribute("aria-label")?.split(",")[0]));

/**
 * @param {import("playwright-core").BrowserContext} context
 * @param {string} url
 * @param {{ check: (name: string, body: () => Promise<void>) => Promise<void>, same: (a: unknown, b: unknown, what: string) => void }} tools
 */
export async function runVoiceChecks(context, url, tools) {
  const { check, same } = tools;

  const onPage = pageRunner(context, url, same, { signInAs: "ada" });

  await check("voice: a click on an empty room joins it and opens its view; leaving empties it again", async () => {
    await onPage(async (page) => {
      await openGuild(page, "Kestro Ekibi");
      const lounge = voiceRow(page, "Sohbet odası");
      const head = lounge.locator("[data-voice-head]");
      same(await head.getAttribute("aria-label"), "Sohbet odası ses kanalı, boş", "empty room label");
      same(await lounge.getByText("katılmak için tıkla").count(), 1, "join hint");
      await head.click();
      await until(page, shown(page.locator("[data-voice-view]")), "voice view");
      await until(page, shown(page.locator("[data-voice-state]", { hasText: "Bağlanıyor…" })), "connecting");
      await join(page, "Sohbet odası");
      same(await memberNames(lounge), ["ada"], "own row in the room");
      same(await head.getAttribute("title"), "Sohbet odası", "title while inside");
      same(await page.locator("[data-tile]").count(), 1, "own tile");
      const panel = page.locator("[data-region='voice-panel']");
      ok((await panel.textContent())?.includes("Sohbet odası / Kestro Ekibi") ?? false, "channel and guild in the panel");
      await panel.getByRole("button", { name: "Bağlantıyı kes" }).click();
      await until(page, gone(panel), "panel gone after leaving");
      same(await memberNames(lounge), [], "room empty again");
      same(await page.locator("[data-voice-view-join]").count(), 1, "join button back in the view");
    });
  });

  await check("voice: a full room is disabled, speaking and muted people are marked", async () => {
    await onPage(async (page) => {
      await openGuild(page, "Kestro Ekibi");
      const meeting = voiceRow(page, "Toplantı odası");
      same(await meeting.locator("[data-voice-head]").isDisabled(), true, "full room disabled");
      same(await meeting.locator("[data-voice-count]").textContent(), "5/5", "count of a full room");
      const bot = meeting.locator("[data-voice-member] [data-member-button][aria-label^='Kestro Bot']");
      await until(page, async () => (await bot.getAttribute("aria-label"))?.includes("Konuşuyor") ?? false, "the bot speaks");
      same(await meeting.locator("[data-voice-member][data-speaking] [data-avatar][data-speaking]").count() >= 1, true, "speaking ring");
      const mert = meeting.locator("[data-voice-member] [data-member-button][aria-label^='Mert Kaya']");
      same(await mert.getAttribute("aria-label"), "Mert Kaya, Mikrofon kapalı", "muted member never speaks");
      ok((await meeting.locator("[data-voice-member] [data-member-button][aria-label^='Burak Şahin']").getAttribute("aria-label"))?.endsWith("CANLI") ?? false, "live mark");
      const names = await memberNames(meeting);
      same(names, [...names].sort((a, b) => (a ?? "").localeCompare(b ?? "", "tr")), "sorted by name");
    });
  });

  await check("voice: a full room refuses oneself; dragging a member onto another room moves them", async () => {
    await onPage(async (page) => {
      await openGuild(page, "Kestro Ekibi");
      const meeting = voiceRow(page, "Toplantı odası");
      const game = voiceRow(page, "Oyun odası");
      const lounge = voiceRow(page, "Sohbet odası");
      await join(page, "Sohbet odası");
      // Oneself onto the full room: nothing is joined.
      await lounge.locator("[data-voice-member] [data-member-button][aria-label^='ada']").dragTo(meeting.locator("[data-voice-head]"));
      await page.clock.runFor(1500);
      same(await memberNames(lounge), ["ada"], "still in the lounge");
      same((await memberNames(meeting)).length, 5, "meeting room unchanged");
      same(await page.locator("[data-drop-target]").count(), 0, "no drop mark left");

      const elif = meeting.locator("[data-voice-member] [data-member-button][aria-label^='Elif Yıldız']");
      same(await elif.getAttribute("draggable"), "true", "the owner may drag others");
      same(await elif.getAttribute("title"), "Başka bir sesli kanala sürükleyerek taşı", "drag hint");
      await elif.dragTo(game.locator("[data-voice-head]"));
      await until(page, async () => (await memberNames(game)).includes("Elif Yıldız"), "Elif moved");
      ok(!(await memberNames(meeting)).includes("Elif Yıldız"), "Elif left the meeting room");
      same(await page.locator("[data-drop-target]").count(), 0, "no drop mark after the drop");
    });
  });

  await check("voice: without the right to move, other members cannot be dragged", async () => {
    await onPage(async (page) => {
      await openGuild(page, "Kod Kulübü");
      const study = voiceRow(page, "Çalışma odası");
      const can = study.locator("[data-voice-member] [data-member-button][aria-label^='Can Demir']");
      same(await can.getAttribute("draggable"), "false", "not draggable");
      await can.dragTo(voiceRow(page, "Sohbet").locator("[data-voice-head]"));
      await page.clock.runFor(1500);
      ok((await memberNames(study)).includes("Can Demir"), "Can stays");
    });
  });

  await check("voice: the statistics popover waits for samples, then charts them; the details switch is remembered", async () => {
    await onPage(async (page) => {
      await openGuild(page, "Kestro Ekibi");
      await join(page, "Sohbet odası");
      const signal = page.locator("[data-signal]");
      same(await page.locator("[data-region='voice-panel']").getAttribute("data-quality"), "good", "quality from the connection's ping");
      await signal.click();
      const popover = page.getByRole("dialog", { name: "Bağlantı" });
      await until(page, shown(popover), "popover");
      if ((await popover.locator("[data-stats-waiting]").count()) === 0) {
        // A sample may already have arrived with the connect; the waiting line then is gone.
        ok((await popover.locator("[data-stat='ping']").count()) === 1, "ping or waiting line");
      }
      await page.clock.runFor(4000);
      await until(page, shown(popover.locator("[data-stat='ping']")), "first sample");
      ok(/^\d+ ms$/.test((await popover.locator("[data-stat='ping']").textContent()) ?? ""), "ping in ms");
      ok((await popover.locator("[data-sparkline] polyline").count()) >= 1, "ping line drawn");
      same(await popover.locator("[data-stats-rows]").count(), 0, "details closed by default");
      await popover.locator("[data-stats-details]").click();
      same(await popover.locator("[data-stats-row]").count(), 4, "four detail rows");
      same(await page.evaluate(() => localStorage.getItem("kestro.stats.details")), "1", "stored open");
      // A press on the signal closes the popover, and the same click does not reopen it.
      await signal.click();
      await until(page, gone(popover), "closed by the press");
      await page.clock.runFor(400);
      await signal.click();
      await until(page, shown(popover.locator("[data-stats-rows]")), "details still open on reopen");
    });
  });

  await check("share: the free plan locks the larger choices, auto starts as 720p, and the choices are remembered", async () => {
    await onPage(async (page) => {
      await openGuild(page, "Hafta Sonu Oyuncuları");
      await join(page, "Bekleme");
      await page.locator("[data-open-share]").click();
      const picker = page.getByRole("dialog", { name: "Ne paylaşmak istiyorsun?" });
      await until(page, shown(picker.locator("[data-source='window-terminal']")), "windows listed");
      await picker.locator("[data-source='window-terminal']").click();
      const settings = page.getByRole("dialog", { name: "Ekranını paylaş" });
      const option = (/** @type {string} */ group, /** @type {string} */ name) =>
        settings.getByRole("radiogroup", { name: group }).getByRole("radio", { name, exact: true });
      const lockOf = async (/** @type {string} */ group, /** @type {string} */ name) => {
        const radio = option(group, name);
        return (await radio.getAttribute("aria-disabled")) === "true" ? await radio.getAttribute("title") : null;
      };
      same(
        [await lockOf("Kalite", "720p"), await lockOf("Kalite", "1080p"), await lockOf("Kalite", "1440p"), await lockOf("Kalite", "Kaynak")],
        [null, "Sunucunun planı bu seçeneğe izin vermiyor", "Yeni sunucuya geçince açılacak", "Yeni sunucuya geçince açılacak"],
        "quality locks",
      );
      same(await lockOf("Kare hızı", "60"), "Yeni sunucuya geçince açılacak", "60 fps lock");
      await option("Kalite", "1080p").click({ force: true });
      same(await option("Kalite", "Otomatik").getAttribute("aria-checked"), "true", "a locked option is not chosen");
      await settings.locator("[data-share-start]").click();
      await until(page, shown(page.locator("[data-sharing]")), "sharing");
      ok((await page.locator("[data-sharing]").textContent())?.includes("1280×720") ?? false, "auto went as 720p");
      same(
        JSON.parse((await page.evaluate(() => localStorage.getItem("kestro.sharePrefs"))) ?? "null"),
        { resolution: "auto", fps: 30, content: "motion", cursor: true, audio: "app" },
        "stored choices",
      );
      await page.locator("[data-stop-share]").click();
      await until(page, shown(page.locator("[data-open-share]")), "share button back");

      // A screen shows the stored "app" as the whole system's sound; the stored value stays.
      await page.locator("[data-open-share]").click();
      await until(page, shown(picker), "picker again");
      await picker.getByRole("radio", { name: "Ekranlar" }).click();
      await until(page, shown(picker.locator("[data-source='screen-1']")), "screens listed");
      same(await picker.locator("[data-source='screen-1']").textContent().then((t) => t?.includes("Ekran 1") && t.includes("Ana ekran · 2560×1440")), true, "screen name and subtitle");
      await picker.locator("[data-source='screen-1']").click();
      same(await option("Ses", "Tüm sistem sesi").getAttribute("aria-checked"), "true", "screen audio shown as system");
      await option("Kare hızı", "15").click();
      await settings.locator("[data-share-start]").click();
      await until(page, shown(page.locator("[data-sharing]")), "sharing the screen");
      const stored = JSON.parse((await page.evaluate(() => localStorage.getItem("kestro.sharePrefs"))) ?? "null");
      same([stored.fps, stored.audio], [15, "app"], "new frame rate stored, audio kept");
    });
  });

  await check("share: the standard plan allows 1080p but keeps 60 fps locked", async () => {
    await onPage(async (page) => {
      await openGuild(page, "Kod Kulübü");
      await join(page, "Sohbet");
      await page.locator("[data-open-share]").click();
      const picker = page.getByRole("dialog", { name: "Ne paylaşmak istiyorsun?" });
      await until(page, shown(picker.locator("[data-source='window-code']")), "windows listed");
      await picker.locator("[data-source='window-code']").click();
      const settings = page.getByRole("dialog", { name: "Ekranını paylaş" });
      const radio = (/** @type {string} */ group, /** @type {string} */ name) =>
        settings.getByRole("radiogroup", { name: group }).getByRole("radio", { name, exact: true });
      same(await radio("Kalite", "1080p").getAttribute("aria-disabled"), null, "1080p open");
      same(await radio("Kalite", "1440p").getAttribute("title"), "Yeni sunucuya geçince açılacak", "1440p locked by the cap");
      same(await radio("Kare hızı", "60").getAttribute("title"), "Yeni sunucuya geçince açılacak", "60 fps locked by the cap");
      await settings.locator("[data-share-start]").click();
      await until(page, shown(page.locator("[data-sharing]")), "sharing");
      ok((await page.locator("[data-sharing]").textContent())?.includes("1920×1080") ?? false, "auto went as 1080p");
    });
  });

  for (const [width, height] of [
    [1280, 800],
    [940, 600],
  ]) {
    await check(`voice: joined with no sound server, the panel says so whole at ${width}×${height}, and so does Settings; its return clears both`, async () => {
      await onPage(
        async (page) => {
          await page.evaluate(() => /** @type {any} */ (window).__kestroMock.soundServer(false));
          await openGuild(page, "Kestro Ekibi");
          await voiceRow(page, "Sohbet odası").locator("[data-voice-head]").click();
          await until(page, shown(page.locator("[data-voice-state]", { hasText: SERVER_LOST_LINE })), "the sound server's line");
          await page.clock.runFor(1500);
          same(await stateLine(page), { text: SERVER_LOST_LINE, cut: false }, "state line");
          same(await stateLine(page, "[data-voice-line]"), { text: "Bağlanıyor…", cut: false }, "own line");
          same(await toastTexts(page), ["Ses sunucusu yanıt vermiyor"], "the one notice, no device's");

          await openSettingsTab(page, "audio");
          const audio = page.locator("[data-audio-page]");
          await until(page, async () => (await audio.getAttribute("data-load-state")) === "ready", "audio settings loaded without the lists");
          same(await audio.locator("[data-sound-server-lost] p").allTextContents(), [
            "Ses sunucusu yanıt vermiyor",
            "Kestro yeniden bağlanmaya çalışıyor. Sunucu dönünce mikrofon ve ses çıkışı kendiliğinden açılır.",
          ], "the settings' notice");
          same(await audio.locator("[data-audio-failed], [data-devices-failed]").count(), 0, "no load failure beside it");

          await page.evaluate(() => /** @type {any} */ (window).__kestroMock.soundServer(true));
          await until(page, gone(audio.locator("[data-sound-server-lost]")), "the settings' notice gone");
          await page.keyboard.press("Escape");
          await until(page, shown(page.locator("[data-voice-state]", { hasText: "Ses bağlı" })), "connected again");
          same(await page.locator("[data-voice-line]").textContent(), "Ses bağlı", "own line again");
          await until(page, async () => (await toastTexts(page)).length === 0, "notice gone");
        },
        { width, height },
      );
    });
  }

  await checkStageBridge(context, url, tools);
  await checkOutageAtStart(context, url, tools);
}

const ME = { id: "1000", username: "ada", displayName: null, avatar: null, banner: null, bio: null, bot: false, serverUrl: "http://127.0.0.1" };
const STREAMER = { id: "1001", username: "burak", displayName: "Burak Şahin", avatar: null, banner: null, bio: null, bot: false };
const ALL = "16777216";

/** @param {string} userId @param {object} flags */
const state = (userId, flags = {}) => ({
  guildId: "2000", userId, channelId: "2002", selfMute: false, selfDeaf: false, serverMute: false, serverDeaf: false,
  streaming: false, watching: [], away: false, movedBy: null, ...flags,
});

const SNAPSHOT = {
  me: ME,
  guilds: [
    {
      guild: { id: "2000", name: "Köprü", ownerId: ME.id, plan: "pro", icon: null, banner: null },
      roles: [{ id: "2000", guildId: "2000", name: "@everyone", color: 0, position: 0, permissions: ALL, hoist: false, mentionable: false }],
      channels: [
        { id: "2001", guildId: "2000", kind: "text", name: "genel", parentId: null, position: 0, topic: null, voice: null, permissionOverwrites: [] },
        {
          id: "2002", guildId: "2000", kind: "voice", name: "Oda", parentId: null, position: 1, topic: null,
          voice: { maxUsers: null, audioProfile: "voice", maxBitrateKbps: 96, forcePushToTalk: false }, permissionOverwrites: [],
        },
      ],
      members: [ME, STREAMER].map((user) => ({ member: { userId: user.id, guildId: "2000", nick: null, roleIds: [], joinedAt: 0 }, user })),
      voiceStates: [state(ME.id), state(STREAMER.id, { streaming: true })],
      permissions: ALL,
      channelPermissions: [],
      presences: [],
      presenceVersion: 0,
    },
  ],
  connection: { state: "connected", pingMs: 12 },
  voice: { state: "connected", guildId: "2000", channelId: "2002", selfMute: false, selfDeaf: false },
  status: "online",
  dms: [],
  relationships: [],
};

/** Replies of the fake shell; anything else answers null. */
const REPLIES = {
  session_restore: ME,
  get_snapshot: SNAPSHOT,
  get_user_volumes: {},
  get_update_status: { state: "idle" },
  list_messages: [],
  "plugin:app|version": "0.1.21",
  "plugin:window|is_maximized": false,
};

/**
 * A page the shell starts (or reloads) while in a call during a sound-server outage: the core's
 * snapshot says so, and the page shows it at once.
 * @param {import("playwright-core").BrowserContext} context
 * @param {string} url
 * @param {{ check: (name: string, body: () => Promise<void>) => Promise<void>, same: (a: unknown, b: unknown, what: string) => void }} tools
 */
async function checkOutageAtStart(context, url, tools) {
  const { check, same } = tools;
  await check("voice: a page started in a call while the sound server is away shows it from the snapshot, in the panel and in Settings", async () => {
    const page = await context.newPage();
    /** @type {string[]} */
    const errors = [];
    page.on("pageerror", (e) => errors.push(e.message));
    try {
      await page.setViewportSize({ width: 940, height: 600 });
      await hostedByTheShell(page);
      /** @type {Record<string, unknown>} */
      const replies = {
        ...REPLIES,
        get_snapshot: { ...SNAPSHOT, soundServerLost: true },
        get_audio_settings: {
          inputDevice: null, outputDevice: null, echoCancellation: true, noiseSuppression: "standard", autoGain: true,
          highPass: true, gate: { mode: "auto" }, inputGain: 1, outputVolume: 1, effectsVolume: 1,
        },
      };
      await page.route("**/ipc/**", (route) => {
        const command = decodeURIComponent(new URL(route.request().url()).pathname.slice("/ipc/".length));
        // The device lists fail as the core's do without a server.
        if (command === "list_audio_devices")
          return route.fulfill({ status: 400, contentType: "application/json", body: JSON.stringify({ code: 10008, message: "audio: audio device error: Connection refused" }) });
        const reply = Object.hasOwn(replies, command) ? replies[command] : null;
        return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(reply) });
      });
      await page.goto(url + "/index.html");
      const line = page.locator("[data-voice-state]");
      await line.waitFor({ timeout: 5000 });
      await page.waitForFunction((text) => document.querySelector("[data-voice-state]")?.textContent === text, SERVER_LOST_LINE);
      same(await stateLine(page), { text: SERVER_LOST_LINE, cut: false }, "state line");
      same(await stateLine(page, "[data-voice-line]"), { text: "Bağlanıyor…", cut: false }, "own line");
      same(await toastTexts(page), ["Ses sunucusu yanıt vermiyor"], "notice");
      await page.keyboard.press("Control+,");
      await page.locator("[data-region='settings'] nav [data-tab='audio']").click();
      await page.locator("[data-audio-page] [data-sound-server-lost]").waitFor({ timeout: 5000 });
      await page.locator("[data-audio-page][data-load-state='ready']").waitFor({ timeout: 5000 });
      same(await page.locator("[data-audio-failed], [data-devices-failed]").count(), 0, "no load failure beside it");
      same(errors, [], "page errors");
    } finally {
      await page.close();
    }
  });
}

/**
 * @param {import("playwright-core").BrowserContext} context
 * @param {string} url
 * @param {{ check: (name: string, body: () => Promise<void>) => Promise<void>, same: (a: unknown, b: unknown, what: string) => void }} tools
 */
async function checkStageBridge(context, url, tools) {
  const { check, same } = tools;
  await check("stage: in the shell the stage reports its rectangle in physical pixels at ratio 2, anew on resize, and null when it goes", async () => {
    const page = await context.newPage();
    /** @type {Array<{ command: string, args: any }>} */
    const calls = [];
    /** @type {string[]} */
    const errors = [];
    page.on("pageerror", (e) => errors.push(e.message));
    try {
      const cdp = await context.newCDPSession(page);
      const metrics = (/** @type {number} */ width) =>
        cdp.send("Emulation.setDeviceMetricsOverride", { width, height: 800, deviceScaleFactor: 2, mobile: false });
      await metrics(1280);
      await hostedByTheShell(page);
      await page.route("**/ipc/**", (route) => {
        const request = route.request();
        const command = decodeURIComponent(new URL(request.url()).pathname.slice("/ipc/".length));
        ok(request.headers()["x-kestro-bridge"] === "1", `bridge header on ${command}`);
        calls.push({ command, args: request.postDataJSON() });
        const reply = Object.hasOwn(REPLIES, command) ? REPLIES[/** @type {keyof typeof REPLIES} */ (command)] : null;
        return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(reply) });
      });
      await page.goto(url + "/index.html");
      const head = page.locator("[data-voice-channel='2002'] [data-voice-head]");
      await head.waitFor({ timeout: 5000 }).catch(async (error) => {
        throw new Error(`${error}\n${JSON.stringify(calls.map((c) => c.command))}\n${errors.join("\n")}\n${await page.locator("body").innerText()}`);
      });
      await head.click();
      await page.locator("[data-tile-watch='1001']").click();
      const stage = page.locator("[data-stream-stage='1001']");
      await stage.waitFor();
      const viewports = () => calls.filter((c) => c.command === "set_inline_viewport").map((c) => c.args.rect);
      const expected = async () =>
        stage.evaluate((node) => {
          const box = node.getBoundingClientRect();
          const px = (/** @type {number} */ v) => Math.max(0, Math.round(v * 2));
          return { x: px(box.left), y: px(box.top), width: px(box.width), height: px(box.height) };
        });
      await page.waitForFunction(() => document.documentElement.hasAttribute("data-underlay"));
      await waitFor(async () => JSON.stringify(viewports().at(-1)) === JSON.stringify(await expected()), "first rectangle");
      ok(calls.some((c) => c.command === "show_inline_stream" && c.args.userId === "1001"), "inline view shown");
      ok(calls.some((c) => c.command === "watch_stream" && c.args.popout === false), "watched without a window");
      same(await stage.getAttribute("aria-label"), "Burak Şahin yayını", "stage label");
      same(await page.getByText("Demo: yayın burada oynar").count(), 0, "no demo picture in the shell");
      const before = viewports().length;
      await metrics(1100);
      await waitFor(async () => viewports().length > before && JSON.stringify(viewports().at(-1)) === JSON.stringify(await expected()), "rectangle after resize");
      ok((viewports().at(-1)?.width ?? 0) < (viewports()[0]?.width ?? 0), "narrower after resize");

      // Full screen hands the hole over to the window-wide stage without a null in between.
      const handOver = viewports().length;
      await stage.hover();
      await page.locator("[data-stage-fullscreen]").click();
      const full = page.locator("[data-stream-stage='1001'][data-fullscreen]");
      await full.waitFor();
      same(await page.locator("[data-stream-stage]").count(), 1, "one stage while full screen");
      await waitFor(async () => JSON.stringify(viewports().at(-1)) === JSON.stringify({ x: 0, y: 0, width: 2200, height: 1600 }), "whole window");
      ok(calls.some((c) => c.command === "set_fullscreen" && c.args.enabled === true), "window full screen");
      await page.keyboard.press("Escape");
      await page.locator("[data-stream-stage='1001']:not([data-fullscreen])").waitFor();
      ok(calls.some((c) => c.command === "set_fullscreen" && c.args.enabled === false), "window back");
      await waitFor(async () => JSON.stringify(viewports().at(-1)) === JSON.stringify(await expected()), "rectangle back in the view");
      same(viewports().slice(handOver).includes(null), false, "no null during the hand-over");

      // Another view parks the stream; coming back resumes it.
      await page.locator("[data-channel='2001']").click();
      await stage.waitFor({ state: "detached" });
      await waitFor(async () => viewports().at(-1) === null, "parked");
      ok(calls.some((c) => c.command === "hide_inline_stream"), "inline view hidden when parked");
      const parkedAt = calls.length;
      await head.click();
      await stage.waitFor();
      await waitFor(async () => JSON.stringify(viewports().at(-1)) === JSON.stringify(await expected()), "rectangle after resuming");
      ok(calls.slice(parkedAt).some((c) => c.command === "show_inline_stream" && c.args.userId === "1001"), "resumed inline");

      await stage.hover();
      await page.locator("[data-stage-stop]").click();
      await stage.waitFor({ state: "detached" });
      await waitFor(async () => viewports().at(-1) === null, "null on unmount");
      same(await page.evaluate(() => document.documentElement.hasAttribute("data-underlay")), false, "underlay attribute removed");
      ok(calls.some((c) => c.command === "stop_watching" && c.args.userId === "1001"), "stopped watching");
      same(errors, [], "page errors");
    } finally {
      await page.close();
    }
  });
}

/** Real time here: the fake shell's page runs its own clock. */
async function waitFor(/** @type {() => Promise<boolean>} */ condition, /** @type {string} */ what) {
  for (let i = 0; i < 100; i++) {
    if (await condition()) return;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error(`never happened: ${what}`);
}
