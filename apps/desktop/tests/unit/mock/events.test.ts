import { describe, expect, it, vi } from "vitest";
import { pageImageUrl } from "../../../src/lib/images";
import { MockBackend } from "../../../src/lib/mock/backend";
import type { Message } from "../../../src/lib/types";
import { demo, failure, gatewayEvents, memoryStorage, ofType, settle, textChannel, useFakeClock, type ClientEvent } from "./harness";

useFakeClock();

describe("event delivery", () => {
  it("delivers one microtask after the change, a separate copy to each handler", async () => {
    const { mock, guilds } = await demo();
    const general = textChannel(guilds[0]!, "genel").id;
    const a: ClientEvent[] = [];
    const b: ClientEvent[] = [];
    await mock.onEvent((e) => a.push(e as ClientEvent));
    const stop = await mock.onEvent((e) => b.push(e as ClientEvent));
    const [first] = (await settle(mock.listMessages(general, null, 1))) as Message[];
    const deleting = mock.deleteMessage(general, first!.id);
    await vi.advanceTimersByTimeAsync(120);
    await deleting;
    expect(a).toHaveLength(1);
    expect(a[0]).toEqual(b[0]);
    expect(a[0]).not.toBe(b[0]);
    stop();
    await settle(mock.setStatus("idle"));
    expect(b).toHaveLength(1);
    expect(a.length).toBeGreaterThan(1);
  });

  it("is not changed inside by a handler that changes its event", async () => {
    const { mock, guilds, me } = await demo();
    const general = textChannel(guilds[0]!, "genel").id;
    await mock.onEvent((e) => {
      const event = e as ClientEvent;
      if (event.type === "messageAck") {
        event.data.message.content = "değişti";
        event.data.message.attachments.push({ id: "x" });
      }
      if (event.type === "gateway" && event.data.t === "messageCreate") event.data.d.mentions.push("1");
    });
    await settle(mock.sendMessage(general, "asıl metin"), 900);
    const [last] = ((await settle(mock.listMessages(general, null, 1))) as Message[]).filter((m) => m.authorId === me!.id);
    expect(last).toMatchObject({ content: "asıl metin", attachments: [], mentions: [] });
  });

  it("keeps replies apart from its own data", async () => {
    const { mock } = await demo();
    const snapshot = (await settle(mock.getSnapshot())) as any;
    snapshot.guilds[0].guild.name = "başka";
    snapshot.guilds[0].members.length = 0;
    snapshot.me.username = "başka";
    const again = (await settle(mock.getSnapshot())) as any;
    expect(again.guilds[0].guild.name).not.toBe("başka");
    expect(again.guilds[0].members).toHaveLength(15);
    expect(again.me.username).toBe("ada");
  });

  it("does not let a sent event follow later changes of the world", async () => {
    const { mock, events, guilds } = await demo();
    const g = guilds[0]!;
    const role = g.roles.find((r) => r.id !== g.guild.id)!;
    await settle(mock.updateRole(g.guild.id, role.id, { name: "birinci" }));
    await settle(mock.updateRole(g.guild.id, role.id, { name: "ikinci" }));
    expect(gatewayEvents(events, "guildRoleUpdate").map((r) => r.name)).toEqual(["birinci", "ikinci"]);
  });
});

