// The member list's order kept one member at a time must always equal a full
// sort of the guild as it stands, whatever the events in between.
import { describe, expect, it } from "vitest";
import { MEMBER_LABELS } from "../../../src/components/people/members";
import { SortedRun } from "../../../src/lib/state/member-order";
import { memberDisplayName, memberGroups } from "../../../src/lib/rules";
import type { Guild, GuildMember, Role, StatusSetting, User } from "../../../src/lib/types";
import { guild as smallGuild } from "../fixtures/guild";
import { ME, readyApp, type Harness } from "./harness";

/** A small fixed-seed generator (mulberry32), so that a failure comes back on every run. */
function random(seed: number) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = Math.imul(a ^ (a >>> 15), 1 | a);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  return { next, int: (n: number) => Math.floor(next() * n), pick: <T>(list: readonly T[]) => list[Math.floor(next() * list.length)] as T };
}

describe("a sorted run of chunks", () => {
  it("equals a sorted copy after thousands of insertions and removals, across chunk splits and joins", () => {
    const rnd = random(7);
    const compare = (a: number, b: number) => a - b;
    const run = new SortedRun(compare, [5, 10, 15]);
    const held = [5, 10, 15];
    for (let step = 0; step < 6000; step++) {
      // Grow to a few thousand, then shrink to a handful, so that chunks split and join.
      const grow = step < 3000 ? rnd.next() < 0.8 : rnd.next() < 0.2;
      if (grow || held.length === 0) {
        const value = rnd.int(2000); // duplicates too
        run.insert(value);
        held.push(value);
      } else {
        const value = rnd.pick(held);
        expect(run.remove(value)).toBe(true);
        held.splice(held.indexOf(value), 1);
      }
      if (step % 500 === 0 || step === 5999) {
        held.sort(compare);
        expect([...run]).toEqual(held);
        expect(Array.from({ length: held.length }, (_, i) => run.at(i))).toEqual(held);
      }
    }
    expect([run.size, run.at(-1), run.at(run.size), run.remove(5000)]).toEqual([held.length, undefined, undefined, false]);
  });
});

const user = (id: string, username: string, displayName: string | null = null): User => ({
  id, username, displayName, avatar: null, banner: null, bio: null, bot: false,
});

// Few names, so that members of one name are common and the tie order counts.
const NAMES = ["ali", "Ali", "can", "Çağrı", "deniz", "İrem", "irem", "Ömer", "zeynep", "şule", "Şule", "ufuk"];
const STATUSES = ["online", "idle", "doNotDisturb", "offline"] as const;

function listGroups(h: Harness) {
  const g = h.app.guild("100")!;
  return h.app.memberListGroups(g, MEMBER_LABELS()).map((group) => ({
    id: group.id,
    label: group.label,
    members: Array.from({ length: group.size }, (_, i) => [group.at(i)!.id, group.at(i)!.name]),
  }));
}

function sortedGroups(h: Harness) {
  const g = h.app.guild("100")!;
  return memberGroups(g, h.app.presenceLookup(), MEMBER_LABELS(), h.app.members("100")).map((group) => ({
    id: group.id,
    label: group.label,
    members: group.members.map((m) => [m.member.userId, memberDisplayName(m.user, m.member)]),
  }));
}

describe("the member list's order kept through events", () => {
  it.each([1, 2, 3])("equals a full sort after a random run of member, user, presence, role and owner events (seed %i)", async (seed) => {
    const rnd = random(seed);
    const base = smallGuild();
    base.members = [
      ...base.members,
      ...Array.from({ length: 300 }, (_, i): GuildMember => {
        const id = String(1000 + i);
        return { member: { userId: id, guildId: "100", nick: null, roleIds: [] }, user: user(id, rnd.pick(NAMES)) };
      }),
    ];
    base.presences = base.members.filter(() => rnd.next() < 0.5).map((m) => ({ userId: m.member.userId, status: "online", version: 1, platforms: [] }));
    base.presenceVersion = 1;
    const h = await readyApp(undefined, { guilds: [base] });
    expect(listGroups(h)).toEqual(sortedGroups(h)); // the order is made when first read

    let nextId = 5000;
    let version = 2;
    const roleIds = ["201", "202", "203"];
    const ids = () => h.app.members("100").map((m) => m.member.userId);
    const steps: Array<() => void> = [
      () => {
        const id = String(nextId++);
        h.scripted.emitGateway("guildMemberAdd", { member: { userId: id, guildId: "100", nick: null, roleIds: [] }, user: user(id, rnd.pick(NAMES)) });
      },
      () => h.scripted.emitGateway("guildMemberRemove", { guildId: "100", userId: rnd.pick(ids()) }),
      () => {
        const held = h.app.member("100", rnd.pick(ids()))!;
        const roles = roleIds.filter(() => rnd.next() < 0.3);
        const nick = rnd.next() < 0.5 ? null : rnd.pick(NAMES);
        h.scripted.emitGateway("guildMemberUpdate", { ...held.member, nick, roleIds: roles });
      },
      () => {
        const id = rnd.pick(ids());
        h.scripted.emitGateway("userUpdate", user(id, rnd.pick(NAMES), rnd.next() < 0.3 ? rnd.pick(NAMES) : null));
      },
      () => h.scripted.emitGateway("presenceUpdate", { userId: rnd.pick(ids()), status: rnd.pick(STATUSES), version: version++, platforms: [] }),
      () => h.scripted.emitGateway("presenceUpdate", { userId: ME.id, status: rnd.pick(STATUSES), version: version++, platforms: [] }),
      () => h.scripted.emitGateway("statusSettingUpdate", rnd.pick<StatusSetting>(["online", "idle", "doNotDisturb", "invisible"])),
    ];
    // Rarer: the groups themselves change, or a role is renamed.
    const rare: Array<() => void> = [
      () => {
        const g = h.app.guild("100")!;
        const role = rnd.pick(g.roles.filter((r) => r.id !== "100"));
        const changed: Role = { ...role, hoist: rnd.next() < 0.6, position: rnd.int(8), name: role.name + "+" };
        h.scripted.emitGateway("guildRoleUpdate", changed);
      },
      () => {
        const g = h.app.guild("100")!;
        const guild: Guild = { ...g.guild, ownerId: rnd.pick(ids()) };
        h.scripted.emitGateway("guildUpdate", guild);
      },
    ];
    for (let step = 1; step <= 600; step++) {
      (rnd.next() < 0.04 ? rnd.pick(rare) : rnd.pick(steps))();
      // Read now and then only, so that runs of events meet the order unread.
      if (step % 7 === 0 || step === 600) expect(listGroups(h), `step ${step}`).toEqual(sortedGroups(h));
    }
  });
});
