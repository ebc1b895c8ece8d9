// Paging, trimming, live updates and optimistic edits of the message logs.
import { describe, expect, it } from "vitest";
import { compareIds } from "../../../src/lib/rules";
import type { Message } from "../../../src/lib/types";
import { ME, OTHER_TEXT_ID, TEXT_ID, flush, message, readyApp } from "./harness";

const ids = (list: readonly { message: Message }[]) => list.map((e) => e.message.id);
const page = (n: number, channelId = OTHER_TEXT_ID) => Array.from({ length: n }, () => message(channelId));

async function openWith(messages: Message[]) {
  const h = await readyApp();
  h.scripted.auto.delete("listMessages");
  const opening = h.app.openChannel(OTHER_TEXT_ID);
  await h.scripted.resolve("listMessages", messages);
  await opening;
  return h;
}

describe("pages", () => {
  it("asks for the newest 50 once and marks the channel read", async () => {
    const h = await readyApp();
    h.app.unread.set(OTHER_TEXT_ID, { count: 3, mentions: 1 });
    h.scripted.auto.delete("listMessages");
    const first = h.app.openChannel(OTHER_TEXT_ID);
    void h.app.openChannel(OTHER_TEXT_ID);
    expect(h.app.unread.has(OTHER_TEXT_ID)).toBe(false);
    expect(h.scripted.callsOf("listMessages").slice(1).map((c) => c.args)).toEqual([[OTHER_TEXT_ID, null, 50]]);
    await h.scripted.resolve("listMessages", page(3));
    await first;
    expect(h.app.peekLog(OTHER_TEXT_ID).status).toBe("ready");
  });

  it("loads again after a failed first page, keeping its own unsent entries", async () => {
    const h = await readyApp();
    h.scripted.auto.delete("listMessages");
    void h.app.sendMessage(OTHER_TEXT_ID, "taslak");
    const failing = h.app.openChannel(OTHER_TEXT_ID);
    await h.scripted.reject("listMessages", { code: 10001, message: "network error: x" });
    await failing;
    expect(h.app.peekLog(OTHER_TEXT_ID).status).toBe("error");
    expect(h.toasts.items.map((t) => t.kind)).toEqual(["error"]);
    const again = h.app.openChannel(OTHER_TEXT_ID);
    const msgs = page(2);
    await h.scripted.resolve("listMessages", msgs);
    await again;
    expect(h.app.peekLog(OTHER_TEXT_ID).items.map((e) => e.state)).toEqual(["sent", "sent", "pending"]);
  });

  it.each([
    [50, true],
    [49, false],
  ])("a first page of %i leaves hasMore %s", async (n, more) => {
    const h = await openWith(page(n));
    expect(h.app.peekLog(OTHER_TEXT_ID).hasMore).toBe(more);
  });

  it("adds only the ids an overlapping older page does not hold, and an empty page ends the history", async () => {
    const older = page(3);
    const held = page(50);
    const h = await openWith([older[2]!, ...held]);
    const loading = h.app.loadOlder(OTHER_TEXT_ID);
    expect(h.scripted.pending("listMessages").args).toEqual([OTHER_TEXT_ID, older[2]!.id, 50]);
    expect(h.app.peekLog(OTHER_TEXT_ID).loadingOlder).toBe(true);
    await h.scripted.resolve("listMessages", older);
    expect(await loading).toBe(2);
    const log = h.app.peekLog(OTHER_TEXT_ID);
    expect(ids(log.items)).toEqual(ids([...older, ...held].map((m) => ({ message: m }))));
    expect(log.hasMore).toBe(false);
    expect(log.loadingOlder).toBe(false);
    expect(await h.app.loadOlder(OTHER_TEXT_ID)).toBe(0);
  });

  it("ends the history at once when no sent entry exists", async () => {
    const h = await openWith([]);
    h.app.peekLog(OTHER_TEXT_ID).hasMore = true;
    expect(await h.app.loadOlder(OTHER_TEXT_ID)).toBe(0);
    expect(h.app.peekLog(OTHER_TEXT_ID).hasMore).toBe(false);
    expect(h.scripted.callsOf("listMessages")).toHaveLength(2);
  });

  it("keeps the newest 200 sent entries and every unsent one when trimmed", async () => {
    const newest = page(50);
    const h = await openWith(newest);
    const log = h.app.peekLog(OTHER_TEXT_ID);
    for (let i = 0; i < 4; i++) {
      const before = log.items[0]!.message.id;
      const loading = h.app.loadOlder(OTHER_TEXT_ID);
      const older = Array.from({ length: i < 3 ? 50 : 30 }, (_, k) => message(OTHER_TEXT_ID, {}, 1_775_000_000_000 - (i * 50 + k) * 1000)).reverse();
      expect(older.every((m) => compareIds(m.id, before) < 0)).toBe(true);
      await h.scripted.resolve("listMessages", older);
      await loading;
    }
    void h.app.sendMessage(OTHER_TEXT_ID, "yerel");
    expect(log.items.filter((e) => e.state === "sent")).toHaveLength(230);
    h.app.trimLog(OTHER_TEXT_ID);
    const sent = log.items.filter((e) => e.state === "sent");
    expect(sent).toHaveLength(200);
    expect(sent[199]!.message.id).toBe(newest[49]!.id);
    expect(log.items.at(-1)!.state).toBe("pending");
    expect(log.hasMore).toBe(true);
  });
});