describe("friends", () => {
  it("sends a request that turns into a friendship after 2.5 s", async () => {
    const { mock, events } = await demo();
    const request = (await settle(mock.addFriend("  MERT "), 200)) as any;
    expect(request).toMatchObject({ kind: "outgoing", user: { username: "mert" } });
    await vi.advanceTimersByTimeAsync(2400);
    expect(gatewayEvents(events, "relationshipAdd").map((r) => r.kind)).toEqual(["outgoing"]);
    await vi.advanceTimersByTimeAsync(200);
    expect(gatewayEvents(events, "relationshipAdd").at(-1)).toMatchObject({ kind: "friend", presence: { status: "idle" } });
    // An existing friendship comes back unchanged.
    expect(await settle(mock.addFriend("mert"))).toMatchObject({ kind: "friend" });
    expect(gatewayEvents(events, "relationshipAdd")).toHaveLength(2);
  });

  it("does not befriend a request that was removed before it was answered", async () => {
    const { mock, events } = await demo();
    const request = (await settle(mock.addFriend("kaan"), 200)) as any;
    await settle(mock.removeFriend(request.user.id), 150);
    await vi.advanceTimersByTimeAsync(3000);
    expect(gatewayEvents(events, "relationshipAdd").map((r) => r.kind)).toEqual(["outgoing"]);
    expect(gatewayEvents(events, "relationshipRemove")).toEqual([{ userId: request.user.id }]);
  });

  it("starts with one online friend and one incoming request", async () => {
    const { mock } = await demo();
    const snapshot = (await settle(mock.getSnapshot())) as any;
    expect(snapshot.relationships.map((r: any) => [r.kind, r.presence?.status])).toEqual([
      ["friend", "online"],
      ["incoming", undefined],
    ]);
  });

  it("accepts the incoming request as an online friend", async () => {
    const { mock } = await demo();
    const snapshot = (await settle(mock.getSnapshot())) as any;
    const incoming = snapshot.relationships.find((r: any) => r.kind === "incoming");
    expect(await settle(mock.acceptFriend(incoming.user.id))).toMatchObject({ kind: "friend", presence: { status: "online" } });
  });

  it.each([
    ["oneself", "ada", { code: 40000, message: "cannot befriend yourself" }],
    ["the bot", "kestrobot", { code: 40400, message: "not found" }],
    ["a stranger", "kimse", { code: 40400, message: "not found" }],
  ])("refuses to befriend %s", async (_, name, expected) => {
    const { mock } = await demo("ada");
    expect(await failure(mock.addFriend(name))).toEqual(expected);
  });
});

describe("direct messages", () => {
  it("reuses a two-person conversation and makes groups owned by the user", async () => {
    const { mock, guilds, events, me } = await demo();
    const [a, b] = guilds[0]!.members.filter((m) => m.member.userId !== me!.id).map((m) => m.member.userId);
    const first = (await settle(mock.openDm([a!]))) as any;
    expect(first).toMatchObject({ ownerId: null, name: null });
    expect(first.id).toMatch(/^[0-9A-Z]{26}$/);
    expect(((await settle(mock.openDm([a!]))) as any).id).toBe(first.id);
    const group = (await settle(mock.openDm([a!, b!], "Plan"))) as any;
    expect(group).toMatchObject({ ownerId: me!.id, name: "Plan" });
    expect(group.recipients.map((u: any) => u.id)).toEqual([me!.id, a, b]);
    expect(gatewayEvents(events, "dmCreate").map((d) => d.id)).toEqual([first.id, group.id]);
    await mock.leaveDm(group.id);
    expect(gatewayEvents(events, "dmDelete")).toEqual([{ id: group.id }]);
  });
});

