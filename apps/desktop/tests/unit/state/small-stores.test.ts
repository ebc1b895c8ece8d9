// The preference, sound, toast, confirm, appearance, audio-settings, nudge
// and updater stores.
import { flushSync } from "svelte";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AppearanceState, effectiveThemeOf, readAppearance, DEFAULT_APPEARANCE } from "../../../src/lib/state/appearance.svelte";
import { AudioSettingsState, pttKeyLabel } from "../../../src/lib/state/audio.svelte";
import type { AudioSettings } from "../../../src/lib/types";
import { ConfirmState } from "../../../src/lib/state/confirm.svelte";
import { NudgeState } from "../../../src/lib/state/nudge.svelte";
import { SoundPrefs, WindowPrefs } from "../../../src/lib/state/prefs.svelte";
import { ToastState } from "../../../src/lib/state/toast.svelte";
import { UpdaterState } from "../../../src/lib/state/updater.svelte";
import { readSharePrefs, readStatsDetails, writeSharePrefs, writeStatsDetails } from "../../../src/lib/state/stored";
import { ScriptedBackend, flush } from "../fixtures/scripted-backend";
import { throwingStorage } from "../fixtures/storage";
import { MemoryStorage } from "./harness";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("window preferences", () => {
  it.each([
    [null, null, true, true],
    ["0", "0", false, false],
    ["1", "1", true, true],
    ["yes", "yes", true, false],
  ])("reads close-to-tray %j and notify %j as %s and %s", (tray, notify, closeToTray, notifyMentions) => {
    const storage = new MemoryStorage();
    if (tray !== null) storage.setItem("kestro.closeToTray", tray);
    if (notify !== null) storage.setItem("kestro.notifyMentions", notify);
    const prefs = new WindowPrefs(new ScriptedBackend().backend, storage);
    expect([prefs.closeToTray, prefs.notifyMentions]).toEqual([closeToTray, notifyMentions]);
  });

  it("stores and sends a change, and works without storage", () => {
    const scripted = new ScriptedBackend({ setCloseToTray: null });
    for (const storage of [new MemoryStorage(), throwingStorage, null]) {
      const prefs = new WindowPrefs(scripted.backend, storage);
      expect([prefs.closeToTray, prefs.notifyMentions]).toEqual([true, true]);
      prefs.setCloseToTray(false);
      prefs.setNotifyMentions(false);
      expect([prefs.closeToTray, prefs.notifyMentions]).toEqual([false, false]);
      if (storage instanceof MemoryStorage) expect([...storage.map]).toEqual([["kestro.closeToTray", "0"], ["kestro.notifyMentions", "0"]]);
    }
    expect(scripted.callsOf("setCloseToTray").map((c) => c.args[0])).toEqual([false, false, false]);
  });
});

describe("share and statistics preferences", () => {
  it("merges stored share settings over the defaults and reads the details switch as off unless \"1\"", () => {
    const storage = new MemoryStorage();
    expect(readSharePrefs(storage)).toEqual({ resolution: "auto", fps: 30, content: "motion", cursor: true, audio: "app" });
    storage.setItem("kestro.sharePrefs", JSON.stringify({ fps: 60, cursor: "no", audio: "none" }));
    expect(readSharePrefs(storage)).toEqual({ resolution: "auto", fps: 60, content: "motion", cursor: true, audio: "none" });
    storage.setItem("kestro.sharePrefs", "{oops");
    expect(readSharePrefs(storage).fps).toBe(30);
    expect(readStatsDetails(storage)).toBe(false);
    writeStatsDetails(storage, true);
    expect([storage.getItem("kestro.stats.details"), readStatsDetails(storage)]).toEqual(["1", true]);
    storage.setItem("kestro.stats.details", "true");
    expect(readStatsDetails(storage)).toBe(false);
  });

  it("never throws on broken storage", () => {
    expect(readSharePrefs(throwingStorage).resolution).toBe("auto");
    expect(readStatsDetails(throwingStorage)).toBe(false);
    expect(() => {
      writeSharePrefs(throwingStorage, readSharePrefs(null));
      writeStatsDetails(throwingStorage, true);
    }).not.toThrow();
  });
});