describe("live messages", () => {
  it("merges a message that arrives while the first page loads once the page is in", async () => {
    const h = await readyApp();
    h.scripted.auto.delete("listMessages");
    const opening = h.app.openChannel(OTHER_TEXT_ID);
    const history = page(2);
    const live = message(OTHER_TEXT_ID);
    h.scripted.emitGateway("messageCreate", live);
    expect(h.app.peekLog(OTHER_TEXT_ID).items).toEqual([]);
    await h.scripted.resolve("listMessages", [...history, live]);
    await opening;
    expect(ids(h.app.peekLog(OTHER_TEXT_ID).items)).toEqual([history[0]!.id, history[1]!.id, live.id]);
  });

  it("lets an echo for an unopened log only settle the own entry", async () => {
    const h = await readyApp();
    h.scripted.auto.delete("listMessages");
    const sending = h.app.sendMessage(OTHER_TEXT_ID, "x");
    await h.scripted.resolve("sendMessage", { nonce: "n" });
    await sending;
    h.scripted.emitGateway("messageCreate", message(OTHER_TEXT_ID, { authorId: ME.id, nonce: "n" }));
    expect(h.app.peekLog(OTHER_TEXT_ID).items).toEqual([]);
    h.scripted.emitGateway("messageCreate", message("999"));
    expect(h.app.logs.has("999")).toBe(false);
  });

  it("applies updates only to held messages and removes deleted ones", async () => {
    const [a, b] = page(2);
    const h = await openWith([a!, b!]);
    h.scripted.emitGateway("messageUpdate", { ...a!, content: "düzeltildi", editedAt: 5 });
    h.scripted.emitGateway("messageUpdate", message(OTHER_TEXT_ID));
    h.scripted.emitGateway("messageDelete", { id: b!.id, channelId: OTHER_TEXT_ID });
    const items = h.app.peekLog(OTHER_TEXT_ID).items;
    expect(items.map((e) => [e.message.id, e.message.content])).toEqual([[a!.id, "düzeltildi"]]);
  });
});