describe("audio and sharing", () => {
  it("reports the unplugged microphone 350 ms after it is chosen, and its input back once another is", async () => {
    const { mock, events } = await demo();
    const devices = (await settle(mock.listAudioDevices())) as any;
    expect(devices.inputs).toHaveLength(4);
    expect(devices.outputs).toHaveLength(3);
    expect(devices.inputs.filter((d: any) => d.isDefault)).toEqual([devices.inputs[0]]);
    const unplugged = devices.inputs.find((d: any) => /bağlı değil/.test(d.name));
    const settings = (await settle(mock.getAudioSettings())) as any;
    await settle(mock.setAudioSettings({ ...settings, inputDevice: unplugged.id }), 20);
    await vi.advanceTimersByTimeAsync(340);
    expect(ofType(events, "deviceError")).toEqual([]);
    await vi.advanceTimersByTimeAsync(10);
    expect(ofType(events, "deviceError")).toEqual([{ input: true, message: "device not available" }]);
    expect(await settle(mock.getAudioSettings())).toMatchObject({ inputDevice: unplugged.id });
    expect(ofType(events, "deviceRecovered")).toEqual([]);

    // Another setting with the unplugged one still chosen brings nothing back.
    await settle(mock.setAudioSettings({ ...settings, inputDevice: unplugged.id, autoGain: false }), 20);
    await vi.advanceTimersByTimeAsync(400);
    expect(ofType(events, "deviceRecovered")).toEqual([]);
    await settle(mock.setAudioSettings({ ...settings, inputDevice: null }), 20);
    await vi.advanceTimersByTimeAsync(340);
    expect(ofType(events, "deviceRecovered")).toEqual([]);
    await vi.advanceTimersByTimeAsync(10);
    expect(ofType(events, "deviceRecovered")).toEqual([{ input: true }]);
    await settle(mock.setAudioSettings({ ...settings, inputDevice: null }), 20);
    await vi.advanceTimersByTimeAsync(400);
    expect(ofType(events, "deviceRecovered")).toHaveLength(1);
  });

  it("says the sound server is lost while its engine runs without one, in events and in the snapshot", async () => {
    const { mock, events, guilds } = await demo();
    // What the page would read now: the events so far, and the snapshot's field.
    const now = async () => {
      const { soundServerLost } = (await settle(mock.getSnapshot())) as { soundServerLost: boolean };
      return [ofType(events, "soundServer"), soundServerLost];
    };
    mock.hook.soundServer(false);
    // No engine runs yet: nothing is reaching for the server.
    expect(await now()).toEqual([[], false]);
    expect((await failure(mock.listAudioDevices())).code).toBe(10008);

    const room = guilds.flatMap((g) => g.channels).find((c) => c.kind === "voice")!;
    await settle(mock.joinVoice(room.id));
    expect(await now()).toEqual([[{ answering: false }], true]);
    await vi.advanceTimersByTimeAsync(500);
    expect(ofType(events, "audioLevels").every((l) => l.inputDb === -100 && !l.speaking)).toBe(true);

    mock.hook.soundServer(true);
    expect(await now()).toEqual([[{ answering: false }, { answering: true }], false]);
    expect((await settle(mock.listAudioDevices())) as any).toHaveProperty("inputs");
    // Leaving releases the engine: the outage is no longer reported.
    mock.hook.soundServer(false);
    await settle(mock.leaveVoice());
    expect(await now()).toEqual([[false, true, false, true].map((answering) => ({ answering })), false]);
  });

  it("starts with the documented audio settings", async () => {
    const mock = new MockBackend({ seed: 1, storage: memoryStorage() });
    expect(await settle(mock.getAudioSettings())).toEqual({
      inputDevice: null,
      outputDevice: null,
      echoCancellation: true,
      noiseSuppression: "standard",
      autoGain: true,
      highPass: true,
      gate: { mode: "auto" },
      inputGain: 1,
      outputVolume: 1,
      effectsVolume: 1,
    });
  });

  it("ticks audio levels every 50 ms while the microphone test runs", async () => {
    const { mock, events } = await demo();
    await mock.setMicTest(true);
    await vi.advanceTimersByTimeAsync(500);
    const levels = ofType(events, "audioLevels");
    expect(levels).toHaveLength(10);
    for (const l of levels) {
      expect(l.inputDb).toBeGreaterThanOrEqual(-100);
      expect(l.inputDb).toBeLessThanOrEqual(0);
      expect(l.voiceDb).toBe(l.speaking ? Math.min(0, l.inputDb + 3) : -100);
    }
    await mock.setMicTest(false);
    await vi.advanceTimersByTimeAsync(500);
    expect(ofType(events, "audioLevels")).toHaveLength(10);
  });

  it("keeps the push-to-talk gate closed until the key is pressed", async () => {
    const { mock, events } = await demo();
    const settings = (await settle(mock.getAudioSettings())) as any;
    await settle(mock.setAudioSettings({ ...settings, gate: { mode: "pushToTalk", releaseMs: 200 } }), 20);
    await mock.subscribeAudioLevels(true);
    await vi.advanceTimersByTimeAsync(1000);
    expect(ofType(events, "audioLevels").some((l) => l.speaking)).toBe(false);
    await mock.setPushToTalk(true);
    events.length = 0;
    await vi.advanceTimersByTimeAsync(100);
    expect(ofType(events, "audioLevels").every((l) => l.speaking)).toBe(true);
    await mock.setPushToTalk(false);
    events.length = 0;
    await vi.advanceTimersByTimeAsync(400);
    const after = ofType(events, "audioLevels").map((l) => l.speaking);
    expect(after.slice(0, 4).every(Boolean)).toBe(true);
    expect(after.slice(-3).some(Boolean)).toBe(false);
    await mock.subscribeAudioLevels(false);
  });

  it("shares only while in voice, within the plan, and without sound from the music player", async () => {
    const { mock, guilds, events, me } = await demo();
    const sources = (await settle(mock.listShareSources())) as any[];
    expect(sources.map((s) => s.kind)).toEqual(["screen", "screen", "window", "window", "window", "window"]);
    const music = sources.find((s) => /Müzik/.test(s.title));
    expect(await failure(mock.startScreenShare(music.id, "window", "auto", 30, "motion", true, "app"))).toMatchObject({
      code: 40000,
    });
    const free = guilds[2]!.channels.find((c) => c.kind === "voice")!;
    await settle(mock.joinVoice(free.id), 900);
    expect(await failure(mock.startScreenShare("screen-1", "screen", "1080p", 30, null, null, null))).toEqual({
      code: 40301,
      message: "plan limit reached",
      key: "maxStream",
    });
    expect(await failure(mock.startScreenShare("nope", "window", "auto", 30, null, null, null))).toMatchObject({ code: 40400 });
    events.length = 0;
    const size = await settle(mock.startScreenShare(music.id, "window", null, 30, "motion", true, "app"));
    expect(size).toEqual({ width: 1280, height: 720, audio: false });
    expect(ofType(events, "shareState")).toEqual([{ sharing: true, width: 1280, height: 720 }]);
    expect(ofType(events, "stream")).toEqual([{ userId: me!.id, live: true }]);
    expect(gatewayEvents(events, "voiceStateUpdate").at(-1)).toMatchObject({ userId: me!.id, streaming: true });
    await settle(mock.stopScreenShare());
    expect(ofType(events, "shareState").at(-1)).toMatchObject({ sharing: false });
  });

  it.each([
    ["720p", 1280, 720],
    ["1440p", 2560, 1440],
    ["2160p", 3840, 2160],
    ["source", 2560, 1440],
    ["auto", 1920, 1080],
  ])("shares at %s as %ix%i where the plan allows it", async (resolution, width, height) => {
    const { mock, guilds } = await demo();
    const room = guilds[0]!.channels.find((c) => c.kind === "voice" && !c.voice?.maxUsers)!;
    await settle(mock.joinVoice(room.id), 900);
    expect(await settle(mock.startScreenShare("screen-1", "screen", resolution, 30, null, null, "system"))).toEqual({
      width,
      height,
      audio: true,
    });
  });

  it("watches a live stream and tells when watching starts and stops", async () => {
    const { mock, guilds, events } = await demo();
    const streamer = guilds[0]!.voiceStates.find((v) => v.streaming)!.userId;
    await settle(mock.watchStream(streamer));
    await settle(mock.watchStream(streamer));
    await settle(mock.stopWatching(streamer));
    expect(ofType(events, "watching")).toEqual([
      { userId: streamer, watching: true },
      { userId: streamer, watching: false },
    ]);
  });

  it.each([
    [{ code: "KeyV", label: "V" }, { code: "KeyV", label: "V" }],
    [{ code: "  ", label: "?" }, null],
    [null, null],
  ])("stores the push-to-talk binding %j as %j", async (binding, stored) => {
    const { mock } = await demo();
    await settle(mock.setPttBinding(binding), 10);
    expect(await settle(mock.getPttBinding(), 10)).toEqual(stored);
  });

  it("keeps volumes clamped to 0..2 in local storage", async () => {
    const { mock, storage } = await demo();
    await mock.setUserVolume("5", -1);
    await mock.setStreamVolume("5", 1.5);
    await mock.setUserVolume("6", 9);
    expect(await settle(mock.getUserVolumes())).toEqual({ "5": { voice: 0, stream: 1.5 }, "6": { voice: 2, stream: 1 } });
    expect(storage.items.has("kestro.mock.volumes")).toBe(true);
  });
});

