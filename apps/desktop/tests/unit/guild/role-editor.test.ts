// The role editor's "Rol oluştur" in the shell: the reply names the new role before the
// gateway's update brings it into the snapshot. Its name field gets the focus once it shows;
// the field of the role shown meanwhile never does, so typing cannot rename the wrong role.
import { flushSync, type Component } from "svelte";
import { afterEach, describe, expect, it, vi } from "vitest";
import MembersTab from "../../../src/components/settings/MembersTab.svelte";
import RoleEditor from "../../../src/components/settings/RoleEditor.svelte";
import { backend } from "../../../src/lib/backend";
import { PermissionBits as P, permissionString } from "../../../src/lib/rules";
import { appState } from "../../../src/lib/state/app.svelte";
import type { GuildSnapshot, Me, Role } from "../../../src/lib/types";
import { mountedComponent } from "../components/fixtures/mounted";
import { guild } from "../fixtures/guild";
import RoleEditorHost from "./fixtures/RoleEditorHost.svelte";

const show = mountedComponent();

const owner: Me = {
  id: "1", username: "zeynep", displayName: "Zeynep", avatar: null, banner: null, bio: null, bot: false,
  serverUrl: "http://127.0.0.1:8787",
};
const created: Role = {
  id: "250", guildId: "100", name: "Yeni rol", color: 0, position: 1, permissions: "0", hoist: false, mentionable: false,
};

afterEach(() => {
  vi.restoreAllMocks();
  appState.guilds = [];
  appState.me = null;
});

const settle = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
  flushSync();
};
const nameField = () => document.querySelector<HTMLInputElement>("#role-name");
const createButton = () =>
  Array.from(document.querySelectorAll("button")).find((b) => b.textContent?.trim() === "Rol oluştur")!;

describe("creating a role", () => {
  it("focuses the new role's name only once the snapshot holds it", async () => {
    appState.me = owner;
    vi.spyOn(backend, "createRole").mockResolvedValue(created);
    let setGuild: (g: GuildSnapshot) => void = () => {};
    const before = guild();
    show(RoleEditorHost, { initial: before, expose: (set: (g: GuildSnapshot) => void) => (setGuild = set) });
    expect(nameField()!.value).toBe("Mod");

    createButton().click();
    await settle();
    expect(backend.createRole).toHaveBeenCalledWith("100", { name: "Yeni rol" });
    // Still the old role on screen: its field must not take the keyboard.
    expect(nameField()!.value).toBe("Mod");
    expect(document.activeElement).not.toBe(nameField());

    setGuild({ ...before, roles: [...before.roles, created] });
    await settle();
    const field = nameField()!;
    expect(field.value).toBe("Yeni rol");
    expect(document.activeElement).toBe(field);
    expect([field.selectionStart, field.selectionEnd]).toEqual([0, "Yeni rol".length]);

    // A later update of the snapshot leaves the focus alone.
    field.blur();
    setGuild({ ...before, roles: [...before.roles, { ...created, color: 0x3b6fd9 }] });
    await settle();
    expect(document.activeElement).not.toBe(nameField());
  });
});

// Server settings left open while the own roles change: member events change the roster in
// place and leave the snapshot as it was, so the Members and Roles tabs must read the own rank
// from the live roster, or their kick and role controls stay on the old rank. (In this file with
// the editor's other check: the unit files share one worker, and an editor mounted by a second
// file of the worker failed to render, where one file mounts it twice without fault.)
// İrem, not the owner: her top role "Yardımcı" stands at 2, level with Deniz's.
const IREM: Me = {
  id: "3", username: "irem42", displayName: null, avatar: null, banner: null, bio: null, bot: false,
  serverUrl: "http://127.0.0.1:8787",
};

function moderatedGuild(): GuildSnapshot {
  return { ...guild(), permissions: permissionString(P.VIEW_CHANNEL, P.KICK_MEMBERS, P.MANAGE_ROLES) };
}

const kickDeniz = () => document.querySelector("[data-member='deniz'] button[aria-label='Deniz kişisini sunucudan at']");
const helperLocked = () => document.querySelector("[data-role='Yardımcı']")?.hasAttribute("data-locked");

// [tab, what the old rank withholds, read before, read after]
const CASES: Array<[string, Component<{ guild: GuildSnapshot }>, () => unknown, unknown, unknown]> = [
  ["Üyeler: kicking a member at the old rank", MembersTab, () => kickDeniz() !== null, false, true],
  ["Roller: editing a role at the old rank", RoleEditor, helperLocked, true, false],
];

describe("the own roles raised while server settings are open", () => {
  it.each(CASES)("%s follows the live roster", (_, tab, read, before, after) => {
    const g = moderatedGuild();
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