describe("sounds", () => {
  const played = (s: ScriptedBackend) => s.callsOf("playSound").map((c) => c.args[0]);

  it.each([
    [1_000, 1],
    [1_499, 1],
    [1_500, 2],
    [2_000, 2],
  ])("two message sounds %i ms apart play %i times", (gap, times) => {
    const scripted = new ScriptedBackend({ playSound: null });
    const sounds = new SoundPrefs(scripted.backend, new MemoryStorage());
    sounds.play("message");
    vi.advanceTimersByTime(gap);
    sounds.play("message");
    expect(played(scripted)).toHaveLength(times);
  });

  it("does not move the spacing clock while message sounds are off", () => {
    const scripted = new ScriptedBackend({ playSound: null });
    const sounds = new SoundPrefs(scripted.backend, new MemoryStorage());
    sounds.set("messages", false);
    sounds.play("message");
    vi.advanceTimersByTime(500);
    sounds.set("messages", true);
    sounds.play("message");
    expect(played(scripted)).toEqual(["message"]);
  });

  it("gives each sound its own switch and previews regardless of them", () => {
    const scripted = new ScriptedBackend({ playSound: null });
    const storage = new MemoryStorage();
    storage.setItem("kestro.sounds", JSON.stringify({ toggles: false, voice: "no" }));
    const sounds = new SoundPrefs(scripted.backend, storage);
    expect(sounds.prefs).toEqual({ voice: true, toggles: false, messages: true });
    for (const s of ["mute", "unmute", "join", "userLeave"] as const) sounds.play(s);
    sounds.preview("mute");
    expect(played(scripted)).toEqual(["join", "userLeave", "mute"]);
    sounds.set("voice", false);
    expect(JSON.parse(storage.getItem("kestro.sounds")!)).toEqual({ voice: false, toggles: false, messages: true });
  });
});

describe("toasts", () => {
  it("keeps four, drops repeats of a shown text and times out by kind", () => {
    const toasts = new ToastState();
    for (const text of ["a", "b", "c", "d", "e"]) toasts.info(text);
    expect(toasts.items.map((t) => t.text)).toEqual(["b", "c", "d", "e"]);
    expect(toasts.info("e")).toBeNull();
    toasts.error("e");
    expect(toasts.items.map((t) => t.kind)).toEqual(["info", "info", "info", "error"]);
    vi.advanceTimersByTime(5_000);
    expect(toasts.items.map((t) => t.kind)).toEqual(["error"]);
    vi.advanceTimersByTime(2_000);
    expect(toasts.items).toEqual([]);
  });

  it("lets show replace an equal toast and stay until dismissed", () => {
    const toasts = new ToastState();
    toasts.show({ kind: "success", text: "a.txt indirildi", detail: "/d/a.txt" });
    toasts.show({ kind: "success", text: "a.txt indirildi", detail: "/d/other" });
    const id = toasts.show({ kind: "success", text: "a.txt indirildi", detail: "/d/a.txt" });
    vi.advanceTimersByTime(60_000);
    expect(toasts.items.map((t) => [t.id, t.detail])).toEqual([[2, "/d/other"], [id, "/d/a.txt"]]);
    toasts.dismiss(id);
    expect(toasts.items).toHaveLength(1);
  });
});

describe("confirm", () => {
  it("answers an open question with false when a second one is asked", async () => {
    const confirm = new ConfirmState();
    const first = confirm.ask({ title: "1", body: "", confirmLabel: "ok" });
    const second = confirm.ask({ title: "2", body: "", confirmLabel: "ok" });
    expect(confirm.current?.title).toBe("2");
    confirm.answer(true);
    expect([await first, await second, confirm.current]).toEqual([false, true, null]);
  });
});

