// Own voice flags, voice status and voice states, volumes and streams.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { VoiceState } from "../../../src/lib/types";
import { guild } from "../fixtures/guild";
import { voiceLine } from "../../../src/components/voice/rules";
import { ME, QUIET, VOICE_ID, flush, makeApp, readyApp, snapshot, type Harness } from "./harness";

const AUTO = {
  ...QUIET, setSelfMute: null, setSelfDeaf: null, setUserVolume: null, setStreamVolume: null,
  watchStream: null, stopWatching: null, showInlineStream: null, openStreamWindow: null,
};

const flagCommands = (h: Harness) =>
  h.scripted.calls.filter((c) => c.method === "setSelfMute" || c.method === "setSelfDeaf").map((c) => `${c.method}(${c.args[0]})`);

describe("mute and deafen", () => {
  it.each<[string, boolean, Array<"mute" | "deaf">, [boolean, boolean], string[], string[]]>([
    ["muting", false, ["mute"], [true, false], ["setSelfMute(true)"], ["mute"]],
    ["unmuting", true, ["mute"], [false, false], ["setSelfMute(false)"], ["unmute"]],
    ["deafening a muted user and back restores muted", true, ["deaf", "deaf"], [true, false], ["setSelfDeaf(true)", "setSelfDeaf(false)", "setSelfMute(true)"], ["mute", "unmute"]],
    ["deafening an unmuted user and back restores unmuted", false, ["deaf", "deaf"], [false, false], ["setSelfDeaf(true)", "setSelfDeaf(false)", "setSelfMute(false)"], ["mute", "unmute"]],
    ["unmuting while deafened clears both", false, ["deaf", "mute"], [false, false], ["setSelfDeaf(true)", "setSelfDeaf(false)", "setSelfMute(false)"], ["mute", "unmute"]],
  ])("%s", async (_, muted, actions, [mute, deaf], commands, sounds) => {
    const h = await readyApp(AUTO);
    h.app.selfMute = muted;
    for (const action of actions) await (action === "mute" ? h.app.toggleMute() : h.app.toggleDeaf());
    expect([h.app.selfMute, h.app.selfDeaf]).toEqual([mute, deaf]);
    expect(flagCommands(h)).toEqual(commands);
    expect(h.sounded()).toEqual(sounds);
  });

  it("keeps the local flags and shows a toast when the shell refuses", async () => {
    const h = await readyApp();
    const toggling = h.app.toggleMute();
    await h.scripted.reject("setSelfMute", { code: 10011, message: "not in voice" });
    await toggling;
    expect(h.app.selfMute).toBe(true);
    expect(h.toasts.items.map((t) => t.text)).toEqual(["Önce bir ses kanalına katıl"]);
  });
});

describe("voice status", () => {
  const status = (state: string, channelId: string | null = VOICE_ID) => ({ state, guildId: "100", channelId, selfMute: false, selfDeaf: true });

  it.each([
    ["connecting", "connected", ["join"]],
    ["connected", "idle", ["leave"]],
    ["reconnecting", "idle", ["leave"]],
    ["connecting", "idle", []],
    ["connected", "reconnecting", []],
    ["reconnecting", "connected", []],
  ])("from %s to %s plays %j", async (from, to, sounds) => {
    const h = await readyApp();
    h.scripted.emit("voice", status(from));
    h.scripted.emit("voice", status(to, to === "idle" ? null : VOICE_ID));
    expect(h.sounded()).toEqual(sounds);
    expect(h.app.selfDeaf).toBe(true);
  });

  it("clears the call's state on idle", async () => {
    const h = await readyApp();
    h.scripted.emit("voice", status("connected"));
    h.scripted.emit("voiceStats", { rttMs: 20 });
    h.scripted.emit("shareState", { sharing: true, width: 1, height: 1 });
    h.scripted.emit("watching", { userId: "2", watching: true });
    h.scripted.emit("speaking", { userId: ME.id, speaking: true });
    h.scripted.emit("speaking", { userId: "2", speaking: true });
    expect(h.app.pingMs).toBe(20);
    h.scripted.emit("voice", status("idle", null));
    expect(h.app.stats).toEqual([]);
    expect(h.app.share.sharing).toBe(false);
    expect([...h.app.watching]).toEqual([]);
    expect([...h.app.speaking]).toEqual(["2"]);
    expect(h.app.inVoice).toBe(false);
    expect(h.app.pingMs).toBe(40);
  });

  it("keeps the last 35 statistics samples", async () => {
    const h = await readyApp();
    for (let i = 0; i < 40; i++) h.scripted.emit("voiceStats", { rttMs: i });
    expect(h.app.stats).toHaveLength(35);
    expect(h.app.latestStats?.rttMs).toBe(39);
  });

  it("returns to the previous voice when joining fails", async () => {
    const h = await readyApp();
    const joining = h.app.joinVoice(VOICE_ID);
    expect(h.app.voice).toEqual({ state: "connecting", channelId: VOICE_ID });
    await h.scripted.reject("joinVoice", { code: 10007, message: "voice: x" });
    await joining;
    expect(h.app.voice).toEqual({ state: "idle", channelId: null });
    expect(h.toasts.items[0]).toMatchObject({ text: "Ses kanalına bağlanılamadı", detail: "Ses kanalına bağlanılamadı" });
    h.scripted.emit("voice", status("connected"));
    await h.app.joinVoice(VOICE_ID);
    expect(h.scripted.callsOf("joinVoice")).toHaveLength(1);
  });
});

