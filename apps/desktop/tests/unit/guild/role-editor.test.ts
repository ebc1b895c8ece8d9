// The role editor's "Rol oluştur" in the shell: the reply names the new role before the
// gateway's update brings it into the snapshot. Its name field gets the focus once it shows;
// the field of the role shown meanwhile never does, so typing cannot rename the wrong role.
import { flushSync } from "svelte";
import { afterEach, describe, expect, it, vi } from "vitest";
import { backend } from "../../../src/lib/backend";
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
