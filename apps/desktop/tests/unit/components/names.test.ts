// A server-given name holding an open override is drawn in its own isolate, closed within it:
// in an author line and in a member row (the mention chip is in message-content.test.ts).
import { afterEach, describe, expect, it } from "vitest";
import MessageRow from "../../../src/components/chat/MessageRow.svelte";
import MemberList from "../../../src/components/people/MemberList.svelte";
import { appState } from "../../../src/lib/state/app.svelte";
import { sentEntry } from "../../../src/lib/state/logs.svelte";
import type { GuildSnapshot } from "../../../src/lib/types";
import { guild } from "../fixtures/guild";
import { mountedComponent } from "./fixtures/mounted";

const show = mountedComponent();
const NICK = "\u202eİrem";

function renamed(): GuildSnapshot {
  appState.resetState();
  const g = guild();
  g.members = g.members.map((m) => (m.member.userId === "3" ? { ...m, member: { ...m.member, nick: NICK } } : m));
  appState.addGuild(g);
  return g;
}

afterEach(() => {
  appState.resetState();
});

describe("a name that would turn the text around it", () => {
  it("is an isolate of its own in the author line", () => {
    const g = renamed();
    const channel = g.channels.find((c) => c.kind === "text")!;
    const message = { id: "1780000000000000001", channelId: channel.id, authorId: "3", content: "selam", nonce: null, editedAt: null, attachments: [], mentions: [] };
    show(MessageRow, {
      item: sentEntry(message), guild: g, grouped: false, mention: false, compact: false, canManage: false, editing: false, onedit: () => {},
    });
    const author = document.querySelector("[data-author]")!;
    expect(author.children[0]?.tagName).toBe("BDI");
    expect(author.textContent).toBe(NICK + "\u202c");
  });

  it("is an isolate of its own in the member row", () => {
    const g = renamed();
    show(MemberList, { guild: g });
    const name = document.querySelector("[data-region='member-list'] [data-member='3'] bdi");
    expect(name?.textContent).toBe(NICK + "\u202c");
  });
});