describe("voice states", () => {
  const state = (userId: string, channelId: string | null, over: Partial<VoiceState> = {}): VoiceState => ({
    guildId: "100", userId, channelId, selfMute: false, selfDeaf: false, serverMute: false, serverDeaf: false,
    streaming: false, watching: [], away: false, movedBy: null, ...over,
  });

  it("plays join and leave sounds only for others in the own connected channel", async () => {
    const h = await readyApp();
    h.scripted.emit("voice", { state: "connected", guildId: "100", channelId: "321", selfMute: false, selfDeaf: false });
    const before = h.sounded().length;
    h.scripted.emitGateway("voiceStateUpdate", state("6", "321"));
    h.scripted.emitGateway("voiceStateUpdate", state("6", "321", { selfMute: true }));
    h.scripted.emitGateway("voiceStateUpdate", state(ME.id, "321"));
    h.scripted.emitGateway("voiceStateUpdate", state("4", "322"));
    h.scripted.emitGateway("voiceStateUpdate", state("3", "322"));
    h.scripted.emitGateway("voiceStateUpdate", state("6", null));
    expect(h.sounded().slice(before)).toEqual(["userJoin", "userLeave", "userLeave"]);
  });

  it("follows streams and speaking with the user's voice state", async () => {
    const h = await readyApp(AUTO);
    h.scripted.emitGateway("voiceStateUpdate", state("2", VOICE_ID, { streaming: true }));
    h.scripted.emit("speaking", { userId: "2", speaking: true });
    await h.app.watch("2");
    expect([...h.app.live, ...h.app.watching]).toEqual(["2", "2"]);
    h.scripted.emitGateway("voiceStateUpdate", state("2", null));
    expect([h.app.live.size, h.app.watching.size, h.app.speaking.size]).toEqual([0, 0, 0]);
    const g = h.app.guild("100")!;
    expect(g.voiceStates.some((v) => v.userId === "2")).toBe(false);
  });

  it("shows a member live as the server's voice states say, before joining, in voice and after leaving", async () => {
    const g = guild();
    g.voiceStates = g.voiceStates.map((v) => (v.userId === "2" ? { ...v, streaming: true } : v));
    const h = await readyApp(AUTO, { guilds: [g] });
    expect([...h.app.live]).toEqual(["2"]);
    h.scripted.emit("voice", { state: "connected", guildId: "100", channelId: VOICE_ID, selfMute: false, selfDeaf: false });
    h.scripted.emit("stream", { userId: "2", live: true });
    expect([...h.app.live]).toEqual(["2"]);
    // Leaving: the core reports the streams of the room ended, the server still has it live.
    h.scripted.emit("stream", { userId: "2", live: false });
    h.scripted.emit("voice", { state: "idle", guildId: null, channelId: null, selfMute: false, selfDeaf: false });
    expect([...h.app.live]).toEqual(["2"]);
    h.scripted.emitGateway("voiceStateUpdate", state("2", VOICE_ID, { streaming: false }));
    expect(h.app.live.size).toBe(0);
  });

  it("leaves a removed member's voice state in place", async () => {
    const h = await readyApp();
    h.scripted.emitGateway("guildMemberRemove", { guildId: "100", userId: "2" });
    expect(h.app.member("100", "2")).toBeNull();
    expect(h.app.guild("100")!.voiceStates.some((v) => v.userId === "2")).toBe(true);
  });

  it("ignores events for a guild the page does not hold", async () => {
    const h = await readyApp();
    const before = h.app.guilds;
    h.scripted.emitGateway("voiceStateUpdate", state("2", "1", { guildId: "555", streaming: true }));
    h.scripted.emitGateway("channelDelete", { id: "310", guildId: "555" });
    expect(h.app.guilds).toBe(before);
    expect(h.app.live.size).toBe(0);
  });
});

