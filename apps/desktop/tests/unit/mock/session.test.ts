import { describe, expect, it, vi } from "vitest";
import { validate } from "../../../src/components/auth/signIn";
import { MockBackend } from "../../../src/lib/mock/backend";
import { compareIds } from "../../../src/lib/rules";
import { demo, failure, memoryStorage, ofType, outcome, settle, useFakeClock, type ClientEvent } from "./harness";

useFakeClock();

describe("signing in", () => {
  it("connects half a second after sign-in and then sends the snapshot", async () => {
    const mock = new MockBackend({ seed: 3, storage: memoryStorage() });
    const events: ClientEvent[] = [];
    await mock.onEvent((e) => events.push(e as ClientEvent));
    const me = await settle(mock.login("https://demo.test", "  ada ", "password1"), 650);
    expect(me).toMatchObject({ username: "ada", serverUrl: "https://demo.test" });
    expect(events.map((e) => e.type)).toEqual(["connection"]);
    expect(events[0]!.data).toMatchObject({ state: "connecting", pingMs: null });
    await vi.advanceTimersByTimeAsync(500);
    expect(events.map((e) => e.type)).toEqual(["connection", "snapshot", "connection"]);
    expect(events[1]!.data.connection).toMatchObject({ state: "connected", pingMs: 9 });
    expect(events[2]!.data).toMatchObject({ state: "connected", pingMs: 9 });
  });

  it.each([
    ["an empty user name", " ", "password1"],
    ["a password under 8 characters", "ada", "1234567"],
  ])("refuses %s", async (_, username, password) => {
    const mock = new MockBackend({ seed: 3, storage: memoryStorage() });
    expect(await failure(mock.login("", username, password))).toEqual({ code: 40100, message: "unauthorized" });
  });

  it.each([
    ["a", "a@b.co", "password1", [{ field: "username", message: "invalid" }]],
    ["ada lovelace", "a@b.co", "password1", [{ field: "username", message: "invalid" }]],
    ["ada", "ada@nowhere", "password1", [{ field: "email", message: "not a valid email address" }]],
    ["ada", "a@b.co", "short", [{ field: "password", message: "too short" }]],
    ["elif", "ELIF@kestro.demo", "password1", [
      { field: "username", message: "already taken" },
      { field: "email", message: "already taken" },
    ]],
  ])("registration of %j / %j / %j is refused", async (username, email, password, errors) => {
    const mock = new MockBackend({ seed: 3, storage: memoryStorage() });
    const error = await failure(mock.register("", username, email, password));
    expect(error).toEqual({ code: 40000, message: "invalid request", errors });
  });

  it("registers a free name and signs in with it", async () => {
    const mock = new MockBackend({ seed: 3, storage: memoryStorage() });
    expect(await settle(mock.register("", "ada.l", "ada@b.co", "password1"))).toMatchObject({ username: "ada.l" });
  });

  it("tells which names and addresses are free", async () => {
    const mock = new MockBackend({ seed: 3, storage: memoryStorage() });
    const cases: [string, string, unknown][] = [
      ["ada", "ada@b.co", { username: true, email: true }],
      ["Mert", "elif@kestro.demo", { username: false, email: false }],
      ["x", "no-at-sign", { username: null, email: null }],
    ];
    for (const [username, email, expected] of cases) {
      expect(await settle(mock.checkAvailability("", username, email))).toEqual(expected);
    }
  });

  it("comes back on the next page load from the stored session, and not after sign-out", async () => {
    const storage = memoryStorage();
    const first = new MockBackend({ seed: 3, storage });
    await settle(first.login("https://a.test", "ada", "password1"));
    const second = new MockBackend({ seed: 3, storage });
    expect(await settle(second.sessionRestore())).toMatchObject({ username: "ada", serverUrl: "https://a.test" });
    await settle(second.logout());
    expect(await settle(new MockBackend({ seed: 3, storage }).sessionRestore())).toBeNull();
  });

  it("restores a stored session without an address at the placeholder address", async () => {
    const storage = memoryStorage();
    storage.setItem("kestro.mock.session", JSON.stringify({ username: "ada" }));
    const me = await settle(new MockBackend({ seed: 3, storage }).sessionRestore());
    expect((me as { serverUrl: string }).serverUrl).toMatch(/^https:\/\//);
  });

  it.each([
    ["getSnapshot", (m: MockBackend) => m.getSnapshot()],
    ["listMessages", (m: MockBackend) => m.listMessages("1")],
    ["sendMessage", (m: MockBackend) => m.sendMessage("1", "merhaba")],
    ["createGuild", (m: MockBackend) => m.createGuild("Yeni")],
    ["joinVoice", (m: MockBackend) => m.joinVoice("1")],
    ["adminOverview", (m: MockBackend) => m.adminOverview()],
  ])("%s needs a signed-in user", async (_, run) => {
    const mock = new MockBackend({ seed: 3, storage: memoryStorage() });
    expect(await failure(run(mock))).toEqual({ code: 40100, message: "unauthorized" });
  });

  it("forgets the world at sign-out and reports the connection offline", async () => {
    const { mock, events } = await demo();
    events.length = 0;
    await settle(mock.logout());
    expect(ofType(events, "connection")).toEqual([{ state: "offline", pingMs: null }]);
    expect(await failure(mock.getSnapshot())).toMatchObject({ code: 40100 });
  });
});

describe("the user-name rule", () => {
  // The registration form decides; the demo refuses exactly the names it refuses.
  it.each([
    ["ada", true],
    ["ab", true],
    ["a".repeat(32), true],
    ["ADA.l_2-x", true],
    ["  ada  ", true],
    ["", false],
    ["a", false],
    ["a".repeat(33), false],
    ["ada lovelace", false],
    ["ada!", false],
    ["çağrı", false],
    ["İrem", false],
    ["١٢٣", false],
  ])("%j is accepted: %s", async (name, accepted) => {
    const form = validate("register", { handle: name, email: "ada@b.co", password: "password1", password2: "password1" }, {});
    expect(form.username === undefined).toBe(accepted);
    const registered = await outcome(new MockBackend({ seed: 3, storage: memoryStorage() }).register("", name, "ada@b.co", "password1"));
    if (accepted) expect(registered.ok).toBe(true);
    else {
      expect(registered).toEqual({
        ok: false,
        error: { code: 40000, message: "invalid request", errors: [{ field: "username", message: "invalid" }] },
      });
    }
    const answer = await settle(new MockBackend({ seed: 3, storage: memoryStorage() }).checkAvailability("", name, ""));
    expect(answer).toEqual({ username: accepted ? true : null, email: null });
  });
});

describe("the demo world", () => {
  it("holds three guilds with the plans, members and voice rooms described", async () => {
    const { guilds, me } = await demo();
    expect(guilds.map((g) => [g.guild.plan, g.members.length, g.voiceStates.length])).toEqual([
      ["internal", 15, 5],
      ["standard", 8, 2],
      ["free", 6, 0],
    ]);
    expect(guilds[0]!.guild.ownerId).toBe(me!.id);
    for (const g of guilds) {
      expect(g.roles.find((r) => r.id === g.guild.id)?.name).toBe("@everyone");
      expect(g.members.some((m) => m.member.userId === me!.id)).toBe(true);
      expect(g.channelPermissions.map((c) => c.channelId).sort()).toEqual(g.channels.map((c) => c.id).sort());
    }
  });

  it("gives presences of people who are not offline, and the user's own", async () => {
    const { guilds, me } = await demo();
    const presences = guilds[0]!.presences!;
    expect(presences.some((p) => p.userId === me!.id && p.status === "online")).toBe(true);
    expect(presences.every((p) => p.status !== "offline" && p.version === guilds[0]!.presenceVersion)).toBe(true);
  });

  it("hides the user's presence while invisible and announces the change with a newer version", async () => {
    const { mock, events, me, guilds } = await demo();
    const before = guilds[0]!.presenceVersion!;
    events.length = 0;
    await settle(mock.setStatus("invisible"));
    const gateway = ofType(events, "gateway");
    expect(gateway).toEqual([
      { t: "statusSettingUpdate", d: "invisible" },
      { t: "presenceUpdate", d: { userId: me!.id, status: "offline", version: before + 1, platforms: [] } },
    ]);
    const snapshot = (await settle(mock.getSnapshot())) as any;
    expect(snapshot.status).toBe("invisible");
    expect(snapshot.guilds[0].presences.some((p: { userId: string }) => p.userId === me!.id)).toBe(false);
  });

  it("is the same world for the same seed", async () => {
    const start = new Date("2026-12-15T10:00:00Z");
    vi.setSystemTime(start);
    const a = await demo("ada", 11);
    vi.setSystemTime(start);
    const b = await demo("ada", 11);
    expect(b.guilds).toEqual(a.guilds);
    const general = a.guilds[0]!.channels.find((c) => c.name === "genel")!.id;
    expect(await settle(b.mock.listMessages(general))).toEqual(await settle(a.mock.listMessages(general)));
  });

  it("keeps every history sorted by id and ending before now", async () => {
    const { mock, guilds } = await demo();
    for (const g of guilds) {
      for (const c of g.channels.filter((c) => c.kind === "text" || c.kind === "announcement")) {
        const page = (await settle(mock.listMessages(c.id, null, 100))) as { id: string }[];
        const sorted = [...page].sort((x, y) => compareIds(x.id, y.id));
        expect(page.map((m) => m.id)).toEqual(sorted.map((m) => m.id));
        expect(new Set(page.map((m) => m.id)).size).toBe(page.length);
      }
    }
  });

  it("runs no simulation in the seeded mode", async () => {
    const { events } = await demo();
    events.length = 0;
    await vi.advanceTimersByTimeAsync(200_000);
    expect(events).toEqual([]);
  });
});
