// Whatever order live messages, older pages, trims, sends, replies, echoes
// and acknowledgements come in, every log stays sorted by id without
// duplicates, with the unsent entries after the sent ones.
import { describe, expect, it } from "vitest";
import { compareIds, makeId } from "../../../src/lib/rules";
import type { Message } from "../../../src/lib/types";
import type { LogEntry } from "../../../src/lib/state/logs.svelte";
import { ME, TEXT_ID, flush, readyApp } from "./harness";

// mulberry32: small, seeded, good enough to shuffle test steps.
function prng(seed: number) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  return { next, int: (n: number) => Math.floor(next() * n), pick: <T>(list: readonly T[]) => list[Math.floor(next() * list.length)]! };
}

function checkOrder(items: readonly LogEntry[]): void {
  let seenUnsent = false;
  const keys = new Set<string>();
  for (let i = 0; i < items.length; i++) {
    const e = items[i]!;
    expect(keys.has(e.key), `duplicate key ${e.key}`).toBe(false);
    keys.add(e.key);
    if (e.state === "sent") {
      expect(seenUnsent, "a sent entry after an unsent one").toBe(false);
      if (i > 0) expect(compareIds(items[i - 1]!.message.id, e.message.id), "sent entries out of order").toBeLessThan(0);
    } else seenUnsent = true;
  }
}

interface Send {
  nonce: string;
  message: Message;
  replied: boolean;
}

async function scenario(seed: number, steps: number) {
  const r = prng(seed);
  const h = await readyApp({ playSound: null, notify: null, sendTyping: null });
  h.scripted.auto.delete("listMessages");
  let seq = 0;
  const at = (ms: number) => makeId(1_780_000_000_000 + ms, 1, ++seq);
  const sends: Send[] = [];
  const sentIds: string[] = [];
  const log = () => h.app.peekLog(TEXT_ID);

  for (let step = 0; step < steps; step++) {
    const action = r.pick(["arrive", "arrive", "older", "trim", "send", "reply", "echo", "ack", "fail", "update"] as const);
    switch (action) {
      case "arrive": {
        const m: Message = {
          id: at(r.int(1_000_000)), channelId: TEXT_ID, authorId: "2", content: "m", nonce: null, editedAt: null, attachments: [], mentions: [],
        };
        sentIds.push(m.id);
        h.scripted.emitGateway("messageCreate", m);
        break;
      }
      case "older": {
        const pending = h.scripted.calls.find((c) => c.method === "listMessages" && !c.settled);
        if (pending) {
          // Answer with ids below the oldest, some of them already held.
          const held = log().items.filter((e) => e.state === "sent").map((e) => e.message.id);
          const fresh = Array.from({ length: r.int(6) }, () => ({
            id: makeId(1_779_000_000_000 + r.int(1_000_000), 2, ++seq), channelId: TEXT_ID, authorId: "3", content: "o",
            nonce: null, editedAt: null, attachments: [], mentions: [],
          }));
          const overlap = held.slice(0, r.int(3)).map((id) => ({ ...fresh[0], id }) as Message);
          pending.resolve([...fresh, ...overlap].filter((m) => m.id !== undefined));
        } else void h.app.loadOlder(TEXT_ID);
        break;
      }
      case "trim":
        h.app.trimLog(TEXT_ID);
        break;
      case "send": {
        void h.app.sendMessage(TEXT_ID, "s" + step);
        const nonce = "nonce-" + step;
        sends.push({
          nonce, replied: false,
          message: { id: at(1_000_000 + step), channelId: TEXT_ID, authorId: ME.id, content: "s" + step, nonce, editedAt: null, attachments: [], mentions: [] },
        });
        break;
      }
      case "reply": {
        const s = sends.find((x) => !x.replied);
        if (!s) break;
        s.replied = true;
        const call = h.scripted.calls.find((c) => c.method === "sendMessage" && !c.settled)!;
        if (r.int(5) === 0) call.reject({ code: 10001, message: "network error: x" });
        else call.resolve({ nonce: s.nonce });
        break;
      }
      case "echo":
      case "ack":
      case "fail": {
        if (sends.length === 0) break;
        const s = r.pick(sends);
        if (action === "echo") h.scripted.emitGateway("messageCreate", s.message);
        else if (action === "ack") h.scripted.emit("messageAck", { nonce: s.nonce, message: s.message });
        else h.scripted.emit("messageFailed", { nonce: s.nonce, error: { code: 10001, message: "x" } });
        break;
      }
      case "update": {
        if (sentIds.length === 0) break;
        const id = r.pick(sentIds);
        h.scripted.emitGateway("messageUpdate", {
          id, channelId: TEXT_ID, authorId: "2", content: "u", nonce: null, editedAt: 1, attachments: [], mentions: [],
        });
        break;
      }
    }
    await flush();
    checkOrder(log().items);
  }
}

describe("log order under random interleavings", () => {
  it("holds for 100 seeded runs", async () => {
    for (let seed = 1; seed <= 100; seed++) await scenario(seed, 60);
  }, 60_000);
});
