// Presence versions, the shown status of the signed-in user and platforms.
import { describe, expect, it } from "vitest";
import type { PresenceUpdate } from "../../../src/lib/types";
import { guild } from "../fixtures/guild";
import { FRIEND, ME, readyApp, snapshot } from "./harness";

const presence = (status: PresenceUpdate["status"], version: number | undefined, platforms: string[] = ["macos"]) =>
  ({ userId: "2", status, version, platforms }) as PresenceUpdate;

describe("presence versions", () => {
  it.each<[string, PresenceUpdate[], string, string[]]>([
    ["a newer version replaces", [presence("online", 5), presence("idle", 6)], "idle", ["macos"]],
    ["an equal version is applied again", [presence("online", 5), presence("doNotDisturb", 5)], "doNotDisturb", ["macos"]],
    ["an older version is ignored", [presence("online", 5), presence("offline", 4)], "online", ["macos"]],
    ["a missing version counts as 0", [presence("online", undefined), presence("idle", 0)], "idle", ["macos"]],
    ["offline drops the platforms", [presence("offline", 1, ["ios"])], "offline", []],
    ["unknown platforms are not kept", [presence("online", 1, ["unknown", "android", "amiga"])], "online", ["android"]],
  ])("%s", async (_, updates, status, platforms) => {
    const h = await readyApp();
    for (const p of updates) h.scripted.emitGateway("presenceUpdate", p);
    expect(h.app.presenceOf("2")).toBe(status);
    expect(h.app.platformsOf("2")).toEqual(platforms);
    expect(h.app.platforms.has("2")).toBe(platforms.length > 0);
  });

  it("ignores an older presence also when a later snapshot carries it", async () => {
    const h = await readyApp();
    h.scripted.emitGateway("presenceUpdate", presence("online", 9));
    const stale = { ...guild(), presences: [presence("offline", 3)], presenceVersion: 3 };
    h.scripted.emit("snapshot", snapshot({ guilds: [stale] }));
    expect(h.app.presenceOf("2")).toBe("online");
  });

  // The core keeps a guild's list current and lists a member's newer offline presence with its
  // version, so that a page that missed it reads it in the next snapshot.
  it("takes a member offline by a listed offline presence newer than the one it holds", async () => {
    const h = await readyApp();
    h.scripted.emitGateway("presenceUpdate", presence("online", 5));
    h.scripted.emit("snapshot", snapshot({ guilds: [{ ...guild(), presences: [presence("offline", 7)], presenceVersion: 3 }] }));
    expect(h.app.presenceOf("2")).toBe("offline");
  });

  it("marks members missing from a guild's list offline as of its version", async () => {
    const h = await readyApp();
    h.scripted.emitGateway("presenceUpdate", { userId: "5", status: "online", version: 2, platforms: ["linux"] });
    h.scripted.emitGateway("presenceUpdate", { userId: "6", status: "online", version: 9, platforms: ["linux"] });
    h.scripted.emit("guild", { ...guild(), presences: [presence("idle", 4)], presenceVersion: 4 });
    expect(["2", "5", "6"].map((u) => h.app.presenceOf(u))).toEqual(["idle", "offline", "online"]);
  });

  it("leaves presences alone for a guild that carries no list", async () => {
    const h = await readyApp();
    h.scripted.emitGateway("presenceUpdate", presence("online", 1));
    h.scripted.emit("guild", guild());
    expect(h.app.presenceOf("2")).toBe("online");
  });

  // A snapshot may list one person in many guilds and as a friend; what it leaves is what
  // applying each of those in order leaves: the newest version, the later of equals.
  type Listed = { presence?: PresenceUpdate; asOf: number };
  it.each<[string, PresenceUpdate | null, Listed[], string, string[]]>([
    ["a guild's equal version after the friend's", presence("idle", 3, ["ios"]), [{ presence: presence("online", 3, ["linux"]), asOf: 3 }], "online", ["linux"]],
    ["a later guild's older offline", null, [{ presence: presence("online", 5), asOf: 5 }, { asOf: 4 }], "online", ["macos"]],
    ["a later guild's newer offline", null, [{ presence: presence("online", 5), asOf: 5 }, { asOf: 6 }], "offline", []],
    ["the later of two equals, not an older third", null, [{ presence: presence("online", 2), asOf: 2 }, { presence: presence("doNotDisturb", 2, ["android"]), asOf: 2 }, { presence: presence("idle", 1), asOf: 1 }], "doNotDisturb", ["android"]],
    ["a friend's newer one over a guild's offline", presence("online", 7, ["ios"]), [{ asOf: 4 }], "online", ["ios"]],
  ])("from one snapshot: %s", async (_, friend, listed, status, platforms) => {
    const guilds = listed.map((l, i) => {
      const g = guild();
      const id = String(7000 + i);
      return { ...g, guild: { ...g.guild, id }, channels: [], presences: l.presence ? [l.presence] : [], presenceVersion: l.asOf };
    });
    const relationships = friend ? [{ user: { ...FRIEND, id: "2" }, kind: "friend" as const, since: 1, presence: friend }] : [];
    const h = await readyApp({}, { guilds, relationships });
    expect(h.app.presenceOf("2")).toBe(status);
    expect(h.app.platformsOf("2")).toEqual(platforms);
  });

  it("takes the presences of relationships", async () => {
    const h = await readyApp({}, {
      relationships: [{ user: FRIEND, kind: "friend", since: 1, presence: { userId: FRIEND.id, status: "idle", version: 1, platforms: ["ios"] } }],
    });
    expect(h.app.presenceOf(FRIEND.id)).toBe("idle");
    expect(h.app.onlyOnMobile(FRIEND.id)).toBe(true);
  });
});

describe("the signed-in user's shown status", () => {
  it.each([
    ["connected", "online", "online", "online"],
    ["connected", "online", "idle", "idle"],
    ["connected", "doNotDisturb", "online", "doNotDisturb"],
    ["connected", "idle", "online", "idle"],
    ["connected", "invisible", "online", "offline"],
    ["reconnecting", "online", "online", "offline"],
  ] as const)("while %s with setting %s and stored %s shows %s", async (state, setting, stored, shown) => {
    const h = await readyApp({}, { status: setting });
    h.scripted.emitGateway("presenceUpdate", { userId: ME.id, status: stored, version: 1, platforms: ["macos"] });
    h.scripted.emit("connection", { state, pingMs: null });
    expect(h.app.presenceOf(ME.id)).toBe(shown);
    expect(h.app.presenceLookup()(ME.id)).toBe(shown);
    expect(h.app.platformsOf(ME.id)).toEqual(shown === "offline" ? [] : ["macos"]);
  });
});
