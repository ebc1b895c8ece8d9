// The share picker's refusals, against a backend the test answers.
import { flushSync } from "svelte";
import { describe, expect, it, vi } from "vitest";
import SharePicker from "../../../src/components/voice/SharePicker.svelte";
import { appState } from "../../../src/lib/state/app.svelte";
import { toastState } from "../../../src/lib/state/toast.svelte";
import { texts } from "../../../src/lib/texts";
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

// In voice in channel 320 of a standard-plan guild (two streams at once) where two others stream.
function inVoice() {
  const snapshot = guild();
  snapshot.voiceStates = snapshot.voiceStates.map((v) => (v.channelId === "320" ? { ...v, streaming: true } : v));
  appState.addGuild(snapshot);
  appState.applyVoiceStatus({ state: "connected", guildId: "100", channelId: "320", selfMute: false, selfDeaf: false });
  scripted.calls.length = 0;
  toastState.items = [];
}

describe("share picker", () => {
  it("refuses to start when the plan's streams are all taken, and sends nothing", async () => {
    inVoice();
    show(SharePicker, {});
    await scripted.resolve("listShareSources", [
      { kind: "window", id: "w1", title: "Terminal", primary: false, width: 1280, height: 720, app: "Terminal" },
    ]);
    flushSync();
    document.querySelector<HTMLElement>("[data-source='w1']")!.click();
    flushSync();
    document.querySelector<HTMLElement>("[data-share-start]")!.click();
    await flush();
    flushSync();
    expect(toastState.items.map((t) => [t.kind, t.text])).toEqual([
      ["error", "Standart paketinde aynı anda 2 yayın yapılabilir. Biri yayını kapatınca tekrar dene."],
    ]);
    expect(scripted.callsOf("startScreenShare")).toEqual([]);
  });

  it("without an X display says what the session needs, with no settings button", async () => {
    inVoice();
    show(SharePicker, {});
    await scripted.reject("listShareSources", { code: 10102, message: "no X display" });
    flushSync();
    const empty = document.querySelector<HTMLElement>("[data-share-empty='no-display']")!;
    expect(empty.textContent?.trim()).toBe(texts.share.screenPermission);
    expect(empty.querySelector("button")).toBeNull();
  });
});