describe("downloads and links", () => {
  it("opens only files it downloaded, and never programs", async () => {
    const { mock } = await demo();
    const info = vi.spyOn(console, "info").mockImplementation(() => {});
    const path = (await settle(mock.downloadAttachment("https://x/a", "../../.bashrc"))) as string;
    expect(path.endsWith("/.bashrc")).toBe(true);
    expect(path).not.toContain("..");
    const program = (await settle(mock.downloadAttachment("https://x/b", "kur.EXE"))) as string;
    expect(await mock.downloadsPresent([path, "/etc/passwd"])).toEqual([true, false]);
    await settle(mock.openDownloaded(path));
    expect(await failure(mock.openDownloaded(program))).toMatchObject({
      errors: [{ field: "path", message: "programs are not opened from chat" }],
    });
    expect(await failure(mock.revealDownloaded("/etc/passwd"))).toMatchObject({
      errors: [{ field: "path", message: "not a file Kestro downloaded" }],
    });
    info.mockRestore();
  });

  it.each([
    ["kelime", "not a link"],
    ["javascript:alert(1)", "only web links open"],
    ["file:///etc/passwd", "only web links open"],
  ])("does not open %j", async (url, message) => {
    const { mock } = await demo();
    const open = vi.spyOn(window, "open").mockImplementation(() => null);
    expect(await failure(mock.openLink(url))).toMatchObject({ code: 40000, errors: [{ field: "url", message }] });
    expect(open).not.toHaveBeenCalled();
    open.mockRestore();
  });

  it("opens a web link in a new tab without opener", async () => {
    const { mock } = await demo();
    const open = vi.spyOn(window, "open").mockImplementation(() => null);
    await mock.openLink(" https://kestro.app/a b ");
    expect(open).toHaveBeenCalledWith("https://kestro.app/a%20b", "_blank", "noopener");
    open.mockRestore();
  });
});

