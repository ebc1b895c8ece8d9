// What the snapshot does not hold (who speaks, the own share, the watched streams) is read from
// the core again when the page lost events: the snapshot alone would keep stale rings, a share
// that ended and the stage of a stream no longer watched.
import { describe, expect, it } from "vitest";
import { QUIET, VOICE_ID, flush, readyApp, snapshot } from "./harness";

const RESYNC = "events://resync";
const AUTO = { ...QUIET, watchStream: null, showInlineStream: null };
const IN_VOICE = { voice: { state: "connected" as const, guildId: "100", channelId: VOICE_ID, selfMute: false, selfDeaf: false } };

describe("after lost events, the voice activity", () => {
  it("is the core's current one although the snapshot did not change", async () => {
    const h = await readyApp(AUTO, IN_VOICE);
    h.scripted.emit("speaking", { userId: "5", speaking: true });
    h.scripted.emit("speaking", { userId: "6", speaking: true });
    h.scripted.emit("shareState", { sharing: true, width: 1280, height: 720 });
    h.scripted.emit("watching", { userId: "8", watching: true });
    await h.app.watchInline("9");
    expect(h.app.inlineStream).toBe("9");

    // Meanwhile 5 went quiet, 7 began to speak, the share ended and the stream of 9 stopped;
    // those events were among the lost ones.
    h.scripted.auto.set("getVoiceActivity", {
      speaking: ["6", "7"],
      share: { sharing: false, width: null, height: null },
      watching: ["8"],
    });
    h.scripted.emitRaw(RESYNC, null);
    await flush();
    await h.scripted.resolve("getSnapshot", snapshot(IN_VOICE));
    await flush();

    expect([...h.app.speaking].sort()).toEqual(["6", "7"]);
    expect(h.app.share.sharing).toBe(false);
    expect([...h.app.watching]).toEqual(["8"]);
    expect(h.app.inlineStream).toBeNull();
  });

  it("adds what the page never heard of, and keeps the state when it cannot be read", async () => {
    const h = await readyApp(AUTO, IN_VOICE);
    h.scripted.auto.set("getVoiceActivity", {
      speaking: ["5"],
      share: { sharing: true, width: 1920, height: 1080 },
      watching: ["8"],
    });
    h.scripted.emitRaw(RESYNC, null);
    await flush();
    await h.scripted.resolve("getSnapshot", snapshot(IN_VOICE));
    await flush();
    expect([...h.app.speaking]).toEqual(["5"]);
    expect(h.app.share).toEqual({ sharing: true, width: 1920, height: 1080 });
    expect([...h.app.watching]).toEqual(["8"]);

    h.scripted.auto.delete("getVoiceActivity");
    h.scripted.emitRaw(RESYNC, null);
    await flush();
    await h.scripted.resolve("getSnapshot", snapshot(IN_VOICE));
    await flush();
    await h.scripted.reject("getVoiceActivity", { code: 10001, message: "network error: x" });
    await flush();
    expect(h.app.phase).toBe("ready");
    expect([...h.app.speaking]).toEqual(["5"]);
    expect(h.app.share.sharing).toBe(true);
  });
});
