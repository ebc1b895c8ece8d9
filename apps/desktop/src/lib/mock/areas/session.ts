// Signing in and out, the stored session, availability, the status setting
// and the snapshot the page loads.
import { trLower } from "../../formats";
import { isValidEmail, isValidUsername } from "../../rules";
import { readJson, writeJson } from "../../storage";
import type { ClientSnapshot, Me, StatusSetting } from "../../types";
import { DEMO_REGION, PEOPLE, PERSON, PLACEHOLDER_SERVER_URL, TAKEN_EMAIL, TAKEN_USERNAME } from "../content";
import { codePoints, STORAGE_KEYS, type MockContext } from "../context";
import { invalid, unauthorized } from "../failures";
import { buildWorld, type World } from "../world";

export class SessionArea {
  readonly #ctx: MockContext;
  readonly #startSimulation: (world: World) => void;

  constructor(ctx: MockContext, startSimulation: (world: World) => void) {
    this.#ctx = ctx;
    this.#startSimulation = startSimulation;
  }

  #signIn(username: string, serverUrl: string): Me {
    const ctx = this.#ctx;
    ctx.endRun();
    const now = ctx.now();
    const world = buildWorld(ctx.random, username, now);
    ctx.world = world;
    ctx.me = { ...world.me, serverUrl };
    writeJson(ctx.storage, STORAGE_KEYS.session, { username, serverUrl });
    ctx.connection = { state: "connecting", pingMs: null, region: DEMO_REGION };
    ctx.emit("connection", ctx.connection);
    ctx.after(500, () => {
      ctx.connection = { state: "connected", pingMs: 9, region: DEMO_REGION };
      ctx.emit("snapshot", this.#snapshot(world));
      ctx.emit("connection", ctx.connection);
    });
    if (ctx.simulate) this.#startSimulation(world);
    return ctx.me;
  }

  #snapshot(world: World): ClientSnapshot {
    const ctx = this.#ctx;
    return {
      me: ctx.me,
      guilds: world.guilds.map((g) => ctx.guildForPage(world, g)),
      connection: ctx.connection,
      voice: ctx.voice,
      status: ctx.status,
      dms: [],
      // Friends carry their presence; requests do not.
      relationships: world.relationships.map((r) =>
        r.kind === "friend" && !r.presence ? { ...r, presence: ctx.presenceOf(world, r.user.id) } : r,
      ),
      soundServerLost: ctx.soundServerLost,
    };
  }

  /** The snapshot event of a fresh ready, as the core sends it, ready to be sent (benchmarks). */
  prepareReady(): () => void {
    const ctx = this.#ctx;
    return ctx.prepare("snapshot", this.#snapshot(ctx.requireWorld()));
  }

  sessionRestore() {
    return this.#ctx.reply(450, () => {
      const stored = readJson(this.#ctx.storage, STORAGE_KEYS.session) as { username?: unknown; serverUrl?: unknown } | undefined;
      if (!stored || typeof stored.username !== "string" || stored.username.trim() === "") return null;
      const serverUrl = typeof stored.serverUrl === "string" && stored.serverUrl !== "" ? stored.serverUrl : PLACEHOLDER_SERVER_URL;
      return this.#signIn(stored.username.trim(), serverUrl);
    });
  }

  register(serverUrl: string, username: string, email: string, password: string) {
    return this.#ctx.reply(700, () => {
      const name = (username ?? "").trim();
      const address = (email ?? "").trim();
      const errors: { field: string; message: string }[] = [];
      if (!isValidUsername(name)) errors.push({ field: "username", message: "invalid" });
      else if (trLower(name) === TAKEN_USERNAME) errors.push({ field: "username", message: "already taken" });
      if (!isValidEmail(address)) errors.push({ field: "email", message: "not a valid email address" });
      else if (address.toLowerCase() === TAKEN_EMAIL) errors.push({ field: "email", message: "already taken" });
      if (codePoints(password ?? "") < 8) errors.push({ field: "password", message: "too short" });
      if (errors.length > 0) throw invalid(...errors);
      return this.#signIn(name, serverUrl || PLACEHOLDER_SERVER_URL);
    });
  }

  login(serverUrl: string, username: string, password: string) {
    return this.#ctx.reply(650, () => {
      const name = (username ?? "").trim();
      if (name === "" || codePoints(password ?? "") < 8) throw unauthorized();
      return this.#signIn(name, serverUrl || PLACEHOLDER_SERVER_URL);
    });
  }

  logout() {
    const ctx = this.#ctx;
    return ctx.reply(200, () => {
      ctx.endRun();
      ctx.world = null;
      ctx.me = null;
      try {
        ctx.storage?.removeItem(STORAGE_KEYS.session);
      } catch {
        // Unavailable storage: nothing was kept either.
      }
      ctx.connection = { state: "offline", pingMs: null };
      ctx.emit("connection", ctx.connection);
      return null;
    });
  }

  checkAvailability(username: string, email: string) {
    return this.#ctx.reply(150, () => {
      const name = (username ?? "").trim();
      const address = (email ?? "").trim().toLowerCase();
      const taken = new Set(PEOPLE.filter((_, i) => i !== PERSON.me).map((p) => p.username));
      return {
        username: isValidUsername(name) ? !taken.has(trLower(name)) : null,
        email: isValidEmail(address) ? address !== TAKEN_EMAIL : null,
      };
    });
  }

  setStatus(status: string) {
    const ctx = this.#ctx;
    return ctx.reply(80, () => {
      const world = ctx.requireWorld();
      ctx.status = status as StatusSetting;
      ctx.presenceVersion++;
      ctx.gateway("statusSettingUpdate", ctx.status);
      ctx.gateway("presenceUpdate", ctx.presenceOf(world, ctx.meId()));
      return null;
    });
  }

  getSnapshot() {
    return this.#ctx.reply(250, () => this.#snapshot(this.#ctx.requireWorld()));
  }
}