describe("appearance", () => {
  it("reads each stored field on its own", () => {
    expect(readAppearance({ theme: "mor", accent: "mor", fontSize: 30, compact: true, highContrast: "true", followSystem: true })).toEqual({
      ...DEFAULT_APPEARANCE, accent: "mor", compact: true, followSystem: true,
    });
    expect(readAppearance({ theme: "oled", fontSize: 12.5 })).toMatchObject({ theme: "oled", fontSize: 12.5 });
    expect(readAppearance("garbage")).toEqual(DEFAULT_APPEARANCE);
  });

  it.each([
    ["gunduz", false, false, "gunduz"],
    ["gunduz", true, false, "gece"],
    ["gunduz", true, true, "gunduz"],
    ["oled", true, true, "gunduz"],
    ["oled", true, false, "oled"],
  ] as const)("theme %s following the system %s with light %s shows %s", (theme, followSystem, light, shown) => {
    expect(effectiveThemeOf({ ...DEFAULT_APPEARANCE, theme, followSystem }, light)).toBe(shown);
  });

  it("applies and stores every change once started", () => {
    const storage = new MemoryStorage();
    const root = document.createElement("html");
    root.style.background = "#000";
    const state = new AppearanceState(storage, () => root);
    const stop = state.init();
    flushSync();
    expect(root.dataset.theme).toBe("gece");
    expect(root.style.background).toBe("");
    state.set("compact", true);
    state.set("highContrast", true);
    state.set("fontSize", 18);
    flushSync();
    expect([root.getAttribute("data-density"), root.getAttribute("data-contrast"), root.style.fontSize]).toEqual(["compact", "high", "18px"]);
    state.set("highContrast", false);
    flushSync();
    expect(root.hasAttribute("data-contrast")).toBe(false);
    expect(JSON.parse(storage.getItem("kestro.appearance")!)).toMatchObject({ compact: true, highContrast: false, fontSize: 18 });
    stop();
  });
});

