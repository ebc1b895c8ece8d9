// A page that fell too far behind: the shell dropped the events it had not read and told it
// so, and the store reads its state afresh instead of going on with gaps.
import { describe, expect, it } from "vitest";
import { ME, TEXT_ID, flush, message, readyApp, snapshot } from "./harness";

const RESYNC = "events://resync";

const snapshotNamed = (displayName: string) => snapshot({ me: { ...ME, displayName } });

describe("after the shell dropped this page's events", () => {
  it("reads the snapshot and the shown channel afresh, keeping unsent entries", async () => {
    const h = await readyApp();
    const seen = message(TEXT_ID);
    h.scripted.emitGateway("messageCreate", seen);
    void h.app.sendMessage(TEXT_ID, "gidiyor");
    await flush();
    // What the dropped events carried: a rename and a message this page never saw.
    const missed = message(TEXT_ID);
    h.scripted.auto.set("listMessages", [missed, seen]);
    const pagesBefore = h.scripted.callsOf("listMessages").length;

    h.scripted.emitRaw(RESYNC, null);
    await flush();
    await h.scripted.resolve("getSnapshot", snapshotNamed("Zeynep Yeni"));

    expect(h.app.me?.displayName).toBe("Zeynep Yeni");
    expect(h.scripted.callsOf("listMessages").length).toBe(pagesBefore + 1);
    const items = h.app.peekLog(TEXT_ID).items;
    expect(items.filter((e) => e.state === "sent").map((e) => e.message.id).sort()).toEqual([seen.id, missed.id].sort());
    expect(items.filter((e) => e.state === "pending").map((e) => e.message.content)).toEqual(["gidiyor"]);
  });

  it("makes one more read for any number of resyncs asked while one runs", async () => {
    const h = await readyApp();
    const before = h.scripted.callsOf("getSnapshot").length;
    h.scripted.emitRaw(RESYNC, null);
    h.scripted.emitRaw(RESYNC, null);
    h.scripted.emitRaw(RESYNC, null);
    await flush();
    expect(h.scripted.callsOf("getSnapshot").length).toBe(before + 1);
    await h.scripted.resolve("getSnapshot", snapshotNamed("Bir"));
    expect(h.scripted.callsOf("getSnapshot").length).toBe(before + 2);
    await h.scripted.resolve("getSnapshot", snapshotNamed("İki"));
    expect(h.scripted.callsOf("getSnapshot").length).toBe(before + 2);
    expect(h.app.me?.displayName).toBe("İki");
  });

  it("stays signed in when the snapshot cannot be read, and tries again at the next resync", async () => {
    const h = await readyApp();
    h.scripted.emitRaw(RESYNC, null);
    await flush();
    await h.scripted.reject("getSnapshot", { code: 10001, message: "network error: x" });
    expect(h.app.phase).toBe("ready");
    h.scripted.emitRaw(RESYNC, null);
    await flush();
    await h.scripted.resolve("getSnapshot", snapshotNamed("Sonra"));
    expect(h.app.me?.displayName).toBe("Sonra");
  });
});