describe("images, updates and the window", () => {
  it("maps a new image hash to the file and clears it with an empty body", async () => {
    const { mock, events } = await demo();
    const user = (await settle(mock.setImage("avatar", new File([new Uint8Array(4)], "a.webp", { type: "image/webp" })))) as any;
    expect(user.avatar).toMatch(/^[0-9a-f]{16}$/);
    expect(pageImageUrl(user.avatar)).not.toBeNull();
    expect(gatewayEvents(events, "userUpdate").at(-1)).toMatchObject({ avatar: user.avatar });
    expect(((await settle(mock.setImage("avatar"))) as any).avatar).toBeNull();
  });

  it("tells the update listeners that the demo is up to date", async () => {
    const { mock } = await demo();
    const statuses: unknown[] = [];
    await mock.onUpdateStatus((s) => statuses.push(s));
    expect(await mock.getUpdateStatus()).toMatchObject({ state: "idle" });
    await settle(mock.checkForUpdates(), 400);
    expect(statuses).toEqual([{ state: "upToDate", version: null, progress: null, restartIn: null }]);
  });

  it("says once that the window is not maximised", async () => {
    const mock = new MockBackend({ seed: 1, storage: memoryStorage() });
    const told: boolean[] = [];
    await mock.onWindowMaximized((m) => told.push(m));
    await vi.advanceTimersByTimeAsync(1000);
    expect(told).toEqual([false]);
    expect(await mock.appVersion()).toBe("demo");
  });
});