describe("audio settings", () => {
  const settings: AudioSettings = {
    inputDevice: null, outputDevice: null, echoCancellation: true, noiseSuppression: "standard", autoGain: true,
    highPass: true, gate: { mode: "manual", thresholdDb: -42 }, inputGain: 1, outputVolume: 1, effectsVolume: 0.5,
  };

  async function loaded(binding: unknown, stored?: string, nativePushToTalk = true) {
    const scripted = new ScriptedBackend({ setAudioSettings: null, setPttBinding: null, setPushToTalk: null });
    scripted.nativePushToTalk = nativePushToTalk;
    const storage = new MemoryStorage();
    if (stored !== undefined) storage.setItem("kestro.pttBinding", stored);
    const toasts = new ToastState();
    const audio = new AudioSettingsState(scripted.backend, toasts, storage);
    const loading = audio.load();
    expect(audio.loadState).toBe("loading");
    await flush();
    scripted.pending("getAudioSettings").resolve(settings);
    scripted.pending("listAudioDevices").resolve({ inputs: [], outputs: [] });
    scripted.pending("getPttBinding").resolve(binding);
    await loading;
    return { scripted, storage, audio, toasts };
  }

  it("loads the settings without the device lists while they cannot be read, and reads them on the next load", async () => {
    const scripted = new ScriptedBackend({ getPttBinding: null });
    const toasts = new ToastState();
    const audio = new AudioSettingsState(scripted.backend, toasts, new MemoryStorage());
    const loading = audio.load();
    await flush();
    scripted.pending("getAudioSettings").resolve(settings);
    scripted.pending("listAudioDevices").reject({ code: 10008, message: "audio: audio device error: Connection refused" });
    await loading;
    expect([audio.loadState, audio.settings, audio.devices, audio.devicesFailed]).toEqual(["ready", settings, { inputs: [], outputs: [] }, true]);
    expect(toasts.items).toEqual([]);

    const devices = { inputs: [{ id: "pulse:mic", name: "Mikrofon", isDefault: true }], outputs: [] };
    const again = audio.load();
    await flush();
    scripted.pending("listAudioDevices").resolve(devices);
    await again;
    expect([audio.devices, audio.devicesFailed]).toEqual([devices, false]);
    expect(scripted.callsOf("getAudioSettings")).toHaveLength(1);
  });

  it.each([
    ["the shell has none", null, { code: "KeyV", label: "V" }, 1],
    ["the shell has its own", { code: "F8", label: "F8" }, { code: "F8", label: "F8" }, 0],
  ])("moves a stored binding once when %s", async (_, shell, expected, handed) => {
    const { scripted, storage, audio } = await loaded(shell, JSON.stringify({ code: "KeyV", label: "V" }));
    expect(audio.pttBinding).toEqual(expected);
    expect(storage.getItem("kestro.pttBinding")).toBeNull();
    expect(scripted.callsOf("setPttBinding")).toHaveLength(handed);
    expect(audio.loadState).toBe("ready");
    expect(audio.lastThresholdDb).toBe(-42);
  });

  it("saves slider moves once, 150 ms after the last, and a gate mode at once", async () => {
    const { scripted, audio } = await loaded(null);
    const saves = () => scripted.callsOf("setAudioSettings").map((c) => (c.args[0] as AudioSettings).gate);
    audio.setThreshold(-10.4);
    vi.advanceTimersByTime(100);
    audio.setThreshold(-95);
    vi.advanceTimersByTime(149);
    expect(saves()).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(saves()).toEqual([{ mode: "manual", thresholdDb: -80 }]);
    audio.setReleaseMs(3000);
    audio.setGateMode("manual");
    expect(saves()).toEqual([{ mode: "manual", thresholdDb: -80 }, { mode: "manual", thresholdDb: -80 }]);
    vi.advanceTimersByTime(1000);
    expect(saves()).toHaveLength(2);
    audio.setGateMode("pushToTalk");
    expect(saves().at(-1)).toEqual({ mode: "pushToTalk", releaseMs: 2000 });
  });

  it("handles the page's own push-to-talk key only where the shell does not", async () => {
    const page = await loaded({ code: "Space", label: "Boşluk" }, undefined, false);
    const shell = await loaded({ code: "Space", label: "Boşluk" }, undefined, true);
    for (const { audio } of [page, shell]) audio.setGateMode("pushToTalk");
    expect(shell.audio.handlePttKey("Space", true)).toBe(false);
    expect(page.audio.handlePttKey("KeyA", true)).toBe(false);
    expect(page.audio.handlePttKey("Space", true)).toBe(true);
    expect(page.audio.handlePttKey("Space", true)).toBe(true);
    page.audio.releasePtt();
    page.audio.releasePtt();
    expect(page.scripted.callsOf("setPushToTalk").map((c) => c.args[0])).toEqual([true, false]);
    expect(shell.scripted.callsOf("setPushToTalk")).toHaveLength(0);
  });

  it("restores the previous binding when the shell refuses a new one", async () => {
    const { scripted, audio, toasts } = await loaded({ code: "F8", label: "F8" });
    scripted.auto.delete("setPttBinding");
    const setting = audio.setPttBinding({ code: "KeyB", label: "B" });
    expect(audio.pttBinding?.code).toBe("KeyB");
    await scripted.reject("setPttBinding", { code: 10006, message: "storage: x" });
    await setting;
    expect(audio.pttBinding?.code).toBe("F8");
    expect(toasts.items).toHaveLength(1);
  });

  it.each([
    ["Space", " ", "Boşluk"],
    ["AltRight", "AltGraph", "Alt Gr"],
    ["Backquote", "\"", "`"],
    ["KeyQ", "q", "Q"],
    ["Digit7", "/", "7"],
    ["Numpad5", "5", "Num 5"],
    ["NumpadAdd", "+", "Num Add"],
    ["F13", "F13", "F13"],
    ["Semicolon", "ş", "Ş"],
    ["Quote", "i", "İ"],
    ["Mouse4", "", "Mouse4"],
  ])("labels %s (key %j) as %j", (code, key, label) => {
    expect(pttKeyLabel(code, key)).toBe(label);
  });
});

describe("nudges", () => {
  const from = { id: "2", username: "ali", displayName: "Ali", avatar: null, banner: null, bio: null, bot: false };

  it("plays, asks for attention and shows who nudged, unless nudges are off", async () => {
    const scripted = new ScriptedBackend({ playSound: null, requestAttention: null });
    const storage = new MemoryStorage();
    const toasts = new ToastState();
    const nudges = new NudgeState(scripted.backend, storage, toasts, (g, u) =>
      g === "100" && u === "2" ? { userId: "2", guildId: "100", nick: "Kaptan", roleIds: [] } : null,
    );
    await nudges.init();
    scripted.emitGateway("nudge", { guildId: "100", from });
    scripted.emitGateway("nudge", { guildId: "100", from });
    expect(toasts.items.map((t) => t.text)).toEqual(["Kaptan seni uyandırmaya çalışıyor"]);
    expect(scripted.calls.map((c) => c.method)).toEqual(["playSound", "requestAttention", "playSound", "requestAttention"]);
    vi.advanceTimersByTime(10_000);
    expect(toasts.items).toEqual([]);
    nudges.setAllowed(false);
    expect(storage.getItem("kestro.allowNudges")).toBe("0");
    nudges.receive({ guildId: "200", from });
    expect(scripted.calls).toHaveLength(4);
    expect(new NudgeState(scripted.backend, storage, toasts, () => null).allowed).toBe(false);
  });
});

