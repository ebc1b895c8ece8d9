// What the shell does for the window and the system: links, updates and the
// subscriptions besides the client events.
import type { Unsubscribe } from "../../backend";
import { subscribe, type Handler, type MockContext } from "../context";
import { invalidField } from "../failures";

const UPDATE_IDLE = { state: "idle", version: null, progress: null, restartIn: null };

export class SystemArea {
  readonly #ctx: MockContext;
  readonly #updateHandlers = new Set<Handler>();
  // The demo shows no inline stream, so nothing ever fails there.
  readonly #inlineHandlers = new Set<Handler>();

  constructor(ctx: MockContext) {
    this.#ctx = ctx;
  }

  /** Opens web links only, as the shell does: other schemes could run things. */
  async openLink(url: string) {
    let parsed: URL;
    try {
      parsed = new URL((url ?? "").trim());
    } catch {
      throw invalidField("url", "not a link");
    }
    if (parsed.protocol !== "https:" && parsed.protocol !== "http:") throw invalidField("url", "only web links open");
    if (typeof window !== "undefined" && typeof window.open === "function") window.open(parsed.href, "_blank", "noopener");
    return null;
  }

  async getUpdateStatus() {
    return { ...UPDATE_IDLE };
  }

  checkForUpdates() {
    return this.#ctx.reply(400, () => {
      for (const handler of [...this.#updateHandlers]) {
        const status = { ...UPDATE_IDLE, state: "upToDate" };
        queueMicrotask(() => handler(status));
      }
      return null;
    });
  }

  onUpdateStatus(handler: Handler): Promise<Unsubscribe> {
    return subscribe(this.#updateHandlers, handler);
  }

  onInlineFailed(handler: Handler): Promise<Unsubscribe> {
    return subscribe(this.#inlineHandlers, handler);
  }
}
