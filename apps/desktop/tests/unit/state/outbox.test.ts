// Own messages shown at once and settled by nonce, whatever order the send
// reply, the core's acknowledgement or failure and the server's echo take.
import { describe, expect, it } from "vitest";
import type { Message } from "../../../src/lib/types";
import { ME, TEXT_ID, message, readyApp, type Harness } from "./harness";

type Step = "reply" | "ack" | "echo" | "failed" | "reject";

const NONCE = "01JABCDEFGHJKMNPQRSTVWXYZ0";
const REFUSED = { code: 40000, message: "invalid request" };

async function run(h: Harness, steps: Step[], sent: Message) {
  const sending = h.app.sendMessage(TEXT_ID, "selam");
  for (const step of steps) {
    if (step === "reply") await h.scripted.resolve("sendMessage", { nonce: NONCE });
    else if (step === "reject") await h.scripted.reject("sendMessage", REFUSED);
    else if (step === "ack") h.scripted.emit("messageAck", { nonce: NONCE, message: sent });
    else if (step === "echo") h.scripted.emitGateway("messageCreate", sent);
    else h.scripted.emit("messageFailed", { nonce: NONCE, error: { code: 10001, message: "network error: x" } });
  }
  await sending;
}

const summary = (h: Harness) =>
  h.app.peekLog(TEXT_ID).items.map((e) => ({ state: e.state, id: e.message.id.startsWith("local:") ? "local" : e.message.id, nonce: e.nonce }));

describe("settling an own message", () => {
  it.each<[string, Step[], "sent" | "failed" | "failedWithoutNonce" | "pending"]>([
    ["reply, then acknowledgement", ["reply", "ack"], "sent"],
    ["acknowledgement before the reply", ["ack", "reply"], "sent"],
    ["echo before the reply, acknowledgement last", ["echo", "reply", "ack"], "sent"],
    ["echo before the reply and no acknowledgement", ["echo", "reply"], "sent"],
    ["reply, echo, then acknowledgement", ["reply", "echo", "ack"], "sent"],
    ["acknowledgement, echo, then the reply", ["ack", "echo", "reply"], "sent"],
    ["reply only", ["reply"], "pending"],
    ["reply, then failure", ["reply", "failed"], "failed"],
    ["failure before the reply", ["failed", "reply"], "failed"],
    ["send refused", ["reject"], "failedWithoutNonce"],
  ])("%s", async (_, steps, outcome) => {
    const h = await readyApp();
    const sent = message(TEXT_ID, { authorId: ME.id, content: "selam", nonce: NONCE });
    await run(h, steps, sent);
    const items = summary(h);
    if (outcome === "sent") expect(items).toEqual([{ state: "sent", id: sent.id, nonce: NONCE }]);
    else if (outcome === "pending") expect(items).toEqual([{ state: "pending", id: "local", nonce: NONCE }]);
    else if (outcome === "failed") expect(items).toEqual([{ state: "failed", id: "local", nonce: NONCE }]);
    else expect(items).toEqual([{ state: "failed", id: "local", nonce: null }]);
    if (outcome === "failedWithoutNonce") expect(h.app.peekLog(TEXT_ID).items[0]!.error).toEqual(REFUSED);
    expect(h.app.orphans.size).toBe(0);
  });

  it("keeps the local entry behind sent messages that arrive meanwhile", async () => {
    const h = await readyApp();
    const sending = h.app.sendMessage(TEXT_ID, "ilk");
    const other = message(TEXT_ID);
    h.scripted.emitGateway("messageCreate", other);
    await h.scripted.resolve("sendMessage", { nonce: NONCE });
    await sending;
    expect(summary(h)).toEqual([
      { state: "sent", id: other.id, nonce: null },
      { state: "pending", id: "local", nonce: NONCE },
    ]);
  });

  it("sends the uploaded attachments' ids and shows the mentions at once", async () => {
    const h = await readyApp();
    const file = { id: "77", filename: "a.png", contentType: "image/png", sizeBytes: 3, width: null, height: null };
    void h.app.sendMessage(TEXT_ID, "bak <@2>", [file]);
    expect(h.scripted.pending("sendMessage").args).toEqual([TEXT_ID, "bak <@2>", ["77"], null]);
    const local = h.app.peekLog(TEXT_ID).items[0]!;
    expect(local.message).toMatchObject({ authorId: ME.id, mentions: ["2"], attachments: [file], nonce: null });
  });
});

