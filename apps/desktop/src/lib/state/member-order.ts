// A guild's member list order kept up to date one member at a time: each
// group (owner, hoisted roles, online, offline) is a sorted run, and a
// member's event moves only that member, by binary search, so that it costs
// about the same in a guild of a thousand members as in one of a hundred
// thousand. Only a change of the groups themselves (the owner, which roles
// are hoisted and their order) sorts everyone again.
import { compareNames, isShownOnline, memberDisplayName } from "../rules";
import type { GuildMember, GuildSnapshot, Role, Snowflake } from "../types";

/** Items kept in order in chunks of at most CHUNK_MAX, so that an insertion
 *  or a removal moves at most that many items, never the whole run. */
const CHUNK_MAX = 512;
/** A chunk this small after a removal joins its neighbour when they fit together. */
const CHUNK_MIN = 64;

export class SortedRun<T> {
  readonly #compare: (a: T, b: T) => number;
  #chunks: T[][] = [];
  /** Where each chunk starts in the run; made again when read after a change. */
  #starts: number[] | null = null;
  #size = 0;

  /** `sorted` must be in order already; it is not kept. */
  constructor(compare: (a: T, b: T) => number, sorted: readonly T[] = []) {
    this.#compare = compare;
    for (let at = 0; at < sorted.length; at += CHUNK_MAX / 2) this.#chunks.push(sorted.slice(at, at + CHUNK_MAX / 2));
    this.#size = sorted.length;
  }

  get size(): number {
    return this.#size;
  }

