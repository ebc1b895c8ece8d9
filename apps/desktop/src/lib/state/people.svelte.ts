// People as the main store knows them: presences and platforms, the lookups
// of guilds, members and users, the own status setting, friends and opening
// direct messages.
import { SvelteMap } from "svelte/reactivity";
import { ServerErrorCode, normalizeError } from "../errors";
import { memberDisplayName } from "../rules";
import { errorText, texts } from "../texts";
import type {
  DmChannel,
  GuildMember,
  GuildSnapshot,
  PresenceStatus,
  PresenceUpdate,
  Relationship,
  Snowflake,
  StatusSetting,
  User,
} from "../types";
import { replaceOrAppend, type StoreServices, type StoreView } from "./store-context";

export const KNOWN_PLATFORMS = ["windows", "macos", "linux", "ios", "android"] as const;
export const MOBILE_PLATFORMS = ["ios", "android"] as const;

export class PeopleStore {
  readonly #services: StoreServices;
  readonly #store: StoreView;

  statusSetting = $state<StatusSetting>("online");
  relationships = $state.raw<Relationship[]>([]);
  readonly presences = new SvelteMap<Snowflake, PresenceStatus>();
  readonly platforms = new SvelteMap<Snowflake, string[]>();
  readonly #presenceVersions = new Map<Snowflake, number>();

