// People as the main store knows them: presences and platforms, the lookups
// of guilds, members and users, the own status setting, friends and opening
// direct messages.
import { untrack } from "svelte";
import { SvelteMap } from "svelte/reactivity";
import { ServerErrorCode, normalizeError } from "../errors";
import { memberDisplayName } from "../rules";
import { errorText, texts } from "../texts";
import type {
  DmChannel,
  GuildMember,
  GuildSnapshot,
  Member,
  PresenceStatus,
  PresenceUpdate,
  Relationship,
  Snowflake,
  StatusSetting,
  User,
} from "../types";
import { MemberOrder, type GroupView, type PresenceRead } from "./member-order";
import { MemberRoster, UserDirectory } from "./roster.svelte";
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
  // Each guild's members by user id. A guild's roster is made anew only when
  // its record brings a new member array; member and user events change it
  // in place, so that their cost does not grow with the guild. A guild that
  // comes or changes reaches only its own roster, and a snapshot makes the map
  // anew: reactive per guild, so a reader of one guild's members reruns only
  // for it.
  #rosters = $state.raw(new SvelteMap<Snowflake, MemberRoster>());
  #directory = $state.raw(new UserDirectory([]));
  // The member list's order of each guild it was shown for, moved one member
  // at a time by the events below rather than sorted again after each. A
  // presence moves the user in these alone: walking every guild's roster for
  // each presence made a ready of many guilds cost their square.
  readonly #orders = new Map<MemberRoster, MemberOrder>();
  /** Each guild's members by user id. */
  readonly memberIndex: { get(guildId: Snowflake): ReadonlyMap<Snowflake, GuildMember> | undefined } = {
    get: (guildId) => this.#rosters.get(guildId)?.byUser,
  };

  constructor(services: StoreServices, store: StoreView) {
    this.#services = services;
    this.#store = store;
  }

  /** The rosters of every guild the session now holds (a snapshot): those whose member array is
   *  the same are kept. */
  holdGuilds(guilds: readonly GuildSnapshot[]): void {
    const held = untrack(() => this.#rosters);
    const next = new SvelteMap<Snowflake, MemberRoster>();
    for (const g of guilds) {
      const roster = held.get(g.guild.id);
      next.set(g.guild.id, roster?.source === g.members ? roster : new MemberRoster(g.members));
    }
    const kept = new Set(next.values());
    for (const roster of this.#orders.keys()) if (!kept.has(roster)) this.#orders.delete(roster);
    this.#rosters = next;
    this.#directory = new UserDirectory(kept);
  }

  /** One guild's roster after its record came or changed: made anew only for a new member
   *  array, and then only its members change in the user directory. */
  holdGuild(snapshot: GuildSnapshot): void {
    const id = snapshot.guild.id;
    const rosters = untrack(() => this.#rosters);
    const held = untrack(() => rosters.get(id));
    if (held?.source === snapshot.members) return;
    const roster = new MemberRoster(snapshot.members);
    const directory = untrack(() => this.#directory);
    if (held) {
      for (const entry of held.source) directory.release(held, entry);
      this.#orders.delete(held);
    }
    for (const entry of roster.source) directory.hold(roster, entry);
    rosters.set(id, roster);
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
    if (this.#orders.size === 0) return;
    const read = this.#presenceRead();
    for (const roster of this.#orders.keys()) this.#reorder(roster, presence.userId, read);
  }

  applyGuildPresences(snapshot: GuildSnapshot): void {
    this.applySnapshotPresences([], [snapshot]);
  }

  /**
   * The presences a snapshot brings: the friends' and each guild's, a member the guild lists
   * without one being offline as of its version. Each person's is applied once, the one that
   * applying them all in order would leave (the newest version, the later of equals): a user
   * in a hundred thousand guilds is one update, not a hundred thousand.
   */
  applySnapshotPresences(relationships: readonly Relationship[], guilds: readonly GuildSnapshot[]): void {
    const latest = new Map<Snowflake, PresenceUpdate>();
    const offer = (presence: PresenceUpdate) => {
      const held = latest.get(presence.userId);
      if (!held || (presence.version ?? 0) >= (held.version ?? 0)) latest.set(presence.userId, presence);
    };
    for (const r of relationships) if (r.presence) offer(r.presence);
    for (const g of guilds) {
      if (!Array.isArray(g.presences)) continue;
      const given = new Map(g.presences.map((p) => [p.userId, p]));
      const asOf = g.presenceVersion ?? 0;
      for (const { member } of g.members) {
        offer(given.get(member.userId) ?? { userId: member.userId, status: "offline", version: asOf, platforms: [] });
      }
    }
    for (const presence of latest.values()) this.applyPresence(presence);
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
    void this.presences.values(); // any change of any presence
    return this.#presenceRead();
  }

  /** `presenceOf` without depending on any presence but the own. */
  #presenceRead(): (userId: Snowflake) => PresenceStatus {
    const meId = this.#store.meId;
    const own = this.#ownPresence(this.presences.get(meId ?? ""));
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

  // ------------------------------------------------------------- member list

  /**
   * A guild's member list by group, in order, as it stands: read whenever a
   * member, a presence or the guild's roles change. Its order is made once,
   * when first read, and then kept by the member and presence events; only a
   * change of the groups themselves (owner, hoisted roles) sorts it again.
   */
  memberListGroups(snapshot: GuildSnapshot, labels: { owner: string; online: string; offline: string }): GroupView[] {
    const roster = this.#rosters.get(snapshot.guild.id);
    if (!roster) return [];
    void roster.size; // any member's change
    void this.presences.values(); // any presence's change
    const presenceOf = this.#presenceRead();
    let order = this.#orders.get(roster);
    if (!order) this.#orders.set(roster, (order = new MemberOrder(snapshot, roster.source, presenceOf)));
    else order.relayout(snapshot, roster.source, presenceOf);
    // The own presence follows the connection and the status setting, which no event moves here.
    const meId = this.#store.meId;
    if (meId) order.touch(meId, roster.get(meId), presenceOf(meId));
    return order.groups(labels);
  }

  /** Puts one member of a guild in its place in the member list's order, if the list has one. */
  #reorder(roster: MemberRoster, userId: Snowflake, read: PresenceRead = this.#presenceRead()): void {
    const order = this.#orders.get(roster);
    if (!order) return;
    const entry = untrack(() => roster.get(userId));
    if (entry || order.has(userId)) order.touch(userId, entry, read(userId));
  }

  // ------------------------------------------------------------------ lookups

  guild(guildId: Snowflake | null | undefined): GuildSnapshot | null {
    if (guildId === null || guildId === undefined) return null;
    return this.#store.guildIndex.get(guildId) ?? null;
  }

  member(guildId: Snowflake, userId: Snowflake): GuildMember | null {
    return this.#rosters.get(guildId)?.get(userId) ?? null;
  }

  /** A guild's members as they are now, a new array after each change; empty
   *  for a guild the page does not hold. */
  members(guildId: Snowflake): readonly GuildMember[] {
    return this.#rosters.get(guildId)?.list ?? [];
  }

  memberCount(guildId: Snowflake): number {
    return this.#rosters.get(guildId)?.size ?? 0;
  }

  isMember(guildId: Snowflake, userId: Snowflake): boolean {
    return this.#rosters.get(guildId)?.has(userId) ?? false;
  }

  /** The users of every guild the page holds, by id. */
  get userIndex(): ReadonlyMap<Snowflake, User> {
    return this.#directory.users;
  }

  /** A user from the guilds, the conversations or the friends list. */
  user(userId: Snowflake): User | null {
    // The own record is read only for the own id: every avatar and message row asks here, and
    // each change of the own profile would otherwise run them all again.
    if (userId === this.#store.meId) {
      const me = this.#store.me;
      if (me) return me;
    }
    const known = this.#directory.users.get(userId);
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

  /** A member who joined; one held already is kept as it is. */
  onMemberAdd(entry: GuildMember): void {
    const roster = this.#rosters.get(entry.member.guildId);
    if (!roster || roster.has(entry.member.userId)) return;
    roster.put(entry);
    this.#reorder(roster, entry.member.userId);
    this.#directory.hold(roster, entry);
  }

  onMemberUpdate(member: Member): void {
    const roster = this.#rosters.get(member.guildId);
    if (roster?.setMember(member)) this.#reorder(roster, member.userId);
  }

  onMemberRemove(guildId: Snowflake, userId: Snowflake): void {
    const roster = this.#rosters.get(guildId);
    const removed = roster?.remove(userId);
    if (!roster || !removed) return;
    this.#reorder(roster, userId);
    this.#directory.release(roster, removed);
  }

  /** A changed user, in every guild that holds them and in the friends list. */
  onUserUpdate(user: User): void {
    const directory = this.#directory;
    for (const roster of directory.rostersOf(user.id)) if (roster.setUser(user)) this.#reorder(roster, user.id);
    directory.update(user);
    if (this.relationships.some((r) => r.user.id === user.id)) {
      this.relationships = this.relationships.map((r) => (r.user.id === user.id ? { ...r, user } : r));
    }
  }

  #forget(userId: Snowflake): void {
    this.relationships = this.relationships.filter((r) => r.user.id !== userId);
  }
}
