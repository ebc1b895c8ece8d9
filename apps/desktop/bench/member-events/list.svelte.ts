// The member list's own work after each event, as MemberList.svelte does it while the guild is
// open: its entries from the store and the virtualiser's window over them. No rows are drawn
// (happy-dom has no layout), so this is the list's cost apart from the few rows on screen.
import { flushSync } from "svelte";
import { memberEntries } from "../../src/components/people/members";
import { VirtualList } from "../../src/components/ui/virtual.svelte";
import type { AppState } from "../../src/lib/state/app-store.svelte";
import { MEMBER_ESTIMATE, type MemberEntries } from "../../src/components/people/members";

export function openMemberList(app: AppState, guildId: string): { settle: () => void; stop: () => void } {
  const options = (list: MemberEntries | null) => ({
    count: list?.length ?? 0,
    estimateSize: (i: number) => list?.sizeAt(i) ?? MEMBER_ESTIMATE,
    getItemKey: (i: number) => list?.keyAt(i) ?? i,
    overscan: 12,
    paddingStart: 8,
    paddingEnd: 12,
  });
  const list = new VirtualList(options(null));
  const stop = $effect.root(() => {
    const guild = $derived(app.guild(guildId));
    const entries = $derived(guild ? memberEntries(guild, app.presenceLookup(), app.members(guildId)) : null);
    $effect.pre(() => list.update(options(entries)));
  });
  flushSync();
  return { settle: () => flushSync(), stop };
}
