// A page that fell too far behind: the shell dropped the events it had not read and told it
// so, and the store reads its state afresh instead of going on with gaps.
import { describe, expect, it, vi } from "vitest";
import type { Message, UnsentMessage } from "../../../src/lib/types";
import { compareIds } from "../../../src/lib/rules";
import { CLOCK_SLACK_MS, LOOK_BACK_PAGES, LOOK_BACK_SIZE } from "../../../src/lib/state/messages.svelte";
import { SNAPSHOT_WAIT_MS } from "../../../src/lib/state/app-store.svelte";
import { guild } from "../fixtures/guild";
import { ME, OTHER_TEXT_ID, TEXT_ID, VOICE_ID, flush, makeApp, message, readyApp, snapshot, type Harness } from "./harness";

const RESYNC = "events://resync";

const snapshotNamed = (displayName: string) => snapshot({ me: { ...ME, displayName } });

const REFUSED = { code: 40300, message: "missing permissions" };

/** Sends `content` in `channelId` and lets the core answer with `nonce`. */
async function sent(h: Harness, channelId: string, content: string, nonce: string) {
  const sending = h.app.sendMessage(channelId, content);
  await h.scripted.resolve("sendMessage", { nonce });
  await sending;
}

const shown = (h: Harness, channelId: string) =>
  h.app.peekLog(channelId).items.map((e) => ({ content: e.message.content, state: e.state, code: e.error?.code ?? null }));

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

  it("keeps one asked for while the page loads, and reads the server's state once it is ready", async () => {
    vi.useFakeTimers();
    try {
      const h = makeApp({ adminOverview: null, getUserVolumes: {}, listMessages: [], listUnsentMessages: [] });
      const started = h.app.start();
      await flush();
      await h.scripted.resolve("sessionRestore", ME);
      // Read while connecting: no guilds yet. The snapshot and "connected" events are then dropped.
      await h.scripted.resolve("getSnapshot", snapshot({ guilds: [], connection: { state: "connecting", pingMs: null } }));
      expect(h.app.phase).toBe("loading");
      h.scripted.emitRaw(RESYNC, null);
      await flush();
      await vi.advanceTimersByTimeAsync(SNAPSHOT_WAIT_MS);
      await started;
      expect(h.app.phase).toBe("ready");
      expect(h.scripted.callsOf("getSnapshot")).toHaveLength(2);
      const theServers = [guild()];
      await h.scripted.resolve("getSnapshot", snapshot({ guilds: theServers }));
      expect(h.app.guilds.map((g) => g.guild.id)).toEqual(theServers.map((g) => g.guild.id));
      expect(h.app.connection.state).toBe("connected");
    } finally {
      vi.useRealTimers();
    }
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

  it("shows each pending message as the outbox holds it: failed in the gap, still queued, sent or gone", async () => {
    const h = await readyApp();
    await sent(h, TEXT_ID, "reddedildi", "N-FAILED");
    await sent(h, TEXT_ID, "kuyrukta", "N-QUEUED");
    await sent(h, TEXT_ID, "gitti", "N-SENT");
    await sent(h, TEXT_ID, "kayboldu", "N-GONE");
    // The dropped events failed one and acknowledged another; the channel now holds that one.
    const delivered = message(TEXT_ID, { authorId: ME.id, content: "gitti", nonce: "N-SENT" });
    h.scripted.auto.set("listMessages", [delivered]);
    h.scripted.auto.delete("listUnsentMessages");

    h.scripted.emitRaw(RESYNC, null);
    await flush();
    const pagesBefore = h.scripted.callsOf("listMessages").length;
    await h.scripted.resolve("listUnsentMessages", [
      { nonce: "N-QUEUED", channelId: TEXT_ID, state: "queued", error: null },
      { nonce: "N-FAILED", channelId: TEXT_ID, state: "failed", error: REFUSED },
    ] satisfies UnsentMessage[]);
    // The channel is read only after the outbox, so that its page tells sent from gone.
    expect(h.scripted.callsOf("listMessages").length).toBe(pagesBefore + 1);
    await h.scripted.resolve("getSnapshot", snapshot());

    expect(shown(h, TEXT_ID)).toEqual([
      { content: "gitti", state: "sent", code: null },
      { content: "reddedildi", state: "failed", code: REFUSED.code },
      { content: "kuyrukta", state: "pending", code: null },
      { content: "kayboldu", state: "failed", code: "unknown" },
    ]);
    // A later outcome still settles the queued one.
    h.scripted.emit("messageFailed", { nonce: "N-QUEUED", error: REFUSED });
    expect(shown(h, TEXT_ID)[2]).toEqual({ content: "kuyrukta", state: "failed", code: REFUSED.code });
  });

  it("decides a channel not shown when it is opened, from the page read then", async () => {
    const h = await readyApp();
    await sent(h, OTHER_TEXT_ID, "gitti", "N-SENT");
    await sent(h, OTHER_TEXT_ID, "kayboldu", "N-GONE");
    h.scripted.emitRaw(RESYNC, null);
    await flush();
    await h.scripted.resolve("getSnapshot", snapshot());
    // Not shown and not read yet: neither is known to be lost.
    expect(shown(h, OTHER_TEXT_ID).map((e) => e.state)).toEqual(["pending", "pending"]);

    h.scripted.auto.set("listMessages", [message(OTHER_TEXT_ID, { authorId: ME.id, content: "gitti", nonce: "N-SENT" })]);
    await h.app.openChannel(OTHER_TEXT_ID);
    expect(shown(h, OTHER_TEXT_ID)).toEqual([
      { content: "gitti", state: "sent", code: null },
      { content: "kayboldu", state: "failed", code: "unknown" },
    ]);
  });

  it("asks the outbox again for a send answered only after the resync, and shows its dropped failure", async () => {
    const h = await readyApp();
    const sending = h.app.sendMessage(TEXT_ID, "yolda");
    await flush();
    h.scripted.emitRaw(RESYNC, null);
    await flush();
    await h.scripted.resolve("getSnapshot", snapshot());
    const listings = h.scripted.callsOf("listUnsentMessages").length;
    h.scripted.auto.delete("listUnsentMessages");

    await h.scripted.resolve("sendMessage", { nonce: "N-LATE" });
    await sending;
    expect(h.scripted.callsOf("listUnsentMessages").length).toBe(listings + 1);
    await h.scripted.resolve("listUnsentMessages", [
      { nonce: "N-LATE", channelId: TEXT_ID, state: "failed", error: REFUSED },
    ] satisfies UnsentMessage[]);
    expect(shown(h, TEXT_ID)).toEqual([{ content: "yolda", state: "failed", code: REFUSED.code }]);
  });
});

const CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
/** A nonce as the core makes it: a ULID of `ms`. */
function ulidAt(ms: number, tail = "ABCDEFGHJKMNPQRS"): string {
  let head = "";
  for (let i = 0, t = ms; i < 10; i++, t = Math.floor(t / 32)) head = CROCKFORD[t % 32] + head;
  return head + tail;
}

/** A channel's history on the server, answering pages as the core does: ascending, before an id. */
function serve(h: Harness, history: Message[]) {
  h.scripted.answers.set("listMessages", ((_channelId: string, before: string | null, limit: number | null) => {
    const older = before === null ? history : history.filter((m) => compareIds(m.id, before) < 0);
    return older.slice(Math.max(0, older.length - (limit ?? 50)));
  }) as never);
}

const SENT_AT = 1_790_000_000_000;
/** `count` messages of others, one a second from `from`. */
const others = (from: number, count: number) =>
  Array.from({ length: count }, (_, i) => message(TEXT_ID, {}, from + i * 1000));

describe("a snapshot read before events that the page applied first", () => {
  const inVoice = { state: "connected", guildId: "100", channelId: VOICE_ID, selfMute: false, selfDeaf: false } as const;

  // The read says connected, out of voice and the sound server answering.
  it.each([
    ["is older where they changed it: the events stand", 19, { connection: "reconnecting", voice: "connected", soundServerLost: true }],
    ["is as new as they are: it stands", 22, { connection: "connected", voice: "idle", soundServerLost: false }],
  ])("%s", async (_, eventSeq, expected) => {
    const h = await readyApp();
    h.scripted.emitRaw(RESYNC, null);
    await flush();
    // While the read is under way: the link drops, the voice connects, the sound server goes.
    h.scripted.emit("connection", { state: "reconnecting", pingMs: null }, 20);
    h.scripted.emit("voice", inVoice, 21);
    h.scripted.emit("soundServer", { answering: false }, 22);
    await h.scripted.resolve("getSnapshot", snapshot({ eventSeq }));
    expect({ connection: h.app.connection.state, voice: h.app.voice.state, soundServerLost: h.app.soundServerLost }).toEqual(expected);
  });
});