describe("updates", () => {
  function updater(inVoice: boolean) {
    const scripted = new ScriptedBackend({ installUpdate: null, deferUpdate: null });
    const confirm = new ConfirmState();
    const toasts = new ToastState();
    const state = new UpdaterState(scripted.backend, toasts, confirm, () => inVoice);
    return { scripted, confirm, state, toasts };
  }

  it.each([
    ["idle", false, undefined, 0],
    ["ready", false, undefined, 1],
    ["ready", true, true, 1],
    ["ready", true, false, 0],
  ] as const)("installs from %s (in voice %s, answer %s) %i times", async (st, inVoice, answer, installs) => {
    const { scripted, confirm, state } = updater(inVoice);
    state.status = { state: st, version: "0.1.22", progress: null, restartIn: 30 };
    const installing = state.install();
    if (answer !== undefined) {
      expect(confirm.current?.title).toBe("Güncelleme hazır");
      confirm.answer(answer);
    }
    await installing;
    expect(scripted.callsOf("installUpdate")).toHaveLength(installs);
  });

  it("takes pushed statuses and clears the countdown when deferred", async () => {
    const { scripted, state } = updater(false);
    const starting = state.init();
    await flush();
    await scripted.resolve("getUpdateStatus", { state: "ready", version: "0.1.22", progress: null, restartIn: 30 });
    await scripted.resolve("appVersion", "0.1.21");
    await starting;
    expect(state.version).toBe("0.1.21");
    state.defer();
    expect(state.status).toEqual({ state: "ready", version: "0.1.22", progress: null, restartIn: null });
    scripted.emitRaw("update://status", { state: "installing", version: "0.1.22", progress: null, restartIn: null });
    expect(state.status.state).toBe("installing");
  });

  // The program goes on after a failed installation: wherever it was asked for, the user is
  // told it did not go in and why, until they dismiss it; other failures stay in the settings.
  it.each([
    ["an installation without a known cause", "installing", { failure: "install" }, [["Güncelleme kurulamadı.", undefined]]],
    ["no room", "installing", { failure: "install", cause: "space" }, [["Güncelleme kurulamadı.", "Diskte yer kalmadı."]]],
    ["a program file that cannot be replaced", "installing", { failure: "install", cause: "programLocked" }, [["Güncelleme kurulamadı.", "Kestro'nun program dosyası değiştirilemiyor."]]],
    ["a check that finds the program cannot be replaced", "checking", { failure: "install", cause: "folderLocked" }, []],
    ["a failed download", "downloading", { failure: "download" }, []],
    ["a failed check", "checking", { failure: "check" }, []],
  ] as const)("%s, after %s", async (_name, before, error, shown) => {
    const { scripted, state, toasts } = updater(false);
    const starting = state.init();
    await flush();
    await scripted.resolve("getUpdateStatus", { state: before, version: "0.1.22", progress: null, restartIn: null });
    await scripted.resolve("appVersion", "0.1.21");
    await starting;
    scripted.emitRaw("update://status", { state: "error", version: null, progress: null, restartIn: null, ...error });
    expect(state.status.state).toBe("error");
    expect(toasts.items.map((t) => [t.text, t.detail])).toEqual(shown);
    expect(toasts.items.every((t) => t.kind === "error")).toBe(true);
  });

  it("reads the status again when the shell dropped the pushed ones", async () => {
    const { scripted, state } = updater(false);
    const starting = state.init();
    await flush();
    await scripted.resolve("getUpdateStatus", { state: "idle" });
    await scripted.resolve("appVersion", "0.1.21");
    await starting;
    scripted.emitRaw("events://resync", null);
    await scripted.resolve("getUpdateStatus", { state: "ready", version: "0.1.22", progress: null, restartIn: 30 });
    expect(state.status.state).toBe("ready");
  });
});