describe("volumes", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const sent = (h: Harness) =>
    h.scripted.calls.filter((c) => c.method === "setUserVolume" || c.method === "setStreamVolume").map((c) => [c.method, ...c.args]);

  it("sends one command per key 60 ms after the last change", async () => {
    const h = await readyApp(AUTO);
    h.app.setVoiceVolume("2", 0.5);
    vi.advanceTimersByTime(59);
    h.app.setVoiceVolume("2", 0.8);
    h.app.setStreamVolume("2", 1.5);
    h.app.setVoiceVolume("3", 5);
    vi.advanceTimersByTime(59);
    expect(sent(h)).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(sent(h)).toEqual([
      ["setUserVolume", "2", 0.8],
      ["setStreamVolume", "2", 1.5],
      ["setUserVolume", "3", 2],
    ]);
    expect(h.app.volumeOf("2")).toEqual({ voice: 0.8, stream: 1.5 });
  });

  it("mutes locally and restores the volume from before", async () => {
    const h = await readyApp(AUTO);
    h.app.setVoiceVolume("2", 0.7);
    h.app.toggleLocalMute("2");
    expect(h.app.isLocallyMuted("2")).toBe(true);
    h.app.toggleLocalMute("2");
    expect(h.app.volumeOf("2").voice).toBe(0.7);
    h.app.setVoiceVolume("3", 0);
    h.app.toggleLocalMute("3");
    expect(h.app.volumeOf("3").voice).toBe(1);
    h.app.toggleLocalMute("2");
    h.app.resetVolumes("2");
    vi.advanceTimersByTime(60);
    expect(h.app.volumeOf("2")).toEqual({ voice: 1, stream: 1 });
    expect(h.app.mutedVolume.size).toBe(0);
    expect(sent(h)).toEqual([
      ["setUserVolume", "3", 1],
      ["setUserVolume", "2", 1],
      ["setStreamVolume", "2", 1],
    ]);
  });

  it("shows a toast when a volume cannot be set", async () => {
    const h = await readyApp();
    h.app.setVoiceVolume("2", 1.2);
    vi.advanceTimersByTime(60);
    await h.scripted.reject("setUserVolume", { code: 10008, message: "audio: x" });
    expect(h.toasts.items.map((t) => t.kind)).toEqual(["error"]);
  });

  it("loads the stored volumes with the snapshot", async () => {
    const h = await readyApp({ ...AUTO, getUserVolumes: { "2": { voice: 0.3, stream: 2 } } });
    await flush();
    expect(h.app.volumeOf("2")).toEqual({ voice: 0.3, stream: 2 });
  });
});

