// The rules behind the user settings pages: what a profile save sends, which
// page a tab shows, the gate meter's scale and keys, the push-to-talk
// bindings a recording makes, the device lists and the updates line.
import { describe, expect, it } from "vitest";
import {
  bindingFromKey,
  bindingFromMouse,
  deviceOptions,
  gatePosition,
  profileChanged,
  profilePatch,
  shownPage,
  thresholdAt,
  thresholdKey,
  updateView,
} from "../../../src/components/usersettings/rules";
import { AudioSettingsState } from "../../../src/lib/state/audio.svelte";
import { ToastState } from "../../../src/lib/state/toast.svelte";
import type { UpdateStatus } from "../../../src/lib/types";
import { ScriptedBackend, flush } from "../fixtures/scripted-backend";

describe("profile save", () => {
  const stored = { displayName: "Zeynep", bio: "Merhaba" };
  it.each([
    ["nothing changed", { displayName: "Zeynep", bio: "Merhaba" }, {}],
    ["blanks around an equal name", { displayName: "  Zeynep ", bio: "Merhaba" }, {}],
    ["only the bio", { displayName: "Zeynep", bio: " Selam " }, { bio: "Selam" }],
    ["an emptied name is sent as null", { displayName: "   ", bio: "Merhaba" }, { displayName: null }],
    ["both", { displayName: "Zey", bio: "" }, { displayName: "Zey", bio: null }],
  ])("%s", (_name, typed, patch) => {
    expect(profilePatch(stored, typed)).toStrictEqual(patch);
    expect(profileChanged(stored, typed)).toBe(Object.keys(patch).length > 0);
  });

  it("counts absent and null stored values as empty", () => {
    expect(profilePatch({ displayName: null, bio: undefined }, { displayName: "", bio: " " })).toStrictEqual({});
    expect(profilePatch({ displayName: null, bio: undefined }, { displayName: "Ada", bio: "" })).toStrictEqual({ displayName: "Ada" });
  });
});

describe("settings tabs", () => {
  it.each([
    ["audio", false, "audio"],
    ["appearance", false, "appearance"],
    ["general", true, "general"],
    ["account", true, "account"],
    ["admin", true, "admin"],
    ["admin", false, "account"],
    ["voice", true, "account"],
  ])("tab %s with isAdmin %s shows %s", (tab, isAdmin, page) => {
    expect(shownPage(tab, isAdmin)).toBe(page);
  });
});

describe("gate meter", () => {
  it.each([
    [-100, 0],
    [-80, 0],
    [-40, 50],
    [-20, 75],
    [0, 100],
    [6, 100],
  ])("%d dB sits at %d %%", (db, percent) => expect(gatePosition(db)).toBe(percent));

  it.each([
    [-0.5, -80],
    [0, -80],
    [0.25, -60],
    [1, 0],
    [1.7, 0],
  ])("a pointer at fraction %d sets %d dB", (fraction, db) => expect(thresholdAt(fraction)).toBe(db));

  it.each([
    ["ArrowRight", false, -50, -49],
    ["ArrowUp", true, -50, -45],
    ["ArrowLeft", false, -50, -51],
    ["ArrowDown", true, -50, -55],
    ["Home", false, -3, -80],
    ["End", false, -60, 0],
    ["Enter", false, -50, null],
  ])("%s (shift %s) from %d gives %s", (key, shift, from, to) => expect(thresholdKey(key, shift, from)).toBe(to));
});

describe("push-to-talk recording", () => {
  it.each([
    ["KeyV", "v", { code: "KeyV", label: "V" }],
    ["Tab", "Tab", { code: "Tab", label: "Tab" }],
    ["Space", " ", { code: "Space", label: "Boşluk" }],
    ["ShiftLeft", "Shift", { code: "ShiftLeft", label: "Sol Shift" }],
    ["F13", "F13", { code: "F13", label: "F13" }],
    ["Numpad5", "5", { code: "Numpad5", label: "Num 5" }],
    ["Quote", "i", { code: "Quote", label: "İ" }],
    ["Escape", "Escape", null],
  ])("key %s binds %j", (code, key, binding) => expect(bindingFromKey(code, key)).toStrictEqual(binding));

  it.each([
    [0, null],
    [1, null],
    [2, null],
    [3, { code: "Mouse4", label: "Fare 4" }],
    [4, { code: "Mouse5", label: "Fare 5" }],
  ])("mouse button %d binds %j", (button, binding) => expect(bindingFromMouse(button)).toStrictEqual(binding));
});

describe("device lists", () => {
  it("names the default device in the first entry", () => {
    const options = deviceOptions([
      { id: "a", name: "USB Mikrofon", isDefault: false },
      { id: "b", name: "Dahili", isDefault: true },
    ]);
    expect(options).toStrictEqual([
      { value: "", label: "Sistem varsayılanı (Dahili)" },
      { value: "a", label: "USB Mikrofon" },
      { value: "b", label: "Dahili" },
    ]);
  });

  it("reads plain when no device is marked default", () => {
    expect(deviceOptions([{ id: "a", name: "USB", isDefault: false }])[0]).toStrictEqual({ value: "", label: "Sistem varsayılanı" });
    expect(deviceOptions([])).toHaveLength(1);
  });
});

