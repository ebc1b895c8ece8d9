import { describe, expect, it } from "vitest";
import { UiState } from "../../src/lib/state/ui.svelte";
import type { StorageLike } from "../../src/lib/storage";
import { throwingStorage } from "./fixtures/storage";

function memoryStorage(initial: Record<string, string> = {}) {
  const data = new Map(Object.entries(initial));
  const storage: StorageLike = {
    getItem: (k) => data.get(k) ?? null,
    setItem: (k, v) => void data.set(k, v),
    removeItem: (k) => void data.delete(k),
  };
  return { storage, data };
}

describe("uiState storage", () => {
  it("starts from the stored selection", () => {
    const { storage } = memoryStorage({
      "kestro.lastGuild": JSON.stringify("7"),
      "kestro.lastChannels": JSON.stringify({ "7": "70", "8": "80" }),
      "kestro.memberList": "false",
    });
    const ui = new UiState(storage);
    expect([ui.activeGuildId, ui.activeChannelId, ui.memberListOpen]).toEqual(["7", "70", false]);
  });

  it.each<[string, Record<string, string>]>([
    ["nothing stored", {}],
    ["invalid JSON", { "kestro.lastGuild": "{", "kestro.lastChannels": "{nope", "kestro.memberList": "ja" }],
    ["wrong types", { "kestro.lastGuild": "12", "kestro.lastChannels": "[\"70\"]", "kestro.memberList": "\"false\"" }],
  ])("falls back to defaults with %s", (_, stored) => {
    const ui = new UiState(memoryStorage(stored).storage);
    expect([ui.activeGuildId, ui.lastChannels, ui.activeChannelId, ui.memberListOpen]).toEqual([null, {}, null, true]);
  });

  it("drops remembered channels that are not ids", () => {
    const { storage } = memoryStorage({ "kestro.lastChannels": JSON.stringify({ "7": "70", "8": 80, "9": null }) });
    expect(new UiState(storage).lastChannels).toEqual({ "7": "70" });
  });

  it("writes the three keys as JSON", () => {
    const { storage, data } = memoryStorage();
    const ui = new UiState(storage);
    ui.selectChannel("7", "70");
    ui.selectChannel("8", "80");
    ui.toggleMemberList();
    expect(Object.fromEntries(data)).toEqual({
      "kestro.lastGuild": "\"8\"",
      "kestro.lastChannels": "{\"7\":\"70\",\"8\":\"80\"}",
      "kestro.memberList": "false",
    });
    ui.selectGuild(null);
    expect(data.get("kestro.lastGuild")).toBe("null");
  });

  it("works in memory when storage throws", () => {
    const ui = new UiState(throwingStorage);
    expect(ui.memberListOpen).toBe(true);
    ui.selectChannel("7", "70");
    ui.toggleMemberList();
    expect([ui.activeGuildId, ui.activeChannelId, ui.memberListOpen]).toEqual(["7", "70", false]);
  });

  it("works without any storage", () => {
    const ui = new UiState(null);
    ui.selectChannel("1", "2");
    expect(ui.activeChannelId).toBe("2");
  });
});

describe("uiState navigation", () => {
  it("follows the active guild's remembered channel", () => {
    const ui = new UiState(null);
    ui.selectChannel("7", "70");
    ui.selectChannel("8", "80");
    ui.selectGuild("7");
    expect(ui.activeChannelId).toBe("70");
    ui.selectGuild("9");
    expect(ui.activeChannelId).toBeNull();
  });

  it("keeps the home area open when a channel is selected, closes it on selectGuild", () => {
    const ui = new UiState(null);
    ui.openDm("dm1");
    ui.openVoiceView("v1");
    ui.selectChannel("8", "80");
    expect([ui.homeOpen, ui.dmChannelId, ui.voiceViewId]).toEqual([true, "dm1", null]);
    ui.selectGuild("8");
    expect(ui.homeOpen).toBe(false);
  });

  it("opens home on a tab without conversation or voice view", () => {
    const ui = new UiState(null);
    ui.openDm("dm1");
    ui.openVoiceView("v1");
    ui.openHome("inbox");
    expect([ui.homeOpen, ui.homeTab, ui.dmChannelId, ui.voiceViewId]).toEqual([true, "inbox", null, null]);
    ui.openHome();
    expect(ui.homeTab).toBe("friends");
    ui.openDm("dm2");
    expect([ui.homeTab, ui.dmChannelId]).toEqual(["friends", "dm2"]);
  });

  it("opens settings with the menus closed", () => {
    const ui = new UiState(null);
    ui.userMenu = { x: 1, y: 2, userId: "5", guildId: "" };
    ui.channelMenu = { x: 1, y: 2, channelId: "6" };
    ui.openSettings();
    expect([ui.settingsOpen, ui.settingsTab, ui.userMenu, ui.channelMenu]).toEqual([true, "audio", null, null]);
    ui.openSettings("appearance");
    expect(ui.settingsTab).toBe("appearance");
  });

  it("closes the session's dialogs on sign-out but keeps the selection", () => {
    const ui = new UiState(null);
    ui.selectChannel("7", "70");
    ui.openVoiceView("v1");
    ui.openHome("inbox");
    ui.openVoiceView("v1");
    ui.serverSettingsFor = "7";
    ui.userMenu = { x: 0, y: 0, userId: "1", guildId: "7" };
    ui.channelMenu = { x: 0, y: 0, channelId: "70" };
    ui.settingsOpen = true;
    ui.quickSwitcherOpen = true;
    ui.joinInviteOpen = true;
    ui.createInviteFor = "7";
    ui.channelDialog = { guildId: "7", kind: "text", parentId: null };
    ui.shareSheetOpen = true;
    ui.resetForLogout();
    expect({
      menus: [ui.userMenu, ui.channelMenu],
      dialogs: [ui.settingsOpen, ui.quickSwitcherOpen, ui.joinInviteOpen, ui.createInviteFor, ui.channelDialog, ui.shareSheetOpen],
      kept: [ui.activeGuildId, ui.activeChannelId, ui.homeOpen, ui.homeTab, ui.voiceViewId, ui.serverSettingsFor],
    }).toEqual({
      menus: [null, null],
      dialogs: [false, false, false, null, null, false],
      kept: ["7", "70", true, "inbox", "v1", "7"],
    });
  });
});
