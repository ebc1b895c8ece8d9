// The invoke bridge of the desktop shell: named commands, built-in window
// operations and events, all carried as plain HTTP-style requests to the
// shell's own URI scheme on the page's origin. Nothing the shell sends is ever
// run as script: replies and events arrive as JSON data and are parsed here.
//
// Wire form (the shell's side lives in the shell's bridge module):
//   every request: POST with the header x-kestro-bridge: 1 (anything else gets 403)
//   POST /ipc/<name>   body = JSON argument object (Content-Type application/json)
//                      or raw bytes (application/octet-stream) with metadata headers
//   a file over a few MiB goes in parts (the shell's web engine holds a body whole):
//     upload_open {} -> {"id"}; upload_part, raw, headers x-upload-spool: id and
//     x-upload-offset: where it starts (the upload's current end) -> {"size"};
//     upload_attachment with x-upload-spool and no body; upload_cancel with x-upload-spool
//   200 -> the JSON reply; 400 with application/json -> the error object;
//   any other status -> a plain-text error (unknown command, bad arguments)
//   POST /ipc-events/subscribe -> {"id": s, "cursor": n}
//   POST /ipc-events/poll {"id": s, "after": n} -> [{"seq", "event", "payload"}...]
//        (held open by the shell until an event is due; a page that fell too far behind
//        gets {"seq", "event": "events://resync", "payload": null} in place of what it missed)
import type { InvokeBridge, Unsubscribe, WindowBridge } from "./backend";

export type Fetch = (input: string, init: RequestInit) => Promise<Response>;

export interface ShellBridgeOptions {
  /** Origin of the shell's scheme; the page's own origin by default. */
  base?: string;
  fetch?: Fetch;
  /** Pause before a failed poll is tried again, in milliseconds. */
  retryMs?: number;
  /** Pause after a batch before the next poll, in milliseconds (see `pollFrom`). */
  batchGapMs?: number;
}

type Handler = (payload: unknown) => void;
type Delivery = { seq: number; event: string; payload: unknown };

/** The header that marks a request as the bridge's; the shell refuses IPC without it. */
export const BRIDGE_HEADER = "x-kestro-bridge";

/** Events that the shell sends when the main window has been resized. */
export const RESIZED_EVENT = "window://resized";

/** The shell dropped events this page had not read yet: it reads its state afresh. */
export const RESYNC_EVENT = "events://resync";

// The body is read as bytes and decoded here: WebKit's own text() holds the page's main
// thread for over a second on a reply of a few megabytes (a channel of messages far past the
// server's length bound), where reading the bytes does not.
const utf8 = new TextDecoder();

async function answer(response: Response): Promise<unknown> {
  const text = utf8.decode(await response.arrayBuffer());
  if (response.ok) return text === "" ? null : JSON.parse(text);
  const type = response.headers.get("content-type") ?? "";
  if (type.startsWith("application/json")) throw JSON.parse(text);
  throw text;
}

export function shellBridge(options: ShellBridgeOptions = {}): InvokeBridge {
  const base = options.base ?? "";
  const doFetch: Fetch = options.fetch ?? ((input, init) => fetch(input, init));
  const retryMs = options.retryMs ?? 500;
  const batchGapMs = options.batchGapMs ?? 16;
  const handlers = new Map<string, Set<Handler>>();
  let started: Promise<void> | null = null;

  // Every request carries the bridge's own header: the shell answers nothing without it, so
  // markup injected into the page (a frame, an image, a form) cannot run a command.
  const post = (path: string, body: BodyInit, headers: Record<string, string>) =>
    doFetch(base + path, {
      method: "POST",
      body,
      headers: { ...headers, [BRIDGE_HEADER]: "1" },
    }).then(answer);

  const invoke = (command: string, args: Record<string, unknown>) =>
    post("/ipc/" + encodeURIComponent(command), JSON.stringify(args ?? {}), {
      "content-type": "application/json",
    });

  const invokeRaw = (command: string, body: Uint8Array, headers: Record<string, string>) =>
    post("/ipc/" + encodeURIComponent(command), body as BodyInit, {
      ...headers,
      "content-type": "application/octet-stream",
    });

  const deliver = (batch: Delivery[]) => {
    for (const item of batch) {
      // A copy of the set, so a handler that unsubscribes does not skip a sibling.
      for (const handler of [...(handlers.get(item.event) ?? [])]) {
        try {
          handler(item.payload);
        } catch (error) {
          console.error(error);
        }
      }
    }
  };

  const pollFrom = async (id: number, cursor: number) => {
    for (;;) {
      try {
        const batch = (await post("/ipc-events/poll", JSON.stringify({ id, after: cursor }), {
          "content-type": "application/json",
        })) as Delivery[];
        if (batch.length > 0) {
          cursor = batch[batch.length - 1]!.seq;
          deliver(batch);
          // A held poll is answered by the first event, so a busy server's stream came one
          // event to a round trip, each with its own fetch and render. Waiting about a frame
          // lets the shell gather what comes meanwhile into one batch; after a quiet spell the
          // poll is held already and the next event still arrives at once.
          await new Promise((resolve) => setTimeout(resolve, batchGapMs));
        }
      } catch {
        await new Promise((resolve) => setTimeout(resolve, retryMs));
      }
    }
  };

  // One subscription and one poll loop per bridge: the shell keeps the events
  // after the subscription's cursor, so none is lost between two polls and
  // order holds.
  const start = () => {
    started ??= post("/ipc-events/subscribe", "{}", { "content-type": "application/json" }).then(
      (reply) => {
        const { id, cursor } = reply as { id: number; cursor: number };
        void pollFrom(id, cursor);
      },
      (error) => {
        started = null;
        throw error;
      },
    );
    return started;
  };

  const listen = async (event: string, handler: Handler): Promise<Unsubscribe> => {
    await start();
    let set = handlers.get(event);
    if (!set) handlers.set(event, (set = new Set()));
    // Each subscription is its own entry, even for the same function twice.
    const entry: Handler = (payload) => handler(payload);
    set.add(entry);
    return () => {
      set.delete(entry);
    };
  };

  const op = (name: string) => invoke("plugin:" + name, {});

  const windowOps: WindowBridge = {
    minimize: () => op("window|minimize").then(() => undefined),
    toggleMaximize: () => op("window|toggle_maximize").then(() => undefined),
    close: () => op("window|close").then(() => undefined),
    startDragging: () => op("window|start_dragging").then(() => undefined),
    isMaximized: () => op("window|is_maximized").then((v) => v === true),
    onResized: (handler) => listen(RESIZED_EVENT, () => handler()),
  };

  return {
    invoke,
    invokeRaw,
    listen,
    window: windowOps,
    appVersion: () => op("app|version").then((v) => String(v)),
  };
}
