// The member list's own work after each event, as MemberList.svelte does it while the guild is
// open: its entries from the store and the rows of an 800 px view over them (made, not drawn:
// happy-dom has no layout), so that a cost of the list that grows with the guild is counted.
import { flushSync } from "svelte";
import { HEADER_SIZE, MEMBER_LABELS, MEMBER_SIZE, MemberEntries, shownRows } from "../../src/components/people/members";
import type { AppState } from "../../src/lib/state/app-store.svelte";

export function openMemberList(app: AppState, guildId: string): { settle: () => void; stop: () => void } {
  const sizes = { header: HEADER_SIZE, member: MEMBER_SIZE };
  const stop = $effect.root(() => {
    const guild = $derived(app.guild(guildId));
    const entries = $derived(guild ? new MemberEntries(app.memberListGroups(guild, MEMBER_LABELS())) : null);
    const shown = $derived(entries ? shownRows(entries, 0, 800, sizes) : null);
    $effect.pre(() => void shown?.rows.length);
  });
  flushSync();
  return { settle: () => flushSync(), stop };
}
