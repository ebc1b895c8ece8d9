// One member's events in guilds of 1,000 to 100,000 members, through the
// page's main store as the shell delivers them, each followed by the lookups a
// message row makes (the member and the user, by id). The time of one event
// must not grow with the guild.
import { bench, describe } from "vitest";
import { makeApp, snapshot, startSession } from "../../tests/unit/state/harness";
import { guild as smallGuild } from "../../tests/unit/fixtures/guild";
import type { GuildMember, PresenceUpdate, User } from "../../src/lib/types";
import { openMemberList } from "./list.svelte";

const SIZES = [1_000, 10_000, 100_000];
const GUILD = "100";

function user(id: string, name: string): User {
  return { id, username: name, displayName: null, avatar: null, banner: null, bio: null, bot: false };
}

function member(id: string, name: string): GuildMember {
  return { member: { userId: id, guildId: GUILD, nick: null, roleIds: [] }, user: user(id, name) };
}

/** A signed-in store holding one guild of `size` members; member 1 is the own user. */
async function storeWith(size: number) {
  const h = makeApp({ adminOverview: null, getUserVolumes: {}, listMessages: [], listUnsentMessages: [] });
  const g = smallGuild();
  g.members = Array.from({ length: size }, (_, i) => member(String(i + 1), `uye${i + 1}`));
  g.voiceStates = [];
  // A third of the guild online, as a large guild's list shows it: two groups of thousands.
  g.presences = g.members.filter((_, i) => i % 3 === 0).map((m): PresenceUpdate => ({ userId: m.member.userId, status: "online", version: 1, platforms: [] }));
  g.presenceVersion = 1;
  await startSession(h, snapshot({ guilds: [g] }));
  return h;
}

for (const size of SIZES) {
  const h = await storeWith(size);
  const middle = String(Math.floor(size / 2));
  const fresh = String(size + 1);
  let round = 0;
  // The member list is open on the guild: each event is followed by its update.
  const list = openMemberList(h.app, GUILD);
  const read = (id: string) => {
    list.settle();
    if (!h.app.member(GUILD, id) || !h.app.user(id)) throw new Error("member missing");
  };

  describe(`${size.toLocaleString("en")} members`, () => {
    bench("userUpdate", () => {
      h.scripted.emitGateway("userUpdate", user(middle, `ad${round++ % 2}`));
      read(middle);
    });
    bench("guildMemberUpdate", () => {
      h.scripted.emitGateway("guildMemberUpdate", { userId: middle, guildId: GUILD, nick: `lakap${round++ % 2}`, roleIds: [] });
      read(middle);
    });
    bench("guildMemberAdd + guildMemberRemove", () => {
      h.scripted.emitGateway("guildMemberAdd", member(fresh, "yeni"));
      read(fresh);
      h.scripted.emitGateway("guildMemberRemove", { guildId: GUILD, userId: fresh });
      list.settle();
      if (h.app.member(GUILD, fresh)) throw new Error("member kept");
    });
    bench("presenceUpdate (online, offline)", () => {
      h.scripted.emitGateway("presenceUpdate", { userId: middle, status: round % 2 ? "online" : "offline", version: ++round + 1, platforms: [] });
      read(middle);
    });
  });
}
