// The member list under one member's changes: a busy server renames someone hundreds of times a
// second, so a rename must run only the renamed member's row again, not every row in view.
import { flushSync } from "svelte";
import { afterEach, describe, expect, it, vi } from "vitest";
import MemberList from "../../../src/components/people/MemberList.svelte";
import {
  HEADER_SIZE,
  MEMBER_LABELS,
  MEMBER_SIZE,
  MemberEntries,
  keepUnchangedRows,
  shownRows,
  type ShownRow,
} from "../../../src/components/people/members";
import { appState } from "../../../src/lib/state/app.svelte";
import type { GuildSnapshot, Me, User } from "../../../src/lib/types";
import { mountedComponent } from "../components/fixtures/mounted";
import { guild as smallGuild } from "../fixtures/guild";
import { makeApp, snapshot, startSession } from "../state/harness";

const show = mountedComponent();

const person = (id: string, name: string): User => ({
  id, username: name, displayName: null, avatar: null, banner: null, bio: null, bot: false,
});
const ME: Me = { ...person("1", "zeynep"), serverUrl: "http://127.0.0.1:8787" };

/** A guild of 200 members, the own user the owner, all offline: more than a screen's rows. */
function crowd(): GuildSnapshot {
  const g = smallGuild();
  g.members = [
    { member: { userId: ME.id, guildId: g.guild.id, nick: null, roleIds: [] }, user: person(ME.id, ME.username) },
    ...Array.from({ length: 199 }, (_, i) => {
      const id = String(2000 + i);
      return { member: { userId: id, guildId: g.guild.id, nick: null, roleIds: [] }, user: person(id, `uye${String(i).padStart(3, "0")}`) };
    }),
  ];
  g.voiceStates = [];
  g.presences = [];
  return g;
}

// Renamed in place: each name sorts where the old one stood, so the row stays in view.
const CASES: [string, string, string][] = [
  ["the own user", ME.id, "zeynep b"],
  ["another member", "2003", "uye003 b"],
];

afterEach(() => {
  vi.restoreAllMocks();
  appState.guilds = [];
  appState.me = null;
});

describe("one member renamed in a large guild's member list", () => {
  const row = (id: string) => document.querySelector(`[data-region='member-list'] [data-member='${id}']`);

  it.each(CASES)("%s: shows the new name, and no other row's avatar looks its user up again", (_, id, name) => {
    const g = crowd();
    appState.me = ME;
    appState.guilds = [g];
    show(MemberList, { guild: g });
    expect(document.querySelectorAll("[data-region='member-list'] [data-member]").length).toBeGreaterThan(5);
    expect(row(id)).not.toBeNull();

    const users = vi.spyOn(appState, "user");
    appState.handle({ type: "gateway", data: { t: "userUpdate", d: { ...person(id, "x"), displayName: name } } });
    flushSync();

    expect(row(id)!.getAttribute("aria-label")).toMatch(new RegExp(`^${name}, `));
    expect(new Set(users.mock.calls.map(([asked]) => asked))).toEqual(new Set([id]));
  });

  it.each(CASES)("%s: every other row in view keeps its object, so the list draws only that row again", async (_, id, name) => {
    // The list's own steps as MemberList.svelte takes them, over the main store.
    const h = makeApp({ adminOverview: null, getUserVolumes: {}, listMessages: [], listUnsentMessages: [] });
    await startSession(h, snapshot({ me: ME, guilds: [crowd()] }));
    const sizes = { header: HEADER_SIZE, member: MEMBER_SIZE };
    const rows = (before: ShownRow[]) => {
      const g = h.app.guild("100")!;
      return keepUnchangedRows(before, shownRows(new MemberEntries(h.app.memberListGroups(g, MEMBER_LABELS())), 0, 800, sizes).rows);
    };
    const before = rows([]);
    h.scripted.emitGateway("userUpdate", { ...person(id, "x"), displayName: name });
    const after = rows(before);

    const changed = after.filter((r, i) => r !== before[i]);
    expect(after.map((r) => r.entry.key)).toEqual(before.map((r) => r.entry.key));
    expect(changed.map((r) => (r.entry.kind === "member" ? [r.entry.member.member.userId, r.entry.name] : r.entry.key))).toEqual([[id, name]]);
  });
});