describe("retry and discard", () => {
  async function failedWithNonce() {
    const h = await readyApp();
    await run(h, ["reply", "failed"], message(TEXT_ID, { nonce: NONCE }));
    return { h, key: h.app.peekLog(TEXT_ID).items[0]!.key };
  }

  it("retries a message the core still holds by its nonce", async () => {
    const { h, key } = await failedWithNonce();
    const retry = h.app.retryMessage(TEXT_ID, key);
    expect(summary(h)).toEqual([{ state: "pending", id: "local", nonce: NONCE }]);
    await h.scripted.resolve("retryMessage");
    await retry;
    expect(h.scripted.callsOf("retryMessage").map((c) => c.args)).toEqual([[NONCE]]);
    expect(h.scripted.callsOf("sendMessage")).toHaveLength(1);
    expect(summary(h)).toEqual([{ state: "pending", id: "local", nonce: NONCE }]);
  });

  it("sends again under a new key but its own nonce when the core no longer holds it", async () => {
    const { h, key } = await failedWithNonce();
    const retry = h.app.retryMessage(TEXT_ID, key);
    await h.scripted.reject("retryMessage", { code: 40400, message: "not found" });
    const items = h.app.peekLog(TEXT_ID).items;
    expect(items).toHaveLength(1);
    expect(items[0]!.key).not.toBe(key);
    expect(items[0]!.state).toBe("pending");
    expect(h.scripted.pending("sendMessage").args[3]).toBe(NONCE);
    await h.scripted.resolve("sendMessage", { nonce: NONCE });
    await retry;
  });

  it("retries a refused send as a new entry at the end of the log", async () => {
    const h = await readyApp();
    await run(h, ["reject"], message(TEXT_ID));
    const key = h.app.peekLog(TEXT_ID).items[0]!.key;
    const arrived = message(TEXT_ID);
    h.scripted.emitGateway("messageCreate", arrived);
    const retry = h.app.retryMessage(TEXT_ID, key);
    const items = h.app.peekLog(TEXT_ID).items;
    expect(items.map((e) => e.state)).toEqual(["sent", "pending"]);
    expect(items[1]!.key).toMatch(/^local:\d+$/);
    expect(items[1]!.key).not.toBe(key);
    expect(h.scripted.callsOf("retryMessage")).toHaveLength(0);
    await h.scripted.resolve("sendMessage", { nonce: NONCE });
    await retry;
  });

  it("ignores a retry of an entry that has not failed", async () => {
    const h = await readyApp();
    void h.app.sendMessage(TEXT_ID, "bekle");
    await h.app.retryMessage(TEXT_ID, h.app.peekLog(TEXT_ID).items[0]!.key);
    expect(h.scripted.callsOf("sendMessage")).toHaveLength(1);
  });

  it.each([
    ["with", true],
    ["without", false],
  ])("discards a failed entry %s a nonce", async (_, withNonce) => {
    const h = await readyApp({ discardMessage: null });
    await run(h, withNonce ? ["reply", "failed"] : ["reject"], message(TEXT_ID));
    h.app.discardMessage(TEXT_ID, h.app.peekLog(TEXT_ID).items[0]!.key);
    expect(h.app.peekLog(TEXT_ID).items).toEqual([]);
    expect(h.scripted.callsOf("discardMessage").map((c) => c.args)).toEqual(withNonce ? [[NONCE]] : []);
  });
});
