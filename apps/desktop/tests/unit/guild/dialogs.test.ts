// The server dialogs against a backend whose replies the test releases one by one.
import { flushSync } from "svelte";
import { describe, expect, it, vi } from "vitest";
import ChannelDialog from "../../../src/components/guild/ChannelDialog.svelte";
import CreateInviteDialog from "../../../src/components/guild/CreateInviteDialog.svelte";
import JoinServerDialog from "../../../src/components/guild/JoinServerDialog.svelte";
import { uiState } from "../../../src/lib/state/ui.svelte";
import { mountedComponent } from "../components/fixtures/mounted";
import { guild } from "../fixtures/guild";
import { flush } from "../fixtures/scripted-backend";

const scripted = await vi.hoisted(async () => {
  const { ScriptedBackend } = await import("../fixtures/scripted-backend");
  return new ScriptedBackend();
});
vi.mock("../../../src/lib/backend", async (original) => ({
  ...(await original<typeof import("../../../src/lib/backend")>()),
  backend: scripted.backend,
}));

const show = mountedComponent();
const $ = <E extends Element = HTMLElement>(selector: string) => document.querySelector<E>(selector);

function type(input: HTMLInputElement, value: string) {
  input.value = value;
  input.dispatchEvent(new Event("input", { bubbles: true }));
  flushSync();
}

function enter(input: HTMLInputElement) {
  input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
  flushSync();
}

describe("joining by invite code", () => {
  it("counts only the answer for the code now in the field, however late the earlier one comes", async () => {
    scripted.calls.length = 0;
    uiState.joinInviteMode = "join";
    show(JoinServerDialog, {});
    const field = $<HTMLInputElement>("#join-code")!;
    type(field, "eski-kod");
    enter(field);
    // Changed while the first check is still out: the field's code is checked at once.
    type(field, "yeni-kod");
    enter(field);
    const [slow, fast] = scripted.callsOf("previewInvite");
    expect([slow?.args[0], fast?.args[0]]).toEqual(["eski-kod", "yeni-kod"]);
    fast!.resolve({ code: "yeni-kod", guildName: "Yeni Sunucu", memberCount: 3, expiresAt: null });
    await flush();
    slow!.reject({ code: 40400, message: "not found" });
    await flush();
    flushSync();
    expect($("[data-invite-preview]")?.textContent).toContain("Yeni Sunucu");
    expect($("#join-code-err")).toBeNull();

    // And the other way round: a late preview of the old code never replaces the error of the new one.
    type(field, "ucuncu");
    enter(field);
    type(field, "dorduncu");
    enter(field);
    const [third, fourth] = scripted.callsOf("previewInvite").slice(2);
    fourth!.reject({ code: 40400, message: "not found" });
    await flush();
    third!.resolve({ code: "ucuncu", guildName: "Eski Sunucu", memberCount: 9, expiresAt: null });
    await flush();
    flushSync();
    expect($("[data-invite-preview]")).toBeNull();
    expect($("#join-code-err")?.textContent).toBe("Bu kod geçersiz ya da süresi dolmuş");
  });

  it("joins the guild of the preview shown", async () => {
    scripted.calls.length = 0;
    uiState.joinInviteMode = "join";
    show(JoinServerDialog, {});
    const field = $<HTMLInputElement>("#join-code")!;
    type(field, "https://kestro.example/invite/oyun-gecesi?ref=x");
    enter(field);
    await scripted.resolve("previewInvite", { code: "oyun-gecesi", guildName: "Oyun", memberCount: 12, expiresAt: null });
    flushSync();
    enter(field);
    expect(scripted.pending("joinInvite").args[0]).toBe("oyun-gecesi");
  });
});

describe("making an invite", () => {
  it("shows only the newest request's invite and stays busy until it arrives", async () => {
    scripted.calls.length = 0;
    show(CreateInviteDialog, { guildId: "100" });
    const ages = document.querySelectorAll<HTMLSelectElement>("select")[0]!;
    ages.value = "3600";
    ages.dispatchEvent(new Event("change", { bubbles: true }));
    flushSync();
    const [first, second] = scripted.callsOf("createInvite");
    expect(second?.args[1]).toMatchObject({ maxAgeSecs: 3600 });
    const code = () => $("[data-invite-code]")?.textContent?.trim();
    const regenerate = () => [...document.querySelectorAll("button")].find((b) => b.textContent?.includes("Yeni kod oluştur"))!;

    first!.resolve({ code: "bir-hafta", guildId: "100" });
    await flush();
    flushSync();
    expect(code()).toBe("Davet oluşturuluyor…");
    expect(regenerate().getAttribute("aria-busy")).toBe("true");

    second!.resolve({ code: "bir-saat", guildId: "100" });
    await flush();
    flushSync();
    expect(code()).toBe("bir-saat");
    expect(regenerate().getAttribute("aria-busy")).not.toBe("true");
  });
});

describe("voice channel settings", () => {
  const press = (text: string) => [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === text)!.click();

  it("edits the limit and keeps the channel's own profile, bit rate and push-to-talk", async () => {
    scripted.calls.length = 0;
    const snapshot = guild();
    const room = snapshot.channels.find((c) => c.id === "320")!;
    room.voice = { maxUsers: 25, audioProfile: "music", maxBitrateKbps: 128, forcePushToTalk: true };
    show(ChannelDialog, { request: { guildId: "100", kind: "voice", parentId: "301", channelId: "320" }, guild: snapshot });
    const limit = [...document.querySelectorAll<HTMLSelectElement>("select")].find((s) => s.querySelector("option[value='99']"))!;
    expect(limit.value).toBe("25");
    expect(document.querySelector("input[placeholder='Bu kanal ne hakkında?']")).toBeNull();
    limit.value = "0";
    limit.dispatchEvent(new Event("change", { bubbles: true }));
    flushSync();
    press("Kaydet");
    await flush();
    const [channelId, request] = scripted.pending("updateChannel").args;
    expect(channelId).toBe("320");
    expect(request).toEqual({
      name: room.name,
      parentId: "301",
      voice: { maxUsers: null, audioProfile: "music", maxBitrateKbps: 128, forcePushToTalk: true },
    });
  });

  it("creates a voice channel with the chosen limit, the name as typed and no topic", async () => {
    scripted.calls.length = 0;
    show(ChannelDialog, { request: { guildId: "100", kind: "voice", parentId: null }, guild: guild() });
    const name = document.querySelector<HTMLInputElement>("input[placeholder='yeni-kanal']")!;
    type(name, "  Oyun   Odası ");
    const limit = [...document.querySelectorAll<HTMLSelectElement>("select")].find((s) => s.querySelector("option[value='99']"))!;
    limit.value = "5";
    limit.dispatchEvent(new Event("change", { bubbles: true }));
    flushSync();
    press("Oluştur");
    await flush();
    const [guildId, request] = scripted.pending("createChannel").args;
    expect(guildId).toBe("100");
    expect(request).toMatchObject({
      kind: "voice",
      name: "Oyun   Odası",
      topic: null,
      voice: { maxUsers: 5, audioProfile: "voice", maxBitrateKbps: 96, forcePushToTalk: false },
    });
  });
});
