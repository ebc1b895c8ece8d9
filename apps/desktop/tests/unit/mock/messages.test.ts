import { describe, expect, it, vi } from "vitest";
import type { Message } from "../../../src/lib/types";
import { demo, failure, gatewayEvents, ofType, settle, textChannel, useFakeClock } from "./harness";

useFakeClock();

const ids = (messages: unknown) => (messages as Message[]).map((m) => m.id);

describe("message pages", () => {
  it("pages back through the whole history without gaps or overlaps", async () => {
    const { mock, guilds } = await demo();
    const general = textChannel(guilds[0]!, "genel").id;
    const seen: string[] = [];
    let page = (await settle(mock.listMessages(general, null, 40))) as Message[];
    while (page.length > 0) {
      seen.unshift(...ids(page));
      page = (await settle(mock.listMessages(general, page[0]!.id, 40))) as Message[];
    }
    // 170 generated and 4 recent ones.
    expect(seen).toHaveLength(174);
    expect(new Set(seen).size).toBe(174);
  });

  it.each([
    [null, 50],
    [0, 1],
    [-5, 1],
    [1, 1],
    [100, 100],
    [500, 100],
    [Number.NaN, 50],
  ])("clamps a limit of %j to %i", async (limit, count) => {
    const { mock, guilds } = await demo();
    const general = textChannel(guilds[0]!, "genel").id;
    expect(await settle(mock.listMessages(general, null, limit))).toHaveLength(count);
  });

  it("takes the messages before the first one whose id is at least `before`", async () => {
    const { mock, guilds } = await demo();
    const general = textChannel(guilds[0]!, "genel").id;
    const all = ids(await settle(mock.listMessages(general, null, 100)));
    const pivot = all[60]!;
    expect(ids(await settle(mock.listMessages(general, pivot, 5)))).toEqual(all.slice(55, 60));
    // An id between two messages counts from the next one up.
    const between = (BigInt(pivot) - 1n).toString();
    expect(ids(await settle(mock.listMessages(general, between, 3)))).toEqual(all.slice(57, 60));
  });

  it("answers older pages more slowly than the newest one", async () => {
    const { mock, guilds } = await demo();
    const general = textChannel(guilds[0]!, "genel").id;
    const newest = mock.listMessages(general);
    const older = mock.listMessages(general, "99999999999999999999");
    let newestIn = false;
    let olderIn = false;
    void newest.then(() => (newestIn = true));
    void older.then(() => (olderIn = true));
    await vi.advanceTimersByTimeAsync(260);
    expect([newestIn, olderIn]).toEqual([true, false]);
    await vi.advanceTimersByTimeAsync(390);
    expect(olderIn).toBe(true);
  });

  it("knows no channel it did not make", async () => {
    const { mock } = await demo();
    expect(await failure(mock.listMessages("123"))).toEqual({ code: 40400, message: "not found" });
  });
});