describe("updates section", () => {
  it.each<[UpdateStatus, string, string, string, string, boolean]>([
    [{ state: "idle" }, "", "Güncellemeler", "", "check", false],
    [{ state: "idle" }, "0.1.21", "Sürüm 0.1.21", "", "check", false],
    [{ state: "checking" }, "0.1.21", "Sürüm 0.1.21", "Denetleniyor…", "check", true],
    [{ state: "upToDate", version: "0.1.21" }, "0.1.21", "Sürüm 0.1.21", "Kestro güncel.", "check", false],
    [{ state: "downloading", version: "0.2.0", progress: 0.426 }, "0.1.21", "Sürüm 0.1.21", "Yeni sürüm indiriliyor… (0.2.0) %43", "check", true],
    [{ state: "downloading", version: "0.2.0", progress: null }, "0.1.21", "Sürüm 0.1.21", "Yeni sürüm indiriliyor… (0.2.0)", "check", true],
    [{ state: "ready", version: "0.2.0" }, "0.1.21", "Sürüm 0.1.21", "Yeni sürüm hazır. (0.2.0)", "install", false],
    [{ state: "installing", version: "0.2.0" }, "0.1.21", "Sürüm 0.1.21", "Kuruluyor, Kestro birazdan yeniden açılacak… (0.2.0)", "check", true],
    [{ state: "error" }, "0.1.21", "Sürüm 0.1.21", "Güncelleme sunucusuna ulaşılamadı, sonra tekrar denenecek.", "check", false],
    [{ state: "error", failure: "check" }, "0.1.21", "Sürüm 0.1.21", "Güncelleme sunucusuna ulaşılamadı, sonra tekrar denenecek.", "check", false],
    // A refusal is named as what happened, not as a server out of reach.
    [{ state: "error", failure: "check", cause: "unreadable" }, "0.1.21", "Sürüm 0.1.21", "Güncelleme sunucusunun yanıtı okunamadı, sonra tekrar denenecek.", "check", false],
    [{ state: "error", failure: "check", cause: "noKey" }, "0.1.21", "Sürüm 0.1.21", "Bu Kestro sürümü güncellemeleri denetleyemiyor: güncelleme anahtarı olmadan derlenmiş.", "check", false],
    [{ state: "error", failure: "download" }, "0.1.21", "Sürüm 0.1.21", "Yeni sürüm indirilemedi, sonra tekrar denenecek.", "check", false],
    [{ state: "error", failure: "download", cause: "signature" }, "0.1.21", "Sürüm 0.1.21", "İndirilen yeni sürüm imza denetiminden geçemedi, kurulmadı.", "check", false],
    // A failed installation names no server: it says it could not install, and what could not be done where known.
    [{ state: "error", failure: "install" }, "0.1.21", "Sürüm 0.1.21", "Güncelleme kurulamadı.", "check", false],
    [{ state: "error", failure: "install", cause: "programLocked" }, "0.1.21", "Sürüm 0.1.21", "Güncelleme kurulamadı. Kestro'nun program dosyası değiştirilemiyor.", "check", false],
    [{ state: "error", failure: "install", cause: "programMissing" }, "0.1.21", "Sürüm 0.1.21", "Güncelleme kurulamadı. Kestro'nun program dosyası bulunamadı.", "check", false],
    [{ state: "error", failure: "install", cause: "folderMissing" }, "0.1.21", "Sürüm 0.1.21", "Güncelleme kurulamadı. Kestro'nun klasörü bulunamadı.", "check", false],
    [{ state: "error", failure: "install", cause: "folderLocked" }, "0.1.21", "Sürüm 0.1.21", "Güncelleme kurulamadı. Kestro'nun klasörüne yazma izni yok.", "check", false],
    [{ state: "error", failure: "install", cause: "release" }, "0.1.21", "Sürüm 0.1.21", "Güncelleme kurulamadı. İndirilen yeni sürüm okunamadı.", "check", false],
    [{ state: "error", failure: "install", cause: "signature" }, "0.1.21", "Sürüm 0.1.21", "Güncelleme kurulamadı. İndirilen yeni sürüm imza denetiminden geçemedi.", "check", false],
    [{ state: "error", failure: "install", cause: "space" }, "0.1.21", "Sürüm 0.1.21", "Güncelleme kurulamadı. Diskte yer kalmadı.", "check", false],
  ])("%j with version %j", (status, version, title, line, action, busy) => {
    const view = updateView(status, version);
    expect([view.title, view.line, view.action, view.busy]).toStrictEqual([title, line, action, busy]);
    expect(view.button).toBe(action === "install" ? "Yeniden başlat" : "Güncellemeleri denetle");
  });
});

describe("audio settings in a shell without the voice commands", () => {
  it("shows the load failure with the not-connected text, never a loaded page", async () => {
    const scripted = new ScriptedBackend();
    const toasts = new ToastState();
    const audio = new AudioSettingsState(scripted.backend, toasts, null);
    const loading = audio.load();
    await flush();
    // The shell's bridge answers an unknown command with plain text.
    for (const method of ["getAudioSettings", "listAudioDevices", "getPttBinding"]) {
      scripted.pending(method).reject(`Command ${method} not found`);
    }
    await loading;
    expect(audio.loadState).toBe("error");
    expect(audio.settings).toBeNull();
    expect(toasts.items.map((t) => [t.kind, t.text, t.detail])).toEqual([
      ["error", "Ses ayarları yüklenemedi", "Bu özellik henüz bağlanmadı"],
    ]);
  });
});
