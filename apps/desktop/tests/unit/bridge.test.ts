import { describe, expect, it, vi } from "vitest";
import { shellBridge, type Fetch } from "../../src/lib/bridge";

type Seen = { url: string; init: RequestInit };

/** A stand-in for the shell's scheme: answers from a table by path. */
function fakeShell(routes: Record<string, (init: RequestInit) => Response | Promise<Response>>) {
  const seen: Seen[] = [];
  const fetch: Fetch = async (url, init) => {
    seen.push({ url, init });
    const route = routes[url];
    if (!route) return new Response("no route", { status: 500 });
    return route(init);
  };
  return { fetch, seen };
}

const json = (value: unknown, status = 200) =>
  new Response(JSON.stringify(value), { status, headers: { "content-type": "application/json" } });
const text = (value: string, status: number) =>
  new Response(value, { status, headers: { "content-type": "text/plain; charset=utf-8" } });

describe("shellBridge invoke", () => {
  it.each([
    ["a JSON reply", json({ nonce: "n1" }), { ok: { nonce: "n1" } }],
    ["a null reply", json(null), { ok: null }],
    ["an empty reply", new Response("", { status: 200 }), { ok: null }],
    [
      "a reply of UTF-8 text in pieces split inside a character",
      new Response(
        new ReadableStream({
          start(c) {
            const bytes = new TextEncoder().encode(JSON.stringify({ content: "Çağrı ğüşiöç 😀" }));
            for (let i = 0; i < bytes.length; i += 3) c.enqueue(bytes.slice(i, i + 3));
            c.close();
          },
        }),
        { status: 200, headers: { "content-type": "application/json" } },
      ),
      { ok: { content: "Çağrı ğüşiöç 😀" } },
    ],
    ["an error object", json({ code: 40000, message: "x" }, 400), { err: { code: 40000, message: "x" } }],
    ["a plain-text refusal", text("Command nope not found", 404), { err: "Command nope not found" }],
    [
      "an argument text",
      text("command set_self_mute missing required key muted", 400),
      { err: "command set_self_mute missing required key muted" },
    ],
  ])("passes on %s as the shell sent it", async (_, response, expected) => {
    const shell = fakeShell({ "/ipc/send_message": () => response });
    const bridge = shellBridge({ fetch: shell.fetch });
    const outcome = await bridge.invoke("send_message", { channelId: "1" }).then(
      (ok) => ({ ok }),
      (err) => ({ err }),
    );
    expect(outcome).toEqual(expected);
  });

  it("sends the arguments as a JSON object and the raw body untouched with its headers", async () => {
    const shell = fakeShell({
      "/ipc/get_snapshot": () => json(null),
      "/ipc/upload_attachment": () => json(null),
    });
    const bridge = shellBridge({ fetch: shell.fetch });
    await bridge.invoke("get_snapshot", {});
    const bytes = new Uint8Array([0, 255, 10, 13]);
    await bridge.invokeRaw("upload_attachment", bytes, { "x-channel-id": "5", "x-filename": "a%20b" });
    expect(shell.seen[0]!.init).toMatchObject({
      method: "POST",
      body: "{}",
      headers: { "content-type": "application/json", "x-kestro-bridge": "1" },
    });
    expect(shell.seen[1]!.init.body).toBe(bytes);
    expect(shell.seen[1]!.init.headers).toEqual({
      "x-channel-id": "5",
      "x-filename": "a%20b",
      "content-type": "application/octet-stream",
      "x-kestro-bridge": "1",
    });
  });

  it("encodes built-in operation names into one path segment", async () => {
    const shell = fakeShell({
      "/ipc/plugin%3Awindow%7Cis_maximized": () => json(true),
      "/ipc/plugin%3Aapp%7Cversion": () => json("0.1.21"),
    });
    const bridge = shellBridge({ fetch: shell.fetch });
    expect(await bridge.window.isMaximized()).toBe(true);
    expect(await bridge.appVersion()).toBe("0.1.21");
  });
});