describe("sending", () => {
  it("acknowledges, then echoes the message with its nonce", async () => {
    const { mock, guilds, events, me } = await demo();
    const general = textChannel(guilds[0]!, "genel").id;
    events.length = 0;
    const { nonce } = (await settle(mock.sendMessage(general, "selam <@" + me!.id + ">"), 20)) as { nonce: string };
    expect(nonce).toMatch(/^[0-9A-HJKMNP-TV-Z]{26}$/);
    await vi.advanceTimersByTimeAsync(800);
    const [ack] = ofType(events, "messageAck");
    expect(ack.nonce).toBe(nonce);
    expect(ack.message).toMatchObject({ channelId: general, authorId: me!.id, nonce, mentions: [me!.id] });
    expect(events.findIndex((e) => e.type === "messageAck")).toBeLessThan(
      events.findIndex((e) => e.type === "gateway" && e.data.t === "messageCreate"),
    );
    expect(gatewayEvents(events, "messageCreate")[0]).toEqual(ack.message);
    expect(ids(await settle(mock.listMessages(general))).at(-1)).toBe(ack.message.id);
  });

  it.each([
    ["an empty text without attachments", "   "],
    ["a text over 4,000 code points", "ğ".repeat(4001)],
  ])("refuses %s", async (_, content) => {
    const { mock, guilds } = await demo();
    const general = textChannel(guilds[0]!, "genel").id;
    expect(await failure(mock.sendMessage(general, content))).toEqual({
      code: 40000,
      message: "invalid request",
      errors: [{ field: "content", message: "length" }],
    });
  });

  it("accepts exactly 4,000 code points, counted as characters and not UTF-16 units", async () => {
    const { mock, guilds } = await demo();
    const general = textChannel(guilds[0]!, "genel").id;
    expect(await settle(mock.sendMessage(general, "😀".repeat(4000)))).toHaveProperty("nonce");
  });

  it("fails a text with \"hata\" once; the retry and a second send of it go through", async () => {
    const { mock, guilds, events } = await demo();
    const general = textChannel(guilds[0]!, "genel").id;
    events.length = 0;
    const first = (await settle(mock.sendMessage(general, "Bir HATA var"), 900)) as { nonce: string };
    expect(ofType(events, "messageFailed")).toEqual([
      { nonce: first.nonce, error: { code: 50000, message: "internal server error" } },
    ]);
    expect(ofType(events, "messageAck")).toEqual([]);
    await settle(mock.retryMessage(first.nonce), 700);
    expect(ofType(events, "messageAck").map((a) => a.nonce)).toEqual([first.nonce]);
    // Already retried: the nonce is no longer held.
    expect(await failure(mock.retryMessage(first.nonce))).toMatchObject({ code: 40400 });
    const again = (await settle(mock.sendMessage(general, "Bir HATA var"), 900)) as { nonce: string };
    expect(ofType(events, "messageAck").map((a) => a.nonce)).toEqual([first.nonce, again.nonce]);
    expect(ofType(events, "messageFailed")).toHaveLength(1);
  });

  it("answers a send repeated under its nonce with the message it stored, as the server does", async () => {
    const { mock, guilds, events } = await demo();
    const general = textChannel(guilds[0]!, "genel").id;
    const first = (await settle(mock.sendMessage(general, "bir kez"), 900)) as { nonce: string };
    const before = (await settle(mock.listMessages(general, null, 100))) as Message[];
    events.length = 0;
    // (Other people's replies may come meanwhile; only this message's copies count.)
    const again = (await settle(mock.sendMessage(general, "bir kez", [], first.nonce), 900)) as { nonce: string };
    expect(again.nonce).toBe(first.nonce);
    const acks = ofType(events, "messageAck");
    expect(acks.map((a) => a.message.id)).toEqual([before.find((m) => m.nonce === first.nonce)!.id]);
    const after = (await settle(mock.listMessages(general, null, 100))) as Message[];
    expect(after.filter((m) => m.nonce === first.nonce)).toHaveLength(1);
  });

  it("keeps a text with \"yavaş\" pending for four seconds", async () => {
    const { mock, guilds, events } = await demo();
    const general = textChannel(guilds[0]!, "genel").id;
    events.length = 0;
    await settle(mock.sendMessage(general, "Çok YAVAŞ"), 15);
    await vi.advanceTimersByTimeAsync(3900);
    expect(ofType(events, "messageAck")).toEqual([]);
    await vi.advanceTimersByTimeAsync(200);
    expect(ofType(events, "messageAck")).toHaveLength(1);
  });

  it("fails the next message when the console hook asks, and only that one", async () => {
    const { mock, guilds, events } = await demo();
    const general = textChannel(guilds[0]!, "genel").id;
    events.length = 0;
    (window as unknown as { __kestroMock: { failNextMessage(): void } }).__kestroMock.failNextMessage();
    const failed = (await settle(mock.sendMessage(general, "birinci"), 900)) as { nonce: string };
    const sent = (await settle(mock.sendMessage(general, "ikinci"), 900)) as { nonce: string };
    expect(ofType(events, "messageFailed").map((f) => f.nonce)).toEqual([failed.nonce]);
    expect(ofType(events, "messageAck").map((a) => a.nonce)).toEqual([sent.nonce]);
    await settle(mock.discardMessage(failed.nonce), 10);
    expect(await failure(mock.discardMessage(failed.nonce))).toEqual({ code: 40400, message: "not found" });
  });

  it("lists its unsent messages as the core does: queued ones in order, then the failed with their error", async () => {
    const { mock, guilds } = await demo();
    const general = textChannel(guilds[0]!, "genel").id;
    const refused = (await settle(mock.sendMessage(general, "bir hata"), 900)) as { nonce: string };
    const slow = (await settle(mock.sendMessage(general, "yavaş gelen"), 15)) as { nonce: string };
    const quick = (await settle(mock.sendMessage(general, "hemen"), 15)) as { nonce: string };
    expect(await settle(mock.listUnsentMessages())).toEqual([
      { nonce: slow.nonce, channelId: general, state: "queued", error: null },
      { nonce: quick.nonce, channelId: general, state: "queued", error: null },
      { nonce: refused.nonce, channelId: general, state: "failed", error: { code: 50000, message: "internal server error" } },
    ]);
    await vi.advanceTimersByTimeAsync(4000);
    await settle(mock.retryMessage(refused.nonce), 700);
    expect(await settle(mock.listUnsentMessages())).toEqual([]);
  });

  it("delivers in a direct-message channel as in a text channel", async () => {
    const { mock, guilds, events } = await demo();
    const other = guilds[0]!.members[1]!.member.userId;
    const dm = (await settle(mock.openDm([other]))) as { id: string };
    const { nonce } = (await settle(mock.sendMessage(dm.id, "merhaba"), 900)) as { nonce: string };
    expect(ofType(events, "messageAck").map((a) => a.nonce)).toEqual([nonce]);
    expect(await settle(mock.listMessages(dm.id))).toHaveLength(1);
  });

  it("attaches uploaded files and reports the upload's progress", async () => {
    const { mock, guilds, events } = await demo();
    const general = textChannel(guilds[0]!, "genel").id;
    events.length = 0;
    const file = new File([new Uint8Array(1000)], "rapor.pdf", { type: "application/pdf" });
    const attachment = (await settle(mock.uploadAttachment(general, file, "u1"), 600)) as { id: string };
    expect(ofType(events, "uploadProgress")).toEqual([
      { uploadId: "u1", sent: 300, total: 1000 },
      { uploadId: "u1", sent: 700, total: 1000 },
      { uploadId: "u1", sent: 1000, total: 1000 },
    ]);
    expect(attachment).toMatchObject({ filename: "rapor.pdf", contentType: "application/pdf", sizeBytes: 1000, width: null });
    await settle(mock.sendMessage(general, "", [attachment.id]), 900);
    expect(ofType(events, "messageAck")[0].message.attachments).toEqual([attachment]);
  });
});

