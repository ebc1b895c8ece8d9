import { describe, expect, it } from "vitest";
import { address, appChip, latestSession } from "../../../src/components/admin/agents";
import { inviteCodeFrom, isUsableInviteCode, remainingTime } from "../../../src/components/guild/invites";
import { movedPositions } from "../../../src/components/settings/roles";
import type { Role } from "../../../src/lib/types";

describe("invite codes from what the user pastes", () => {
  it.each<[string, string]>([
    ["oyun-gecesi", "oyun-gecesi"],
    ["  oyun-gecesi/ ", "oyun-gecesi"],
    ["https://kestro.app/invite/oyun-gecesi?ref=x", "oyun-gecesi"],
    ["https://kestro.app/invite/oyun-gecesi#top", "oyun-gecesi"],
    ["https://kestro.app/invite/oyun-gecesi//", "oyun-gecesi"],
  ])("%j gives %j", (text, code) => {
    expect(inviteCodeFrom(text)).toBe(code);
  });

  it.each<[string, boolean]>([
    [".", false],
    ["..", false],
    ["....", false],
    ["", false],
    ["a.b", true],
    [".gizli", true],
  ])("%j is usable: %s", (code, usable) => {
    expect(isUsableInviteCode(code)).toBe(usable);
  });
});

describe("remaining life of an invite", () => {
  const now = 1_000_000_000;
  const s = 1000;
  it.each<[number | null, string]>([
    [null, "never"],
    [now - 1, "expired"],
    [now, "expired"],
    [now + 10 * s, "1 dakika sonra"],
    [now + 90 * s, "2 dakika sonra"],
    [now + (59 * 60 + 40) * s, "1 saat sonra"],
    [now + (23 * 3600 + 40 * 60) * s, "1 gün sonra"],
    [now + 7 * 86400 * s, "7 gün sonra"],
  ])("expiring at %s reads %j", (expiresAt, text) => {
    const left = remainingTime(expiresAt, now);
    expect(left.kind === "left" ? left.text : left.kind).toBe(text);
  });
});

describe("reordering roles", () => {
  const role = (id: string, position: number): Role => ({ id, guildId: "1", name: id, color: 0, position, permissions: "0", hoist: false });
  const roles = [role("a", 7), role("b", 6), role("c", 5), role("d", 3), role("e", 1)];
  const editable = (r: Role) => r.position < 6;

  it("moving the lowest editable role up numbers the editable roles from their count down", () => {
    expect(movedPositions(roles, "e", -1, editable)).toEqual([
      { roleId: "c", position: 3 },
      { roleId: "e", position: 2 },
      { roleId: "d", position: 1 },
    ]);
  });

  it.each<[string, -1 | 1]>([
    ["c", -1], // its neighbour above is locked
    ["b", 1], // the role itself is locked
    ["e", 1], // nothing below
    ["x", 1], // not listed
  ])("refuses to move %s by %i", (id, direction) => {
    expect(movedPositions(roles, id, direction, editable)).toBeNull();
  });
});

describe("application chips", () => {
  it.each<[string | null, string, string | null]>([
    ["kestro-desktop/0.1.21 (Mac OS X 14.5)", "macos", "0.1.21"],
    ["kestro-desktop/0.0.0 (macos; aarch64)", "macos", null],
    ["Kestro/0.1.21 (linux; x86_64)", "linux", "0.1.21"],
    ["Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)", "ios", null],
    ["Mozilla/5.0 (Linux; Android 14)", "android", null],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "windows", null],
    ["something/1.0 (darwin)", "macos", null],
    ["machine learning os", "unknown", null],
    ["kestrox (linux)", "linux", null],
    [null, "unknown", null],
  ])("%j is %s %s", (agent, platform, version) => {
    expect(appChip(agent)).toEqual({ platform, version });
  });

  it("takes the most recently used session, and writes addresses", () => {
    const s = (lastUsedAt: number, ip: string) => ({ createdAt: 0, lastUsedAt, ip, port: 1, userAgent: null });
    expect(latestSession([s(5, "a"), s(9, "b"), s(7, "c")])?.ip).toBe("b");
    expect(latestSession(null)).toBeNull();
    expect([address("10.0.0.1", 4000), address("10.0.0.1", null), address(null, 4000)]).toEqual(["10.0.0.1:4000", "10.0.0.1", "—"]);
  });
});