  /** The first chunk whose last item is not before `item` (the last chunk when none is). */
  #chunkFor(item: T): number {
    const chunks = this.#chunks;
    let lo = 0;
    let hi = chunks.length - 1;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      const chunk = chunks[mid] as T[];
      if (this.#compare(chunk[chunk.length - 1] as T, item) < 0) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  /** The first place in `chunk` whose item is not before `item`. */
  #placeIn(chunk: readonly T[], item: T): number {
    let lo = 0;
    let hi = chunk.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (this.#compare(chunk[mid] as T, item) < 0) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  insert(item: T): void {
    this.#starts = null;
    this.#size++;
    if (this.#chunks.length === 0) {
      this.#chunks.push([item]);
      return;
    }
    const c = this.#chunkFor(item);
    const chunk = this.#chunks[c] as T[];
    chunk.splice(this.#placeIn(chunk, item), 0, item);
    if (chunk.length > CHUNK_MAX) this.#chunks.splice(c + 1, 0, chunk.splice(chunk.length >> 1));
  }

  /** Removes the item that compares equal to `item`; false when there is none. */
  remove(item: T): boolean {
    if (this.#chunks.length === 0) return false;
    const c = this.#chunkFor(item);
    const chunk = this.#chunks[c] as T[];
    const at = this.#placeIn(chunk, item);
    if (at >= chunk.length || this.#compare(chunk[at] as T, item) !== 0) return false;
    chunk.splice(at, 1);
    this.#starts = null;
    this.#size--;
    if (chunk.length === 0) this.#chunks.splice(c, 1);
    else if (chunk.length < CHUNK_MIN) {
      const next = this.#chunks[c + 1];
      if (next && chunk.length + next.length <= CHUNK_MAX) {
        chunk.push(...next);
        this.#chunks.splice(c + 1, 1);
      }
    }
    return true;
  }

  at(index: number): T | undefined {
    if (!(index >= 0 && index < this.#size)) return undefined;
    const starts = (this.#starts ??= this.#chunkStarts());
    let lo = 0;
    let hi = starts.length - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if ((starts[mid] as number) <= index) lo = mid;
      else hi = mid - 1;
    }
    return (this.#chunks[lo] as T[])[index - (starts[lo] as number)];
  }

  #chunkStarts(): number[] {
    const starts: number[] = [];
    let at = 0;
    for (const chunk of this.#chunks) {
      starts.push(at);
      at += chunk.length;
    }
    return starts;
  }

  *[Symbol.iterator](): Iterator<T> {
    for (const chunk of this.#chunks) yield* chunk;
  }
}

/** A member as the list holds it: the group and the shown name it is sorted by. */
export interface MemberSlot {
  readonly id: Snowflake;
  readonly group: string;
  readonly name: string;
  entry: GuildMember;
}

/** By shown name, then by user id, so that two members of the same name keep one order. */
export function compareSlots(a: MemberSlot, b: MemberSlot): number {
  return compareNames(a.name, b.name) || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);
}

export const OWNER_GROUP = "owner";
export const ONLINE_GROUP = "online";
export const OFFLINE_GROUP = "offline";

/** The hoisted roles a member list shows as groups, highest first. */
export function hoistedRoles(snapshot: GuildSnapshot): Role[] {
  return snapshot.roles.filter((r) => r.hoist && r.id !== snapshot.guild.id).sort((a, b) => b.position - a.position);
}

/** The member's group: the owner's, the highest hoisted role's while shown online, else online or offline. */
export function memberGroupOf(
  entry: GuildMember,
  ownerId: Snowflake,
  hoisted: readonly Role[],
  status: string | null | undefined,
): string {
  if (entry.member.userId === ownerId) return OWNER_GROUP;
  if (!isShownOnline(status)) return OFFLINE_GROUP;
  const roleIds = entry.member.roleIds;
  if (roleIds.length === 0) return ONLINE_GROUP;
  return hoisted.find((r) => roleIds.includes(r.id))?.id ?? ONLINE_GROUP;
}

export type PresenceRead = (userId: Snowflake) => string | null | undefined;

/** A group of the list as it stands: its members by place, read on demand. */
export interface GroupView {
  readonly id: string;
  readonly label: string;
  readonly size: number;
  at(offset: number): MemberSlot | undefined;
}

export class MemberOrder {
  readonly #slots = new Map<Snowflake, MemberSlot>();
  #groups = new Map<string, SortedRun<MemberSlot>>();
  #ownerId: Snowflake = "";
  #hoisted: Role[] = [];
  #layout = "";

  constructor(snapshot: GuildSnapshot, members: Iterable<GuildMember>, presenceOf: PresenceRead) {
    this.#rebuild(snapshot, members, presenceOf);
  }

  /** The groups' identity and order: a change of it sorts everyone again. */
  static #layoutOf(ownerId: Snowflake, hoisted: readonly Role[]): string {
    return ownerId + "|" + hoisted.map((r) => r.id).join(",");
  }

  /** Sorts everyone again when the guild's groups changed (true then); a
   *  renamed role only changes its group's label. */
  relayout(snapshot: GuildSnapshot, members: Iterable<GuildMember>, presenceOf: PresenceRead): boolean {
    const hoisted = hoistedRoles(snapshot);
    if (MemberOrder.#layoutOf(snapshot.guild.ownerId, hoisted) === this.#layout) {
      this.#hoisted = hoisted;
      return false;
    }
    this.#rebuild(snapshot, members, presenceOf);
    return true;
  }

  #rebuild(snapshot: GuildSnapshot, members: Iterable<GuildMember>, presenceOf: PresenceRead): void {
    this.#ownerId = snapshot.guild.ownerId;
    this.#hoisted = hoistedRoles(snapshot);
    this.#layout = MemberOrder.#layoutOf(this.#ownerId, this.#hoisted);
    this.#slots.clear();
    const lists = new Map<string, MemberSlot[]>();
    for (const entry of members) {
      const slot = this.#slotOf(entry, presenceOf(entry.member.userId));
      this.#slots.set(slot.id, slot);
      let list = lists.get(slot.group);
      if (!list) lists.set(slot.group, (list = []));
      list.push(slot);
    }
    this.#groups = new Map();
    for (const [group, list] of lists) this.#groups.set(group, new SortedRun(compareSlots, list.sort(compareSlots)));
  }

  #slotOf(entry: GuildMember, status: string | null | undefined): MemberSlot {
    return {
      id: entry.member.userId,
      group: memberGroupOf(entry, this.#ownerId, this.#hoisted, status),
      name: memberDisplayName(entry.user, entry.member),
      entry,
    };
  }

  has(userId: Snowflake): boolean {
    return this.#slots.has(userId);
  }

  /** The member as it is now (`entry` undefined: no longer a member), put in its place. */
  touch(userId: Snowflake, entry: GuildMember | undefined, status: string | null | undefined): void {
    const held = this.#slots.get(userId);
    if (!entry) {
      if (!held) return;
      this.#groups.get(held.group)?.remove(held);
      this.#slots.delete(userId);
      return;
    }
    const slot = this.#slotOf(entry, status);
    if (held && held.group === slot.group && held.name === slot.name) {
      held.entry = entry;
      return;
    }
    if (held) this.#groups.get(held.group)?.remove(held);
    let run = this.#groups.get(slot.group);
    if (!run) this.#groups.set(slot.group, (run = new SortedRun(compareSlots)));
    run.insert(slot);
    this.#slots.set(userId, slot);
  }

  /** The groups that have members, in the list's order. */
  groups(labels: { owner: string; online: string; offline: string }): GroupView[] {
    const views: GroupView[] = [];
    const add = (id: string, label: string) => {
      const run = this.#groups.get(id);
      if (!run || run.size === 0) return;
      views.push({ id, label, size: run.size, at: (offset) => run.at(offset) });
    };
    add(OWNER_GROUP, labels.owner);
    for (const role of this.#hoisted) add(role.id, role.name);
    add(ONLINE_GROUP, labels.online);
    add(OFFLINE_GROUP, labels.offline);
    return views;
  }
}