describe("streams", () => {
  const connected = (h: Harness) =>
    h.scripted.emit("voice", { state: "connected", guildId: "100", channelId: VOICE_ID, selfMute: false, selfDeaf: false });

  async function inline() {
    const h = await readyApp(AUTO);
    connected(h);
    h.scripted.emitGateway("voiceStateUpdate", {
      guildId: "100", userId: "2", channelId: VOICE_ID, selfMute: false, selfDeaf: false, serverMute: false, serverDeaf: false,
      streaming: true, watching: [], away: false, movedBy: null,
    });
    await h.app.watchInline("2");
    return h;
  }

  it.each([
    ["a Kestro window's own sound: said plainly, not a failure", true, "app", false, [true, false]],
    ["another window's sound that did not come", false, "app", false, [false, true]],
    ["a Kestro window with the system's sound that did not come", true, "system", false, [false, true]],
    ["sound that came", false, "app", true, [false, false]],
  ])("shares %s", async (_, own, audio, came, expected) => {
    const h = await readyApp({ ...AUTO, startScreenShare: { width: 1280, height: 720, audio: came } });
    connected(h);
    await h.app.startShare("w1", "window", "auto", 30, "motion", true, audio, own);
    expect([h.app.shareAudioOwn, h.app.shareAudioFailed]).toEqual(expected);
    h.scripted.emit("shareState", { sharing: false });
    expect([h.app.shareAudioOwn, h.app.shareAudioFailed]).toEqual([false, false]);
  });

  it("parks the inline stream and resumes it while the stream goes on", async () => {
    const h = await inline();
    expect([h.app.inlineStream, [...h.app.watching]]).toEqual(["2", ["2"]]);
    await h.app.parkInline();
    expect([h.app.inlineStream, h.app.watching.size]).toEqual([null, 0]);
    expect(h.app.parkedStream).toEqual({ userId: "2", channelId: VOICE_ID });
    await h.app.resumeInline();
    expect(h.app.inlineStream).toBe("2");
    expect(h.scripted.callsOf("watchStream").map((c) => c.args)).toEqual([["2", false], ["2", false]]);
  });

  it("does not resume a stream that ended while parked", async () => {
    const h = await inline();
    await h.app.parkInline();
    h.scripted.emit("stream", { userId: "2", live: false });
    await h.app.resumeInline();
    expect(h.app.inlineStream).toBeNull();
    expect(h.scripted.callsOf("watchStream")).toHaveLength(1);
  });

  it("drops the inline view and full screen when watching ends", async () => {
    const h = await inline();
    h.app.setStageFullscreen(true);
    h.scripted.emit("watching", { userId: "2", watching: false });
    expect([h.app.inlineStream, h.ui.stageFullscreen]).toEqual([null, false]);
    expect(h.scripted.callsOf("setFullscreen").map((c) => c.args[0])).toEqual([true, false]);
  });

  it("opens a viewer window when the inline view fails", async () => {
    const h = await inline();
    h.scripted.emitRaw("inline://failed", "2");
    await flush();
    expect(h.scripted.callsOf("openStreamWindow").map((c) => c.args)).toEqual([["2"]]);
    expect(h.app.inlineStream).toBeNull();
    expect(h.toasts.items.map((t) => t.kind)).toEqual(["info"]);
  });
});

describe("session errors", () => {
  it("only shows a toast for an expired session before the store is ready", async () => {
    const h = makeApp();
    void h.app.start();
    await flush();
    h.scripted.emit("error", { code: 40100, message: "unauthorized" });
    h.scripted.emit("error", { code: 42900, message: "slow down", retryAfterMs: 5 });
    expect(h.app.phase).toBe("booting");
    expect(h.toasts.items.map((t) => t.text)).toEqual(["Oturumun geçersiz, tekrar giriş yap", "Çok hızlısın, biraz bekle"]);
  });

  it("signs out on an expired session once ready", async () => {
    const h = await readyApp();
    h.ui.settingsOpen = true;
    h.scripted.emit("error", { code: 40100, message: "unauthorized" });
    expect([h.app.phase, h.app.me, h.ui.settingsOpen]).toEqual(["signedOut", null, false]);
    expect(h.toasts.items.map((t) => t.text)).toEqual(["Oturumunun süresi doldu, tekrar giriş yap"]);
  });
});

describe("a device that comes back", () => {
  const MIC = "Mikrofon açılamadı";
  const OUT = "Ses çıkışı açılamadı";
  type Step = ["deviceError", boolean] | ["deviceRecovered", boolean];
  const error = (input: boolean): Step => ["deviceError", input];
  const back = (input: boolean): Step => ["deviceRecovered", input];

  it.each<[string, Step[], string[], boolean | null]>([
    ["the output's return drops its fault", [error(false), back(false)], [], null],
    ["the microphone's return drops its fault", [error(true), back(true)], [], null],
    ["the other side's return leaves the fault", [error(false), back(true)], [OUT], false],
    // A sound-server restart: both fail, and each comes back on its own.
    ["both fail, the output returns first", [error(true), error(false), back(false)], [MIC], true],
    ["both fail and both return", [error(true), error(false), back(false), back(true)], [], null],
    ["a fault shown twice goes at once", [error(false), error(false), back(false)], [], null],
  ])("%s", async (_, steps, toasts, errorInput) => {
    const h = await readyApp();
    for (const [type, input] of steps) {
      if (type === "deviceError") h.scripted.emit(type, { input, message: "audio device error: Connection terminated" });
      else h.scripted.emit(type, { input });
    }
    expect(h.toasts.items.map((t) => t.text).sort()).toEqual([...toasts].sort());
    expect(h.app.deviceError?.input ?? null).toBe(errorInput);
  });
});

