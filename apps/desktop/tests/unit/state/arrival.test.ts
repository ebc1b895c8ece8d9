// What a new message does besides entering its log: sound, notification,
// inbox and unread marks, by who wrote it and where the user is looking.
import { describe, expect, it, vi } from "vitest";
import { DM_ID, FRIEND, ME, OTHER_TEXT_ID, TEXT_ID, VOICE_ID, message, readyApp, type Harness } from "./harness";

interface Row {
  name: string;
  setup?: (h: Harness) => void | Promise<void>;
  channel: string;
  author?: string;
  mention?: boolean;
  sound: boolean;
  notify: boolean;
  inbox: boolean;
  unseen?: number;
  unread: { count: number; mentions: number } | null;
}

const unfocused = (h: Harness) => void (h.ui.windowFocused = false);

const rows: Row[] = [
  { name: "own message elsewhere, unfocused", setup: unfocused, channel: OTHER_TEXT_ID, author: ME.id, mention: true, sound: false, notify: false, inbox: false, unread: null },
  { name: "the channel being read", channel: TEXT_ID, sound: false, notify: false, inbox: false, unread: null },
  { name: "the selected channel while unfocused", setup: unfocused, channel: TEXT_ID, sound: true, notify: false, inbox: false, unread: { count: 1, mentions: 0 } },
  { name: "another channel", channel: OTHER_TEXT_ID, sound: true, notify: false, inbox: false, unread: { count: 1, mentions: 0 } },
  { name: "the selected channel behind a voice view", setup: (h) => h.ui.openVoiceView(VOICE_ID), channel: TEXT_ID, sound: true, notify: false, inbox: false, unread: { count: 1, mentions: 0 } },
  { name: "the selected channel behind the home view", setup: (h) => h.ui.openHome(), channel: TEXT_ID, sound: true, notify: false, inbox: false, unread: { count: 1, mentions: 0 } },
  { name: "a mention while focused", channel: OTHER_TEXT_ID, mention: true, sound: true, notify: false, inbox: true, unseen: 1, unread: { count: 1, mentions: 1 } },
  { name: "a mention while unfocused", setup: unfocused, channel: OTHER_TEXT_ID, mention: true, sound: true, notify: true, inbox: true, unseen: 1, unread: { count: 1, mentions: 1 } },
  { name: "a mention with the inbox open", setup: (h) => h.ui.openHome("inbox"), channel: OTHER_TEXT_ID, mention: true, sound: true, notify: false, inbox: true, unseen: 0, unread: { count: 1, mentions: 1 } },
  { name: "a mention with notifications off", setup: (h) => { unfocused(h); h.windowPrefs.setNotifyMentions(false); }, channel: OTHER_TEXT_ID, mention: true, sound: true, notify: false, inbox: true, unseen: 1, unread: { count: 1, mentions: 1 } },
  { name: "a mention while not to be disturbed", setup: async (h) => { unfocused(h); h.scripted.emitGateway("statusSettingUpdate", "doNotDisturb"); }, channel: OTHER_TEXT_ID, mention: true, sound: false, notify: false, inbox: true, unseen: 1, unread: { count: 1, mentions: 1 } },
  { name: "a direct message while unfocused", setup: unfocused, channel: DM_ID, author: FRIEND.id, sound: true, notify: true, inbox: false, unread: { count: 1, mentions: 0 } },
  { name: "a direct message in the open conversation", setup: (h) => h.ui.openDm(DM_ID), channel: DM_ID, author: FRIEND.id, sound: false, notify: false, inbox: false, unread: null },
  { name: "a direct message in the open conversation, unfocused", setup: (h) => { h.ui.openDm(DM_ID); unfocused(h); }, channel: DM_ID, author: FRIEND.id, sound: true, notify: true, inbox: false, unread: { count: 1, mentions: 0 } },
  { name: "a mention in a direct message", setup: unfocused, channel: DM_ID, author: FRIEND.id, mention: true, sound: true, notify: true, inbox: false, unread: { count: 1, mentions: 1 } },
];