describe("a log the core could not bring up to date", () => {
  it("is read afresh at once while shown, with its unsent entries kept and no gap left", async () => {
    const h = await readyApp();
    h.scripted.auto.delete("listMessages");
    const [old, seen] = page(2, TEXT_ID);
    h.scripted.emitGateway("messageCreate", old);
    h.scripted.emitGateway("messageCreate", seen);
    void h.app.sendMessage(TEXT_ID, "taslak");
    await flush();
    const missed = page(2, TEXT_ID);
    const reads = h.scripted.callsOf("listMessages").length;

    h.scripted.emit("messagesStale", { channelId: TEXT_ID });
    expect(h.app.peekLog(TEXT_ID).items.map((e) => e.state)).toEqual(["pending"]);
    expect(h.scripted.callsOf("listMessages").slice(reads).map((c) => c.args)).toEqual([[TEXT_ID, null, 50]]);
    // A live message during the read joins once the page is in.
    const live = message(TEXT_ID);
    h.scripted.emitGateway("messageCreate", live);
    await h.scripted.resolve("listMessages", [seen!, ...missed]);
    await flush();

    const log = h.app.peekLog(TEXT_ID);
    expect(log.status).toBe("ready");
    expect(ids(log.items.filter((e) => e.state === "sent"))).toEqual([seen!.id, missed[0]!.id, missed[1]!.id, live.id]);
    expect(log.items.map((e) => e.state).at(-1)).toBe("pending");
  });

  it("waits for its channel to be opened when not shown, and other channels' logs stay", async () => {
    const h = await openWith(page(3));
    h.scripted.emitGateway("messageCreate", message(TEXT_ID));
    const reads = h.scripted.callsOf("listMessages").length;

    h.scripted.emit("messagesStale", { channelId: OTHER_TEXT_ID });
    h.scripted.emit("messagesStale", { channelId: "999" });
    expect(h.scripted.callsOf("listMessages").length).toBe(reads);
    expect(h.app.peekLog(OTHER_TEXT_ID).status).toBe("idle");
    expect(h.app.peekLog(OTHER_TEXT_ID).items).toEqual([]);
    expect(h.app.peekLog(TEXT_ID).items).toHaveLength(1);
    expect(h.app.logs.has("999")).toBe(false);

    const opening = h.app.openChannel(OTHER_TEXT_ID);
    const fresh = page(4);
    await h.scripted.resolve("listMessages", fresh);
    await opening;
    expect(ids(h.app.peekLog(OTHER_TEXT_ID).items)).toEqual(fresh.map((m) => m.id));
  });
});

describe("optimistic edit and delete", () => {
  it("rolls back a failed edit of one message and keeps what arrived meanwhile", async () => {
    const [a, b] = page(2);
    const h = await openWith([a!, b!]);
    const editing = h.app.editMessage(OTHER_TEXT_ID, a!.id, "yeni <@3>");
    const shown = h.app.peekLog(OTHER_TEXT_ID).items[0]!.message;
    expect(shown).toMatchObject({ content: "yeni <@3>", mentions: ["3"] });
    expect(shown.editedAt).not.toBeNull();
    const arrived = message(OTHER_TEXT_ID);
    h.scripted.emitGateway("messageCreate", arrived);
    h.scripted.emitGateway("messageUpdate", { ...b!, content: "başkası düzeltti" });
    await h.scripted.reject("editMessage", { code: 40300, message: "missing permissions" });
    await editing;
    const items = h.app.peekLog(OTHER_TEXT_ID).items;
    expect(items.map((e) => e.message.content)).toEqual([a!.content, "başkası düzeltti", arrived.content]);
    expect(items[0]!.message).toEqual(a);
    expect(h.toasts.items).toHaveLength(1);
  });

  it("shows an edit of a message the core cut as whole, without the old text's cut mark", async () => {
    const [a] = page(1);
    const h = await openWith([{ ...a!, content: "a".repeat(4000), fullLength: 5000 }]);
    void h.app.editMessage(OTHER_TEXT_ID, a!.id, "kısa");
    const shown = h.app.peekLog(OTHER_TEXT_ID).items[0]!.message;
    expect(shown.content).toBe("kısa");
    expect(shown).not.toHaveProperty("fullLength");
  });

  it("keeps the server's version when it replaced the edit before the failure", async () => {
    const [a] = page(1);
    const h = await openWith([a!]);
    const editing = h.app.editMessage(OTHER_TEXT_ID, a!.id, "benim");
    h.scripted.emitGateway("messageUpdate", { ...a!, content: "sunucudan" });
    await h.scripted.reject("editMessage", { code: 50000, message: "x" });
    await editing;
    expect(h.app.peekLog(OTHER_TEXT_ID).items[0]!.message.content).toBe("sunucudan");
  });

  it("puts a message whose deletion failed back in its place among newer arrivals", async () => {
    const [a, b, c] = page(3);
    const h = await openWith([a!, b!, c!]);
    const deleting = h.app.deleteMessage(OTHER_TEXT_ID, b!.id);
    expect(ids(h.app.peekLog(OTHER_TEXT_ID).items)).toEqual([a!.id, c!.id]);
    const arrived = message(OTHER_TEXT_ID);
    h.scripted.emitGateway("messageCreate", arrived);
    await h.scripted.reject("deleteMessage", { code: 40300, message: "missing permissions" });
    await deleting;
    expect(ids(h.app.peekLog(OTHER_TEXT_ID).items)).toEqual([a!.id, b!.id, c!.id, arrived.id]);
  });
});

