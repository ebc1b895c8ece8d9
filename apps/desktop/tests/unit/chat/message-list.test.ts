// The message list of a channel whose first page failed to load: once the toast is gone the
// list still says so, and asks the store to read the channel again. (The store's own retry is
// in state/logs.test.ts.)
import { flushSync } from "svelte";
import { afterEach, describe, expect, it, vi } from "vitest";
import MessageList from "../../../src/components/chat/MessageList.svelte";
import { appState } from "../../../src/lib/state/app.svelte";
import { texts } from "../../../src/lib/texts";
import type { Channel } from "../../../src/lib/types";
import { mountedComponent } from "../components/fixtures/mounted";
import { guild } from "../fixtures/guild";

const show = mountedComponent();
const failure = () => document.querySelector("[data-load-failed]");

/** A channel of the fixture guild shown in the list, its log as a failed first read leaves it. */
function failedChannel(): Channel {
  // The files share one store: start from an empty one.
  appState.resetState();
  const snapshot = guild();
  appState.addGuild(snapshot);
  const channel = snapshot.channels.find((c) => c.kind === "text")!;
  appState.logFor(channel.id).status = "error";
  show(MessageList, { channel, guild: snapshot });
  return channel;
}

afterEach(() => {
  vi.restoreAllMocks();
  appState.resetState();
});

describe("a channel whose messages failed to load", () => {
  it("shows the failure with a retry that reads the channel again", () => {
    const channel = failedChannel();
    const open = vi.spyOn(appState, "openChannel").mockResolvedValue();
    expect(failure()?.textContent).toContain(texts.chat.loadFailed);
    const retry = failure()!.querySelector("button")!;
    expect(retry.textContent?.trim()).toBe(texts.chat.retry);
    retry.click();
    expect(open).toHaveBeenCalledExactlyOnceWith(channel.id);
  });

  it.each<[string, "loading" | "ready" | "error", boolean]>([
    ["while it loads again, the placeholders", "loading", false],
    ["once it is in, the messages", "ready", false],
    ["when it fails again, the failure", "error", true],
  ])("shows %s", (_, status, failed) => {
    const channel = failedChannel();
    appState.logFor(channel.id).status = status;
    flushSync();
    expect(failure() !== null).toBe(failed);
    expect(document.querySelector("[data-placeholders]") !== null).toBe(status === "loading");
  });
});