describe("message arrival", () => {
  it.each(rows)("$name", async (row) => {
    const h = await readyApp();
    await row.setup?.(h);
    h.scripted.emitGateway("messageCreate", message(row.channel, { authorId: row.author ?? "2", mentions: row.mention ? [ME.id] : [] }));
    expect(h.sounded().includes("message")).toBe(row.sound);
    expect(h.scripted.callsOf("notify").length > 0).toBe(row.notify);
    expect(h.app.inbox.length > 0).toBe(row.inbox);
    expect(h.app.inboxUnseen).toBe(row.unseen ?? 0);
    expect(h.app.unread.get(row.channel) ?? null).toEqual(row.unread);
  });

  it("names the channel and the mentioned users in a notification", async () => {
    const h = await readyApp();
    h.ui.windowFocused = false;
    h.scripted.emitGateway("messageCreate", message(OTHER_TEXT_ID, { content: "<@1> ile <@3> bakın", mentions: ["1", "3"] }));
    h.scripted.emitGateway("messageCreate", message(DM_ID, { authorId: FRIEND.id, content: "", attachments: [] }));
    h.scripted.emitGateway("messageCreate", message(DM_ID, { authorId: FRIEND.id, content: "ş".repeat(200) }));
    expect(h.scripted.callsOf("notify").map((c) => c.args)).toEqual([
      ["\u2068ali\u2069 · #\u2068c310\u2069", "@\u2068Zeynep\u2069 ile @\u2068İrem\u2069 bakın"],
      ["\u2068Mert\u2069", "Dosya ekle"],
      ["\u2068Mert\u2069", "ş".repeat(180)],
    ]);
  });

  it("moves a conversation with a new message to the front", async () => {
    const h = await readyApp();
    expect(h.app.dms[0]!.id).not.toBe(DM_ID);
    h.scripted.emitGateway("messageCreate", message(DM_ID, { authorId: FRIEND.id }));
    expect(h.app.dms[0]!.id).toBe(DM_ID);
  });

  it("keeps the newest 50 mentions, newest first", async () => {
    const h = await readyApp();
    const sent = Array.from({ length: 52 }, () => message(OTHER_TEXT_ID, { mentions: [ME.id] }));
    for (const m of sent) h.scripted.emitGateway("messageCreate", m);
    expect(h.app.inbox).toHaveLength(50);
    expect(h.app.inbox[0]!.message.id).toBe(sent[51]!.id);
    expect(h.app.inboxUnseen).toBe(52);
  });

  it("sums a guild's unread marks and counts a direct message only per channel", async () => {
    const h = await readyApp();
    h.scripted.emitGateway("messageCreate", message(OTHER_TEXT_ID, { mentions: [ME.id] }));
    h.scripted.emitGateway("messageCreate", message("311"));
    h.scripted.emitGateway("messageCreate", message(DM_ID, { authorId: FRIEND.id }));
    expect(h.app.guildUnread("100")).toEqual({ count: 2, mentions: 1 });
  });

  it("plays the message sound once for a new incoming friend request", async () => {
    const h = await readyApp();
    const request = { user: FRIEND, kind: "incoming", since: 1 };
    h.scripted.emitGateway("relationshipAdd", request);
    h.scripted.emitGateway("relationshipAdd", request);
    expect(h.sounded()).toEqual(["message"]);
    expect(h.app.incomingRequests).toHaveLength(1);
  });
});

describe("typing", () => {
  it("shows a typist for 8 s, drops them when their message comes, and stops sweeping when nobody is left", async () => {
    vi.useFakeTimers();
    try {
      const h = await readyApp();
      h.scripted.emitGateway("typingStart", { channelId: TEXT_ID, userId: "2" });
      h.scripted.emitGateway("typingStart", { channelId: TEXT_ID, userId: "3" });
      h.scripted.emitGateway("typingStart", { channelId: TEXT_ID, userId: ME.id });
      expect(h.app.typingIn(TEXT_ID)).toEqual(["2", "3"]);
      h.scripted.emitGateway("messageCreate", message(TEXT_ID, { authorId: "3" }));
      expect(h.app.typingIn(TEXT_ID)).toEqual(["2"]);
      await vi.advanceTimersByTimeAsync(7_000);
      expect(h.app.typingIn(TEXT_ID)).toEqual(["2"]);
      await vi.advanceTimersByTimeAsync(1_000);
      expect(h.app.typing.size).toBe(0);
      expect(h.app.typingSweep).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it("sends a typing notice at most every 7 s per channel, and at once after sending", async () => {
    vi.useFakeTimers();
    try {
      const h = await readyApp();
      h.app.notifyTyping(TEXT_ID);
      h.app.notifyTyping(TEXT_ID);
      h.app.notifyTyping(OTHER_TEXT_ID);
      vi.advanceTimersByTime(6_999);
      h.app.notifyTyping(TEXT_ID);
      vi.advanceTimersByTime(1);
      h.app.notifyTyping(TEXT_ID);
      void h.app.sendMessage(TEXT_ID, "x");
      h.app.notifyTyping(TEXT_ID);
      expect(h.scripted.callsOf("sendTyping").map((c) => c.args[0])).toEqual([TEXT_ID, OTHER_TEXT_ID, TEXT_ID, TEXT_ID]);
    } finally {
      vi.useRealTimers();
    }
  });
});
