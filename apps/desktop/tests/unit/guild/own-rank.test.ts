// Server settings left open while the own roles change: member events change the roster in
// place and leave the snapshot as it was, so the Members and Roles tabs must read the own rank
// from the live roster, or their kick and role controls stay on the old rank.
import { flushSync, type Component } from "svelte";
import { afterEach, describe, expect, it } from "vitest";
import MembersTab from "../../../src/components/settings/MembersTab.svelte";
import RoleEditor from "../../../src/components/settings/RoleEditor.svelte";
import { PermissionBits as P, permissionString } from "../../../src/lib/rules";
import { appState } from "../../../src/lib/state/app.svelte";
import type { GuildSnapshot, Me } from "../../../src/lib/types";
import { mountedComponent } from "../components/fixtures/mounted";
import { guild as smallGuild } from "../fixtures/guild";

const show = mountedComponent();

// İrem, not the owner: her top role "Yardımcı" stands at 2, level with Deniz's.
const IREM: Me = {
  id: "3", username: "irem42", displayName: null, avatar: null, banner: null, bio: null, bot: false,
  serverUrl: "http://127.0.0.1:8787",
};

function guild(): GuildSnapshot {
  return { ...smallGuild(), permissions: permissionString(P.VIEW_CHANNEL, P.KICK_MEMBERS, P.MANAGE_ROLES) };
}

afterEach(() => {
  appState.guilds = [];
  appState.me = null;
});

const kickDeniz = () => document.querySelector("[data-member='deniz'] button[aria-label='Deniz kişisini sunucudan at']");
const helperLocked = () => document.querySelector("[data-role='Yardımcı']")?.hasAttribute("data-locked");

// [tab, what the old rank withholds, read before, read after]
const CASES: Array<[string, Component<{ guild: GuildSnapshot }>, () => unknown, unknown, unknown]> = [
  ["Üyeler: kicking a member at the old rank", MembersTab, () => kickDeniz() !== null, false, true],
  ["Roller: editing a role at the old rank", RoleEditor, helperLocked, true, false],
];

describe("the own roles raised while server settings are open", () => {
  it.each(CASES)("%s follows the live roster", (_, tab, read, before, after) => {
    const g = guild();
    appState.me = IREM;
    appState.guilds = [g];
    show(tab, { guild: g });
    expect(read()).toBe(before);

    // "Mod" (position 5) added to her roles.
    appState.handle({
      type: "gateway",
      data: { t: "guildMemberUpdate", d: { userId: "3", guildId: "100", nick: "İrem", roleIds: ["202", "203", "201"] } },
    });
    flushSync();
    expect(read()).toBe(after);
  });
});