describe("the simulation", () => {
  it("brings voice, streams, scheduled messages and pings to life, and stops at sign-out", async () => {
    const storage = memoryStorage();
    const mock = new MockBackend({ storage });
    const events: ClientEvent[] = [];
    await mock.onEvent((e) => events.push(e as ClientEvent));
    const me = (await settle(mock.login("", "ada", "password1"), 650)) as any;
    const snapshot = (await settle(mock.getSnapshot(), 600)) as any;
    const g = snapshot.guilds[0];
    const streamer = g.voiceStates.find((v: any) => v.streaming).userId;
    expect(ofType(events, "stream")).toContainEqual({ userId: streamer, live: true });
    await vi.advanceTimersByTimeAsync(4000);
    expect(ofType(events, "speaking")).toContainEqual({ userId: g.members.find((m: any) => m.user.bot).member.userId, speaking: true });
    const mentions = gatewayEvents(events, "messageCreate").filter((m) => m.mentions.includes(me.id));
    expect(mentions).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(41_000);
    const later = ofType(events, "stream").filter((s) => s.userId !== streamer);
    expect(later).toEqual([{ userId: later[0]?.userId, live: true }]);
    // Every 5 s after the first connected report.
    const pings = ofType(events, "connection").filter((c) => c.state === "connected").slice(1);
    expect(pings).toHaveLength(9);
    expect(pings.every((c) => c.pingMs >= 8 && c.pingMs <= 12)).toBe(true);
    // Statistics run only while connected in voice.
    expect(ofType(events, "voiceStats")).toEqual([]);
    expect(gatewayEvents(events, "typingStart").length).toBeGreaterThan(0);
    await settle(mock.logout(), 200);
    events.length = 0;
    await vi.advanceTimersByTimeAsync(200_000);
    expect(events).toEqual([]);
  });

  it("samples statistics every second while in voice", async () => {
    const mock = new MockBackend({ storage: memoryStorage() });
    const events: ClientEvent[] = [];
    await mock.onEvent((e) => events.push(e as ClientEvent));
    await settle(mock.login("", "ada", "password1"), 650);
    const snapshot = (await settle(mock.getSnapshot(), 600)) as any;
    const room = snapshot.guilds[0].channels.find((c: any) => c.kind === "voice" && !c.voice.maxUsers);
    await settle(mock.joinVoice(room.id), 900);
    events.length = 0;
    await vi.advanceTimersByTimeAsync(10_000);
    const stats = ofType(events, "voiceStats");
    expect(stats.length).toBe(10);
    for (const s of stats) {
      expect(s.estimatedLatencyMs).toBe(24 + s.rttMs + s.jitterBufferMs);
      expect(s.rttMs).toBeGreaterThanOrEqual(7);
      expect(Number.isInteger(s.inKbps) && Number.isInteger(s.outKbps)).toBe(true);
    }
    await settle(mock.logout(), 200);
  });

  it("drops the connection from the console hook and reconnects after 3 s", async () => {
    const { mock, events } = await demo();
    events.length = 0;
    mock.hook.dropConnection();
    await vi.advanceTimersByTimeAsync(2900);
    expect(ofType(events, "connection")).toEqual([{ state: "reconnecting", pingMs: null, region: expect.any(String) }]);
    await vi.advanceTimersByTimeAsync(200);
    expect(ofType(events, "connection").at(-1)).toMatchObject({ state: "connected", pingMs: 10 });
  });

  it("posts an incoming message from the console hook", async () => {
    const { mock, events, guilds } = await demo();
    mock.hook.incomingMessage("Merhaba demo");
    await vi.advanceTimersByTimeAsync(0);
    expect(gatewayEvents(events, "messageCreate")).toEqual([
      expect.objectContaining({ channelId: textChannel(guilds[0]!, "genel").id, content: "Merhaba demo" }),
    ]);
  });
});