describe("uploads and downloads", () => {
  it("tracks an upload's progress until the command ends, also when it fails", async () => {
    const h = await readyApp();
    const file = new Blob(["abc"]);
    const up = h.app.uploadFile(TEXT_ID, file, "up-1");
    expect(h.app.uploads.get("up-1")).toBe(0);
    h.scripted.emit("uploadProgress", { uploadId: "up-1", sent: 1, total: 4 });
    h.scripted.emit("uploadProgress", { uploadId: "up-2", sent: 1, total: 4 });
    expect([...h.app.uploads]).toEqual([["up-1", 0.25]]);
    h.scripted.emit("uploadProgress", { uploadId: "up-1", sent: 0, total: 0 });
    expect(h.app.uploads.get("up-1")).toBe(1);
    await h.scripted.reject("uploadAttachment", { code: 40301, message: "x", key: "max_file_size_bytes" });
    await expect(up).rejects.toMatchObject({ code: 40301 });
    expect(h.app.uploads.size).toBe(0);
  });

  const attachment = (filename: string) => ({
    id: "a1", filename, contentType: null, sizeBytes: 1, width: null, height: null, url: "https://chat.example/f/" + filename,
  });

  it.each([
    ["rapor.pdf", false, ["Aç", "Klasörde göster"]],
    ["kur.sh", true, ["Klasörde göster"]],
  ])("offers the right actions for %s", async (name, executable, labels) => {
    const h = await readyApp();
    const saving = h.app.downloadAttachment(attachment(name));
    await h.scripted.resolve("downloadAttachment", "/home/z/İndirilenler/" + name);
    await saving;
    expect(h.app.downloads.get("a1")).toEqual({ path: "/home/z/İndirilenler/" + name, name, executable });
    const toast = h.toasts.items[0]!;
    expect(toast.actions?.map((a) => a.label)).toEqual(labels);
    expect(toast.actions?.find((a) => a.primary)?.label).toBe(labels[0]);
    expect(toast.warning !== undefined).toBe(executable);
    toast.actions![0]!.run();
    await flush();
    expect(h.scripted.calls.at(-1)!.method).toBe(executable ? "revealDownloaded" : "openDownloaded");
  });

  it.each([
    [10012, "too large to download: the file is larger than 10.0 GiB", "Dosya indirilemeyecek kadar büyük"],
    [10013, "not enough disk space: the file needs 2.0 GiB more", "Diskte bu dosyaya yetecek yer yok"],
  ])("names a refused download as a refusal (%i), not an unreachable server", async (code, message, text) => {
    const h = await readyApp();
    const saving = h.app.downloadAttachment(attachment("büyük.iso"));
    await h.scripted.reject("downloadAttachment", { code, message });
    await saving;
    expect(h.app.downloads.size).toBe(0);
    expect(h.toasts.items.at(-1)).toMatchObject({ kind: "error", text });
  });

  it("forgets a file that is gone and says so when opening fails", async () => {
    const h = await readyApp();
    const saving = h.app.downloadAttachment(attachment("a.txt"));
    await h.scripted.resolve("downloadAttachment", "/d/a.txt");
    await saving;
    const record = h.app.downloads.get("a1")!;
    const opening = h.app.openDownload(record);
    await h.scripted.reject("openDownloaded", { code: 40000, message: "x" });
    await h.scripted.resolve("downloadsPresent", [false]);
    await opening;
    expect(h.app.downloads.size).toBe(0);
    expect(h.toasts.items.at(-1)).toMatchObject({ kind: "info", text: "a.txt artık yerinde değil" });
  });
});
