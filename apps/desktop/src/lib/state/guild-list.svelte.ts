// The guilds the session holds, in order, with their lookups by guild and by channel. A guild
// comes or changes one at a time (a guildCreate after the ready, a channel, a role, a voice
// state): each such change costs that guild's size, never the number of guilds held, so that no
// list is copied and no index built again over every guild; a server that sends its guilds one
// by one after the ready made each of them cost the whole list. A snapshot replaces them all.
import { SvelteMap } from "svelte/reactivity";
import type { Channel, GuildSnapshot, Snowflake } from "../types";

export interface ChannelRef {
  guild: GuildSnapshot;
  channel: Channel;
}

export class GuildList {
  /** Changed in place; readers go through the accessors, which track `#version`. */
  #items: GuildSnapshot[] = [];
  readonly #at = new Map<Snowflake, number>();
  /** Moves when a guild comes or is replaced: the readers of the order rerun. */
  #version = $state(0);
  #view: readonly GuildSnapshot[] | null = null;
  // Reactive per key: a reader of one guild or one channel reruns only for it. Each map is made
  // anew only by a snapshot.
  #byId = $state.raw(new SvelteMap<Snowflake, GuildSnapshot>());
  #byChannel = $state.raw(new SvelteMap<Snowflake, ChannelRef>());

  get byId(): ReadonlyMap<Snowflake, GuildSnapshot> {
    return this.#byId;
  }

  get byChannel(): ReadonlyMap<Snowflake, ChannelRef> {
    return this.#byChannel;
  }

  get count(): number {
    void this.#version;
    return this.#items.length;
  }

  /** Every guild in order, a new array after each change: for the few readers of them all. */
  get all(): readonly GuildSnapshot[] {
    void this.#version;
    return (this.#view ??= this.#items.slice());
  }

  /** The guilds in [first, last), in order. */
  slice(first: number, last: number): GuildSnapshot[] {
    void this.#version;
    return this.#items.slice(first, last);
  }

  at(index: number): GuildSnapshot | undefined {
    void this.#version;
    return this.#items[index];
  }

  /** A guild's place in the order, -1 for one not held. */
  indexOf(guildId: Snowflake): number {
    void this.#version;
    return this.#at.get(guildId) ?? -1;
  }

  /** Every guild anew (a snapshot); a guild listed twice keeps the later record, in the
   *  earlier place. */
  replaceAll(list: readonly GuildSnapshot[]): void {
    const items: GuildSnapshot[] = [];
    this.#at.clear();
    for (const snapshot of list) {
      const at = this.#at.get(snapshot.guild.id);
      if (at === undefined) {
        this.#at.set(snapshot.guild.id, items.length);
        items.push(snapshot);
      } else items[at] = snapshot;
    }
    const byChannel = new Map<Snowflake, ChannelRef>();
    for (const guild of items) for (const channel of guild.channels) byChannel.set(channel.id, { guild, channel });
    this.#items = items;
    this.#byId = new SvelteMap(items.map((g) => [g.guild.id, g]));
    this.#byChannel = new SvelteMap(byChannel);
    this.#changed();
  }

  /** Adds a guild at the end, or replaces the one held under its id in its place. */
  put(snapshot: GuildSnapshot): void {
    const id = snapshot.guild.id;
    const at = this.#at.get(id);
    if (at === undefined) {
      this.#at.set(id, this.#items.length);
      this.#items.push(snapshot);
      this.#indexChannels(null, snapshot);
    } else {
      const previous = this.#items[at]!;
      this.#items[at] = snapshot;
      this.#indexChannels(previous, snapshot);
    }
    this.#byId.set(id, snapshot);
    this.#changed();
  }

  /** Replaces a held guild with `change(it)` and returns the new record; null for a guild not
   *  held. */
  update(guildId: Snowflake, change: (g: GuildSnapshot) => GuildSnapshot): GuildSnapshot | null {
    const at = this.#at.get(guildId);
    if (at === undefined) return null;
    const next = change(this.#items[at]!);
    this.put(next);
    return next;
  }

  /** The channel lookup after a guild's record went from `previous` to `next`: its channels
   *  point at the new record, and those it no longer lists are gone. */
  #indexChannels(previous: GuildSnapshot | null, next: GuildSnapshot): void {
    const index = this.#byChannel;
    if (previous) {
      const kept = new Set(next.channels.map((c) => c.id));
      for (const channel of previous.channels) {
        if (!kept.has(channel.id) && index.get(channel.id)?.guild === previous) index.delete(channel.id);
      }
    }
    for (const channel of next.channels) index.set(channel.id, { guild: next, channel });
  }

  #changed(): void {
    this.#view = null;
    this.#version++;
  }
}