describe("editing and deleting", () => {
  it("edits only the user's own messages", async () => {
    const { mock, guilds, events, me } = await demo();
    const general = textChannel(guilds[0]!, "genel").id;
    const theirs = ((await settle(mock.listMessages(general))) as Message[]).find((m) => m.authorId !== me!.id)!;
    expect(await failure(mock.editMessage(general, theirs.id, "x"))).toEqual({ code: 40300, message: "missing permissions" });
    await settle(mock.sendMessage(general, "ilk hali"), 900);
    const mine = ofType(events, "messageAck")[0].message as Message;
    await settle(mock.editMessage(general, mine.id, "son hali <@" + theirs.authorId + ">"));
    expect(gatewayEvents(events, "messageUpdate")[0]).toMatchObject({
      id: mine.id,
      content: "son hali <@" + theirs.authorId + ">",
      editedAt: Date.now() - 880,
      mentions: [theirs.authorId],
    });
  });

  it("deletes any author's message", async () => {
    const { mock, guilds, events } = await demo();
    const general = textChannel(guilds[0]!, "genel").id;
    const [first] = (await settle(mock.listMessages(general, null, 1))) as Message[];
    await settle(mock.deleteMessage(general, first!.id));
    expect(gatewayEvents(events, "messageDelete")).toEqual([{ id: first!.id, channelId: general }]);
    expect(ids(await settle(mock.listMessages(general)))).not.toContain(first!.id);
    expect(await failure(mock.deleteMessage(general, first!.id))).toMatchObject({ code: 40400 });
  });
});
