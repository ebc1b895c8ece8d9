// A guild's members kept by user id and changed in place, so that one
// member's event costs the same in a guild of ten members as in one of a
// hundred thousand: no copy of the member list, no index rebuilt.
import { SvelteMap } from "svelte/reactivity";
import type { GuildMember, Member, Snowflake, User } from "../types";

export class MemberRoster {
  /** The guild snapshot's own member array, changed in place (its order is
   *  not kept). Not reactive: screens read `list`. */
  readonly source: GuildMember[];
  /** Reactive per member: a reader of one member reruns only for that member. */
  readonly byUser: SvelteMap<Snowflake, GuildMember>;
  readonly #at = new Map<Snowflake, number>();
  #version = $state(0);
  #view: readonly GuildMember[] | null = null;

  constructor(source: GuildMember[]) {
    this.source = source;
    // A user listed twice keeps the later entry, in the earlier place.
    let kept = 0;
    for (const entry of source) {
      const id = entry.member.userId;
      const at = this.#at.get(id);
      if (at === undefined) {
        this.#at.set(id, kept);
        source[kept++] = entry;
      } else source[at] = entry;
    }
    source.length = kept;
    this.byUser = new SvelteMap(source.map((m) => [m.member.userId, m]));
  }

  /** Every member, a new array after each change (read once per change, by
   *  the screens that show the whole list). */
  get list(): readonly GuildMember[] {
    void this.#version;
    return (this.#view ??= this.source.slice());
  }

  get size(): number {
    void this.#version;
    return this.source.length;
  }

  get(userId: Snowflake): GuildMember | undefined {
    return this.byUser.get(userId);
  }

  /** Whether the user is a member, without depending on that member's changes. */
  has(userId: Snowflake): boolean {
    void this.#version;
    return this.#at.has(userId);
  }

  /** Adds a member, or replaces the one held for that user. */
  put(entry: GuildMember): void {
    const id = entry.member.userId;
    const at = this.#at.get(id);
    if (at === undefined) {
      this.#at.set(id, this.source.length);
      this.source.push(entry);
    } else this.source[at] = entry;
    this.byUser.set(id, entry);
    this.#changed();
  }

  /** The member's record from the server, keeping its user. */
  setMember(member: Member): boolean {
    const held = this.byUser.get(member.userId);
    if (!held) return false;
    this.put({ ...held, member });
    return true;
  }

  setUser(user: User): boolean {
    const held = this.byUser.get(user.id);
    if (!held) return false;
    this.put({ ...held, user });
    return true;
  }

  remove(userId: Snowflake): GuildMember | null {
    const at = this.#at.get(userId);
    if (at === undefined) return null;
    const removed = this.source[at] as GuildMember;
    const last = this.source.pop() as GuildMember;
    if (last !== removed) {
      this.source[at] = last;
      this.#at.set(last.member.userId, at);
    }
    this.#at.delete(userId);
    this.byUser.delete(userId);
    this.#changed();
    return removed;
  }

  #changed(): void {
    this.#view = null;
    this.#version++;
  }
}

/** The users of every guild by id, with the rosters that hold each, so that
 *  leaving one guild keeps a user the others still hold and a user's change
 *  reaches only the guilds they are in (not every guild the session holds). */
export class UserDirectory {
  readonly users: SvelteMap<Snowflake, User>;
  /** One roster for a user of a single guild, the common case; a set for more. */
  readonly #held = new Map<Snowflake, MemberRoster | Set<MemberRoster>>();

  constructor(rosters: Iterable<MemberRoster>) {
    const users = new Map<Snowflake, User>();
    for (const roster of rosters) {
      for (const entry of roster.source) {
        this.#add(entry.member.userId, roster);
        if (entry.user) users.set(entry.member.userId, entry.user);
      }
    }
    this.users = new SvelteMap(users);
  }

  #add(id: Snowflake, roster: MemberRoster): void {
    const held = this.#held.get(id);
    if (held === undefined) this.#held.set(id, roster);
    else if (held instanceof Set) held.add(roster);
    else if (held !== roster) this.#held.set(id, new Set([held, roster]));
  }

  hold(roster: MemberRoster, entry: GuildMember): void {
    const id = entry.member.userId;
    this.#add(id, roster);
    if (entry.user) this.users.set(id, entry.user);
  }

  release(roster: MemberRoster, entry: GuildMember): void {
    const id = entry.member.userId;
    const held = this.#held.get(id);
    if (held instanceof Set) {
      held.delete(roster);
      if (held.size > 0) return;
    } else if (held !== roster) return;
    this.#held.delete(id);
    this.users.delete(id);
  }

  /** The rosters that hold the user. */
  rostersOf(userId: Snowflake): Iterable<MemberRoster> {
    const held = this.#held.get(userId);
    if (held === undefined) return [];
    return held instanceof Set ? held : [held];
  }

  update(user: User): void {
    if (this.#held.has(user.id)) this.users.set(user.id, user);
  }
}
