// The demo's server rules for a moderator in the middle of a role ladder: what
// it refuses, and that a refusal changes nothing.
import { describe, expect, it } from "vitest";
import { PermissionBits as P } from "../../../src/lib/rules";
import type { GuildSnapshot, Role } from "../../../src/lib/types";
import { demo, failure, settle, useFakeClock } from "./harness";

useFakeClock();

async function moderated() {
  const setup = await demo();
  const joined = (await settle(setup.mock.joinInvite("oyun-gecesi"))) as GuildSnapshot;
  const role = (name: string) => joined.roles.find((r) => r.name === name) as Role;
  const member = (roleName: string) => joined.members.find((m) => m.member.roleIds.includes(role(roleName).id))!.member.userId;
  const current = async () =>
    ((await settle(setup.mock.getSnapshot())) as { guilds: GuildSnapshot[] }).guilds.find((g) => g.guild.id === joined.guild.id)!;
  return { ...setup, joined, role, member, current };
}

describe("a moderator below the top of the ladder", () => {
  it.each<[string, (r: Role, e: Role) => object, string]>([
    ["rename a role at the own level", () => ({ name: "x" }), "Moderatör"],
    ["change a role above", () => ({ color: 1 }), "Rehber"],
    ["lift a role to the own level", () => ({ position: 3 }), "Müzik"],
    ["grant a bit the moderator lacks", () => ({ permissions: P.MANAGE_CHANNELS.toString() }), "Müzik"],
  ])("may not %s", async (_, request, target) => {
    const { mock, joined, role, current } = await moderated();
    const before = structuredClone((await current()).roles);
    const subject = role(target);
    expect(await failure(mock.updateRole(joined.guild.id, subject.id, request(subject, role("@everyone"))))).toMatchObject({ code: 40300 });
    expect((await current()).roles).toEqual(before);
  });

  it("refuses a permission text that is not a number, and changes nothing", async () => {
    const { mock, joined, role, current } = await moderated();
    const before = structuredClone((await current()).roles);
    expect(await failure(mock.updateRole(joined.guild.id, role("Müzik").id, { permissions: "12abc" }))).toMatchObject({
      code: 40000,
      errors: [{ field: "permissions", message: "not a number" }],
    });
    expect((await current()).roles).toEqual(before);
  });

  it("grants held bits below, gives lower roles, and kicks only below", async () => {
    const { mock, joined, role, member, current } = await moderated();
    const music = role("Müzik");
    const kick = P.KICK_MEMBERS.toString();
    expect(await settle(mock.updateRole(joined.guild.id, music.id, { permissions: kick }))).toMatchObject({ permissions: kick });
    const holder = member("Etkinlik");
    expect(await settle(mock.setMemberRole(joined.guild.id, holder, music.id, true))).toMatchObject({
      roleIds: expect.arrayContaining([music.id]),
    });
    expect(await failure(mock.setMemberRole(joined.guild.id, holder, role("Rehber").id, true))).toMatchObject({ code: 40300 });
    expect(await failure(mock.kickMember(joined.guild.id, member("Rehber")))).toMatchObject({ code: 40300 });
    expect(await failure(mock.kickMember(joined.guild.id, joined.guild.ownerId))).toMatchObject({ code: 40300 });
    const count = (await current()).members.length;
    await settle(mock.kickMember(joined.guild.id, holder));
    expect((await current()).members).toHaveLength(count - 1);
  });
});

describe("invite codes the demo never takes", () => {
  it.each([".", "..", " ... "])("refuses %j", async (code) => {
    const { mock } = await demo();
    expect(await failure(mock.previewInvite(code))).toMatchObject({ code: 40400 });
    expect(await failure(mock.joinInvite(code))).toMatchObject({ code: 40400 });
  });
});