describe("a sound server that goes away", () => {
  it("says so once in place of the devices' faults, and takes it back when the server answers", async () => {
    const h = await readyApp();
    h.scripted.emit("voice", { state: "connected", guildId: "100", channelId: VOICE_ID, selfMute: false, selfDeaf: false });
    h.scripted.emit("speaking", { userId: ME.id, speaking: true });
    h.scripted.emit("soundServer", { answering: false });
    h.scripted.emit("soundServer", { answering: false });
    const shown = () => h.toasts.items.map((t) => [t.text, t.detail]);
    expect(shown()).toEqual([
      [
        "Ses sunucusu yanıt vermiyor",
        "Kestro yeniden bağlanmaya çalışıyor. Sunucu dönünce mikrofon ve ses çıkışı kendiliğinden açılır.",
      ],
    ]);
    expect(h.app.soundServerLost).toBe(true);
    expect(h.app.deviceError).toBeNull();
    expect([...h.app.speaking]).toEqual([]);

    h.scripted.emit("soundServer", { answering: true });
    h.scripted.emit("deviceRecovered", { input: true });
    expect(shown()).toEqual([]);
    expect(h.app.soundServerLost).toBe(false);
  });

  // The engine says each change once: a page that starts (a reload, a sign-in) while the server
  // is away reads it from the snapshot, the call's own or a later one.
  const inCall = { state: "connected", guildId: "100", channelId: VOICE_ID, selfMute: false, selfDeaf: false } as const;
  const notice = ["Ses sunucusu yanıt vermiyor"];
  const seen = (h: Harness) => ({
    lost: h.app.soundServerLost,
    line: voiceLine(h.app.voice.state, h.app.soundServerLost).text,
    toasts: h.toasts.items.map((t) => t.text),
  });

  it("is read from the snapshot by a page that starts in a call during the outage", async () => {
    const h = await readyApp(QUIET, { voice: inCall, soundServerLost: true });
    expect(seen(h)).toEqual({ lost: true, line: "Ses sunucusuna bağlanıyor…", toasts: notice });
    // A later snapshot says it again: still one notice.
    h.scripted.emit("snapshot", snapshot({ voice: inCall, soundServerLost: true }));
    await flush();
    expect(seen(h)).toEqual({ lost: true, line: "Ses sunucusuna bağlanıyor…", toasts: notice });
    h.scripted.emit("soundServer", { answering: true });
    expect(seen(h)).toEqual({ lost: false, line: "Ses bağlı", toasts: [] });
  });

  it("comes back with the snapshot after a sign-out and sign-in, and goes with a snapshot that answers", async () => {
    const h = await readyApp({ ...QUIET, logout: null }, { voice: inCall, soundServerLost: true });
    await h.app.logout();
    expect(h.app.soundServerLost).toBe(false);
    const signingIn = h.app.login("https://chat.example", "zeynep", "12345678");
    await h.scripted.resolve("login", ME);
    await h.scripted.resolve("getSnapshot", snapshot({ voice: inCall, soundServerLost: true }));
    await signingIn;
    expect(seen(h).line).toBe("Ses sunucusuna bağlanıyor…");
    // The server answered while the page missed the event: the next snapshot says so.
    h.scripted.emit("snapshot", snapshot({ voice: inCall, soundServerLost: false }));
    await flush();
    expect(seen(h)).toEqual({ lost: false, line: "Ses bağlı", toasts: [] });
  });
});

describe("a failed microphone", () => {
  it("puts the own speaking mark out, and drops its fault once the microphone captures again", async () => {
    const h = await readyApp();
    h.scripted.emit("voice", { state: "connected", guildId: "100", channelId: VOICE_ID, selfMute: false, selfDeaf: false });
    h.scripted.emit("speaking", { userId: ME.id, speaking: true });
    h.scripted.emit("speaking", { userId: "2", speaking: true });
    // The sound server went away mid-word: the gate's closing never comes.
    h.scripted.emit("deviceError", { input: true, message: "audio device error: gone" });
    const faults = () => h.toasts.items.map((t) => t.text);
    expect(faults()).toEqual(["Mikrofon açılamadı"]);
    expect([...h.app.speaking]).toEqual(["2"]);

    h.scripted.emit("speaking", { userId: ME.id, speaking: true });
    expect(faults()).toEqual([]);
    expect(h.app.deviceError).toBeNull();
    expect([...h.app.speaking].sort()).toEqual([ME.id, "2"].sort());
  });
});