describe("shellBridge events", () => {
  it("delivers every event in order to its listeners, from the subscription's cursor on", async () => {
    const batches = [
      [
        { seq: 8, event: "client://event", payload: { type: "connection", data: 1 } },
        { seq: 9, event: "update://status", payload: "u" },
      ],
      [{ seq: 10, event: "client://event", payload: { type: "snapshot", data: 2 } }],
    ];
    const afters: number[] = [];
    const ids: number[] = [];
    let release: () => void = () => {};
    const idle = new Promise<Response>((resolve) => (release = () => resolve(json([]))));
    const shell = fakeShell({
      "/ipc-events/subscribe": () => json({ id: 3, cursor: 7 }),
      "/ipc-events/poll": (init) => {
        const body = JSON.parse(String(init.body)) as { id: number; after: number };
        afters.push(body.after);
        ids.push(body.id);
        const next = batches.shift();
        return next ? json(next) : idle;
      },
    });
    const bridge = shellBridge({ fetch: shell.fetch });
    const client: unknown[] = [];
    const updates: unknown[] = [];
    await bridge.listen("client://event", (p) => client.push(p));
    await bridge.listen("update://status", (p) => updates.push(p));
    await expect.poll(() => client.length).toBe(2);
    expect(client).toEqual([
      { type: "connection", data: 1 },
      { type: "snapshot", data: 2 },
    ]);
    expect(updates).toEqual(["u"]);
    expect(afters).toEqual([7, 9, 10]);
    expect(ids).toEqual([3, 3, 3]);
    expect(shell.seen.filter((s) => s.url === "/ipc-events/subscribe")).toHaveLength(1);
    // The shell answers the event paths, too, only for the bridge's own requests.
    for (const s of shell.seen) expect(s.init.headers).toMatchObject({ "x-kestro-bridge": "1" });
    release();
  });

  it("stops calling a handler once unsubscribed and retries a failed poll with the same cursor", async () => {
    const afters: number[] = [];
    let polls = 0;
    const shell = fakeShell({
      "/ipc-events/subscribe": () => json({ id: 1, cursor: 0 }),
      "/ipc-events/poll": (init) => {
        afters.push((JSON.parse(String(init.body)) as { after: number }).after);
        polls += 1;
        if (polls === 1) return text("busy", 503);
        if (polls === 2) return json([{ seq: 1, event: "inline://failed", payload: "42" }]);
        if (polls === 3) return json([{ seq: 2, event: "inline://failed", payload: "43" }]);
        return new Promise<Response>(() => {});
      },
    });
    const bridge = shellBridge({ fetch: shell.fetch, retryMs: 1 });
    const seen: unknown[] = [];
    const stop = await bridge.listen("inline://failed", (p) => {
      seen.push(p);
      stop();
    });
    await expect.poll(() => polls).toBeGreaterThanOrEqual(4);
    expect(seen).toEqual(["42"]);
    expect(afters.slice(0, 3)).toEqual([0, 0, 1]);
  });

  // A stand-in for the shell's event bus: a poll takes every event after its cursor at once,
  // or is held until the next one is published.
  function fakeBus() {
    const events: { seq: number; event: string; payload: unknown }[] = [];
    let held: { after: number; answer: (r: Response) => void } | null = null;
    let polls = 0;
    const answerHeld = () => {
      if (!held) return;
      const { after, answer } = held;
      held = null;
      answer(json(events.filter((e) => e.seq > after)));
    };
    const shell = fakeShell({
      "/ipc-events/subscribe": () => json({ id: 1, cursor: 0 }),
      "/ipc-events/poll": (init) => {
        polls += 1;
        const after = (JSON.parse(String(init.body)) as { after: number }).after;
        return new Promise<Response>((answer) => {
          held = { after, answer };
          if (events.some((e) => e.seq > after)) answerHeld();
        });
      },
    });
    const publish = (payload: unknown) => {
      events.push({ seq: events.length + 1, event: "client://event", payload });
      answerHeld();
    };
    return { fetch: shell.fetch, publish, polls: () => polls };
  }

  it("gathers a busy stream of events into a few polls, and still hands a lone event over at once", async () => {
    vi.useFakeTimers();
    try {
      const bus = fakeBus();
      const bridge = shellBridge({ fetch: bus.fetch });
      const seen: unknown[] = [];
      await bridge.listen("client://event", (p) => seen.push(p));
      await vi.advanceTimersByTimeAsync(0);
      // 300 events a second for a fifth of a second.
      for (let n = 0; n < 60; n++) {
        bus.publish(n);
        await vi.advanceTimersByTimeAsync(1000 / 300);
      }
      await vi.advanceTimersByTimeAsync(100);
      expect(seen).toEqual(Array.from({ length: 60 }, (_, n) => n));
      const flood = bus.polls();
      expect(flood).toBeLessThanOrEqual(20);
      // After the quiet spell the poll is held: the next event comes without any timer's help.
      bus.publish("lone");
      await vi.advanceTimersByTimeAsync(0);
      expect(seen.at(-1)).toBe("lone");
      expect(bus.polls()).toBe(flood);
    } finally {
      vi.useRealTimers();
    }
  });
});
