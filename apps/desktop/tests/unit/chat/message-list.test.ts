// The message list of a channel whose first page failed to load: once the toast is gone the
// list still says so, and reads the channel again when asked.
import { flushSync } from "svelte";
import { afterEach, describe, expect, it, vi } from "vitest";
import MessageList from "../../../src/components/chat/MessageList.svelte";
import { appState } from "../../../src/lib/state/app.svelte";
import { toastState } from "../../../src/lib/state/toast.svelte";
import { texts } from "../../../src/lib/texts";
import type { Channel, Message } from "../../../src/lib/types";
import { mountedComponent } from "../components/fixtures/mounted";
import { guild } from "../fixtures/guild";
import { flush } from "../fixtures/scripted-backend";

const scripted = await vi.hoisted(async () => {
  const { ScriptedBackend } = await import("../fixtures/scripted-backend");
  return new ScriptedBackend();
});
vi.mock("../../../src/lib/backend", async (original) => ({
  ...(await original<typeof import("../../../src/lib/backend")>()),
  backend: scripted.backend,
}));

const show = mountedComponent();
const NETWORK = { code: 10001, message: "network error: the connection to the server could not be made" };

function hello(id: string, channelId: string): Message {
  return { id, channelId, authorId: "1", content: `merhaba ${id}`, nonce: null, editedAt: null, attachments: [], mentions: [] };
}

/** A channel of the fixture guild shown in the list, its first read failed and its toast gone. */
async function failedChannel(): Promise<{ channel: Channel; failure: () => Element | null }> {
  // The files share one store: a log another file left would be read as loaded already.
  appState.resetState();
  const snapshot = guild();
  appState.addGuild(snapshot);
  const channel = snapshot.channels.find((c) => c.kind === "text")!;
  scripted.calls.length = 0;
  const opened = appState.openChannel(channel.id);
  await scripted.reject("listMessages", NETWORK);
  await opened;
  toastState.items = [];
  show(MessageList, { channel, guild: snapshot });
  return { channel, failure: () => document.querySelector("[data-load-failed]") };
}

afterEach(() => {
  appState.resetState();
  toastState.items = [];
});

describe("a channel whose messages failed to load", () => {
  it("shows the failure in the list, and a retry reads the first page again", async () => {
    const { channel, failure } = await failedChannel();
    expect(failure()?.textContent).toContain(texts.chat.loadFailed);
    const retry = [...failure()!.querySelectorAll("button")].find((b) => b.textContent?.trim() === texts.chat.retry)!;

    retry.click();
    flushSync();
    expect(scripted.pending("listMessages").args[0]).toBe(channel.id);
    expect(failure()).toBeNull();
    expect(document.querySelector("[data-placeholders]")).not.toBeNull();

    await scripted.resolve("listMessages", [hello("1000", channel.id), hello("1001", channel.id)]);
    flushSync();
    expect(failure()).toBeNull();
    expect(appState.peekLog(channel.id).items.map((e) => e.message.id)).toEqual(["1000", "1001"]);
  });

  it("says so again when the retry fails too, and keeps offering it", async () => {
    const { failure } = await failedChannel();
    [...failure()!.querySelectorAll("button")][0]!.click();
    await scripted.reject("listMessages", NETWORK);
    flushSync();
    expect(failure()?.textContent).toContain(texts.chat.loadFailed);
    expect(failure()?.querySelector("button")?.textContent?.trim()).toBe(texts.chat.retry);
  });
});