describe("a pending message whose outcome the page missed", () => {
  // The gap's acknowledgement was dropped and the outbox let the entry go; `after` messages
  // followed it on the server, so it lies that far back.
  async function acknowledgedInTheGap(after: number, sentToo = true) {
    const h = await readyApp();
    const nonce = ulidAt(SENT_AT);
    await sent(h, TEXT_ID, "geride kaldı", nonce);
    const own = message(TEXT_ID, { authorId: ME.id, content: "geride kaldı", nonce }, SENT_AT + 300);
    const history = [
      ...others(SENT_AT - CLOCK_SLACK_MS - 3_600_000, 3 * LOOK_BACK_SIZE),
      ...(sentToo ? [own] : []),
      ...others(SENT_AT + 1000, after),
    ];
    serve(h, history);
    h.scripted.emitRaw(RESYNC, null);
    await flush();
    await h.scripted.resolve("getSnapshot", snapshot());
    return { h, own, history };
  }

  it.each([
    ["one page and a little", 60],
    ["several pages", 3 * LOOK_BACK_SIZE + 7],
  ])("is never shown failed when it lies %s back, and is settled sent", async (_, after) => {
    const { h } = await acknowledgedInTheGap(after);
    expect(shown(h, TEXT_ID).filter((e) => e.state !== "sent")).toEqual([]);
    expect(h.app.peekLog(TEXT_ID).items.filter((e) => e.state === "sent")).toHaveLength(50);
    // Read back without growing the list the user sees.
    expect(h.scripted.callsOf("listMessages").at(-1)!.args[2]).toBe(LOOK_BACK_SIZE);
  });

  it("stays pending while it lies beyond what the channel reads by itself, until the user reads back to it", async () => {
    const { h, own } = await acknowledgedInTheGap(50 + LOOK_BACK_PAGES * LOOK_BACK_SIZE + 20);
    expect(shown(h, TEXT_ID).at(-1)).toEqual({ content: "geride kaldı", state: "pending", code: null });
    let pages = 0;
    while (h.app.peekLog(TEXT_ID).items.some((e) => e.state !== "sent") && pages++ < 40) await h.app.loadOlder(TEXT_ID);
    expect(shown(h, TEXT_ID).filter((e) => e.state !== "sent")).toEqual([]);
    expect(h.app.peekLog(TEXT_ID).items.some((e) => e.message.id === own.id)).toBe(true);
  });

  it("stays pending when reading back fails", async () => {
    const h = await readyApp();
    await sent(h, TEXT_ID, "bilinmiyor", ulidAt(SENT_AT));
    h.scripted.answers.set("listMessages", ((_c: string, before: string | null) => {
      if (before !== null) throw new Error("unreachable");
      return others(SENT_AT + 1000, 50);
    }) as never);
    h.scripted.emitRaw(RESYNC, null);
    await flush();
    await h.scripted.resolve("getSnapshot", snapshot());
    expect(shown(h, TEXT_ID).at(-1)).toEqual({ content: "bilinmiyor", state: "pending", code: null });
  });

  it("is shown failed in a busy channel only once the server's history has been read back past it", async () => {
    const { h, history } = await acknowledgedInTheGap(2 * LOOK_BACK_SIZE, false);
    expect(shown(h, TEXT_ID).at(-1)).toEqual({ content: "geride kaldı", state: "failed", code: "unknown" });
    // Decided by time, not by the channel's start: the last page read was a full one.
    const before = h.scripted.callsOf("listMessages").at(-1)!.args[1] as string;
    expect(history.filter((m) => compareIds(m.id, before) < 0).length).toBeGreaterThan(LOOK_BACK_SIZE);
  });

  it("is sent again under its own nonce when Retry finds the core no longer holds it", async () => {
    const h = await readyApp();
    const nonce = ulidAt(SENT_AT);
    await sent(h, TEXT_ID, "iki kez değil", nonce);
    h.scripted.emit("messageFailed", { nonce, error: REFUSED });
    const key = h.app.peekLog(TEXT_ID).items.at(-1)!.key;

    const retrying = h.app.retryMessage(TEXT_ID, key);
    await h.scripted.reject("retryMessage", { code: 40400, message: "not found" });
    // The server has it: its nonce check answers with the stored message.
    const stored = message(TEXT_ID, { authorId: ME.id, content: "iki kez değil", nonce });
    await h.scripted.resolve("sendMessage", { nonce });
    await retrying;
    h.scripted.emit("messageAck", { nonce, message: stored });

    expect(h.scripted.callsOf("sendMessage").map((c) => c.args[3] ?? null)).toEqual([null, nonce]);
    expect(shown(h, TEXT_ID)).toEqual([{ content: "iki kez değil", state: "sent", code: null }]);
  });
});