  incomingRequests = $derived(this.relationships.filter((r) => r.kind === "incoming"));
  memberIndex = $derived.by(() => {
    const index = new Map<Snowflake, Map<Snowflake, GuildMember>>();
    for (const g of this.#store.guilds) index.set(g.guild.id, new Map(g.members.map((m) => [m.member.userId, m])));
    return index;
  });
  userIndex = $derived.by(() => {
    const index = new Map<Snowflake, User>();
    for (const g of this.#store.guilds) for (const m of g.members) if (m.user) index.set(m.user.id, m.user);
    const me = this.#store.me;
    if (me) index.set(me.id, me);
    return index;
  });

  constructor(services: StoreServices, store: StoreView) {
    this.#services = services;
    this.#store = store;
  }

  reset(): void {
    this.presences.clear();
    this.platforms.clear();
    this.#presenceVersions.clear();
    this.relationships = [];
    this.statusSetting = "online";
  }

  // ---------------------------------------------------------------- presences

  applyPresence(presence: PresenceUpdate): void {
    const version = presence.version ?? 0;
    if (version < (this.#presenceVersions.get(presence.userId) ?? -1)) return;
    this.#presenceVersions.set(presence.userId, version);
    this.presences.set(presence.userId, presence.status);
    const kept =
      presence.status === "offline"
        ? []
        : (presence.platforms ?? []).filter((p) => (KNOWN_PLATFORMS as readonly string[]).includes(p));
    if (kept.length === 0) this.platforms.delete(presence.userId);
    else this.platforms.set(presence.userId, kept);
  }

  applyGuildPresences(snapshot: GuildSnapshot): void {
    if (!Array.isArray(snapshot.presences)) return;
    const given = new Map(snapshot.presences.map((p) => [p.userId, p]));
    const asOf = snapshot.presenceVersion ?? 0;
    for (const { member } of snapshot.members) {
      this.applyPresence(given.get(member.userId) ?? { userId: member.userId, status: "offline", version: asOf, platforms: [] });
    }
  }

  presenceOf(userId: Snowflake): PresenceStatus {
    const store = this.#store;
    if (userId === store.meId) return this.#ownPresence(this.presences.get(userId));
    return this.presences.get(userId) ?? "offline";
  }

  /**
   * `presenceOf` for many people at once (a guild's member list): the caller
   * depends on every presence through one read, rather than through one
   * reactive read per person.
   */
  presenceLookup(): (userId: Snowflake) => PresenceStatus {
    const meId = this.#store.meId;
    const own = this.#ownPresence(this.presences.get(meId ?? ""));
    void this.presences.values(); // any change of any presence
    const raw = this.presences as Map<Snowflake, PresenceStatus>;
    const read = Map.prototype.get;
    return (userId) => (userId === meId ? own : (read.call(raw, userId) as PresenceStatus | undefined) ?? "offline");
  }

  #ownPresence(stored: PresenceStatus | undefined): PresenceStatus {
    if (this.#store.connection.state !== "connected" || this.statusSetting === "invisible") return "offline";
    if (this.statusSetting === "online") return stored === "idle" ? "idle" : "online";
    return this.statusSetting;
  }

  platformsOf(userId: Snowflake): string[] {
    if (this.presenceOf(userId) === "offline") return [];
    return this.platforms.get(userId) ?? [];
  }

  onlyOnMobile(userId: Snowflake): boolean {
    const list = this.platformsOf(userId);
    return list.length > 0 && list.every((p) => (MOBILE_PLATFORMS as readonly string[]).includes(p));
  }

  // ------------------------------------------------------------------ lookups

  guild(guildId: Snowflake | null | undefined): GuildSnapshot | null {
    if (guildId === null || guildId === undefined) return null;
    return this.#store.guilds.find((g) => g.guild.id === guildId) ?? null;
  }

  member(guildId: Snowflake, userId: Snowflake): GuildMember | null {
    return this.memberIndex.get(guildId)?.get(userId) ?? null;
  }

  /** A user from the guilds, the conversations or the friends list. */
  user(userId: Snowflake): User | null {
    const known = this.userIndex.get(userId);
    if (known) return known;
    for (const dm of this.#store.dms) {
      const found = dm.recipients.find((u) => u.id === userId);
      if (found) return found;
    }
    return this.relationshipWith(userId)?.user ?? null;
  }

  nameIn(guildId: Snowflake | null | undefined, userId: Snowflake): string {
    const gm = guildId ? this.member(guildId, userId) : null;
    if (gm) return memberDisplayName(gm.user ?? this.user(userId), gm.member);
    const user = this.user(userId);
    return user ? memberDisplayName(user) : texts.chat.unknownUser;
  }

  relationshipWith(userId: Snowflake): Relationship | null {
    return this.relationships.find((r) => r.user.id === userId) ?? null;
  }

  // --------------------------------------------------------- status and people

  async setStatus(status: StatusSetting): Promise<void> {
    const previous = this.statusSetting;
    this.statusSetting = status;
    try {
      await this.#services.backend.setStatus(status);
    } catch (error) {
      this.statusSetting = previous;
      this.#services.errorToast(error);
    }
  }

  /** Null on success, else the text for the form. */
  async addFriend(username: string): Promise<string | null> {
    try {
      this.upsertRelationship((await this.#services.backend.addFriend(username)) as Relationship);
      return null;
    } catch (error) {
      const info = normalizeError(error);
      if (info.code === ServerErrorCode.NOT_FOUND) return texts.friends.errUnknown;
      if (info.code === ServerErrorCode.VALIDATION) return texts.friends.errSelf;
      return errorText(info);
    }
  }

  async acceptFriend(userId: Snowflake): Promise<void> {
    try {
      this.upsertRelationship((await this.#services.backend.acceptFriend(userId)) as Relationship);
    } catch (error) {
      this.#services.errorToast(error);
    }
  }

  async removeFriend(userId: Snowflake): Promise<void> {
    try {
      await this.#services.backend.removeFriend(userId);
      this.#forget(userId);
    } catch (error) {
      this.#services.errorToast(error);
    }
  }

  upsertRelationship(relationship: Relationship): void {
    this.relationships = replaceOrAppend(this.relationships, relationship, (r) => r.user.id === relationship.user.id);
    if (relationship.presence) this.applyPresence(relationship.presence);
  }

  async openDm(recipientIds: Snowflake[]): Promise<void> {
    const store = this.#store;
    try {
      const channel = (await this.#services.backend.openDm(recipientIds, null)) as DmChannel;
      if (!store.dms.some((d) => d.id === channel.id)) store.dms = [channel, ...store.dms];
      this.#services.ui.openDm(channel.id);
    } catch (error) {
      this.#services.errorToast(error);
    }
  }

  // ------------------------------------------------------------ gateway events

  onRelationshipAdd(relationship: Relationship): void {
    const existed = this.relationshipWith(relationship.user.id) !== null;
    this.upsertRelationship(relationship);
    if (!existed && relationship.kind === "incoming" && this.statusSetting !== "doNotDisturb") {
      this.#services.sounds.play("message");
    }
  }

  onRelationshipRemove(userId: Snowflake): void {
    this.#forget(userId);
  }

  /** A changed user, in the friends list. */
  onUserUpdate(user: User): void {
    if (this.relationships.some((r) => r.user.id === user.id)) {
      this.relationships = this.relationships.map((r) => (r.user.id === user.id ? { ...r, user } : r));
    }
  }

  #forget(userId: Snowflake): void {
    this.relationships = this.relationships.filter((r) => r.user.id !== userId);
  }
}
