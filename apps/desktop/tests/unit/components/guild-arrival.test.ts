// Guilds that come one by one after the ready (a server that sends each as its own guildCreate):
// each costs its own guild, never the guilds held, and what shows a guild still follows it.
// The work is counted as reads of the guild records' fields, with the rail and the channel
// sidebar mounted: a copy of the list, a search of it or an index built again reads every
// guild, so such a cost shows as thousands of reads for one event.
import { flushSync, mount, unmount } from "svelte";
import { afterEach, describe, expect, it } from "vitest";
import ChannelSidebar from "../../../src/components/frame/ChannelSidebar.svelte";
import ServerRail from "../../../src/components/frame/ServerRail.svelte";
import { listHeight } from "../../../src/components/frame/rail";
import { appState } from "../../../src/lib/state/app.svelte";
import { uiState } from "../../../src/lib/state/ui.svelte";
import type { Channel, GatewayEvent, GuildSnapshot, Role, VoiceState } from "../../../src/lib/types";

const reads = { count: 0 };

/** A guild of one text and one voice channel, each of its fields counting its reads. */
function counted(n: number): GuildSnapshot {
  const id = String(1_000_000 + n);
  const channel = (suffix: string, kind: Channel["kind"]): Channel => ({
    id: id + suffix, guildId: id, kind, name: kind === "voice" ? "sohbet" : "genel", parentId: null, position: 0, topic: null,
    voice: kind === "voice" ? { maxUsers: null, audioProfile: "voice", maxBitrateKbps: 96, forcePushToTalk: false } : null,
    permissionOverwrites: [],
  });
  const fields: GuildSnapshot = {
    guild: { id, name: `Sunucu ${n}`, ownerId: "1", plan: "free", icon: null, banner: null },
    channels: [channel("1", "text"), channel("2", "voice")],
    roles: [{ id, guildId: id, name: "@everyone", color: 0, position: 0, permissions: "1024", hoist: false, mentionable: false }],
    members: [{ member: { userId: "1", guildId: id, nick: null, roleIds: [] }, user: { id: "1", username: "zeynep", displayName: null, avatar: null, banner: null, bio: null, bot: false } }],
    voiceStates: [],
    permissions: "1024",
    channelPermissions: [],
  };
  const record = {} as GuildSnapshot;
  for (const [key, value] of Object.entries(fields)) {
    Object.defineProperty(record, key, {
      enumerable: true,
      get() {
        reads.count++;
        return value;
      },
    });
  }
  return record;
}

const idOf = (n: number) => String(1_000_000 + n);
const gateway = (event: GatewayEvent) => appState.handle({ type: "gateway", data: event });

let mounted: Record<string, unknown>[] = [];
afterEach(() => {
  for (const component of mounted) unmount(component);
  mounted = [];
  document.body.innerHTML = "";
  appState.guilds = [];
});

describe("guilds that come after the ready", () => {
  it("cost each event the same at 10,000 guilds as at the first, and the rail and the sidebar follow", () => {
    const GUILDS = 10_000;
    const BATCH = 16; // about what the shell's route hands over in a frame at 1,000 a second
    appState.guilds = [];
    uiState.homeOpen = false;
    mounted = [
      mount(ServerRail, { target: document.body, props: {} }),
      mount(ChannelSidebar, { target: document.body, props: {} }),
    ];
    flushSync();

    // Reads per event, over the second thousand guilds and over the last thousand.
    const perBatch: number[] = [];
    for (let n = 0; n < GUILDS; n += BATCH) {
      const start = reads.count;
      for (let i = n; i < n + BATCH; i++) appState.handle({ type: "guild", data: counted(i) });
      flushSync();
      perBatch.push((reads.count - start) / BATCH);
    }
    const mean = (list: number[]) => list.reduce((sum, x) => sum + x, 0) / list.length;
    const thousand = 1_000 / BATCH;
    const [early, late] = [mean(perBatch.slice(thousand, 2 * thousand)), mean(perBatch.slice(-thousand))];
    expect(late).toBeLessThanOrEqual(early + 1);
    expect(late).toBeLessThan(40);
    const rail = document.querySelector<HTMLElement>("nav[aria-label='Sunucular'] [data-guild]")!.parentElement!.parentElement!;
    expect(rail.style.height).toBe(`${listHeight(GUILDS)}rem`);
    expect(uiState.activeGuildId).toBe(idOf(0));

    // Changes of the shown guild (the first) and of the last one: each costs its own guild.
    const first = idOf(0);
    const before = reads.count;
    const role: Role = { id: "77", guildId: idOf(GUILDS - 1), name: "Yeni", color: 0, position: 1, permissions: "0", hoist: false, mentionable: false };
    const voice: VoiceState = {
      guildId: first, userId: "1", channelId: first + "2", selfMute: false, selfDeaf: false, serverMute: false, serverDeaf: false,
      streaming: false, watching: [], away: false, movedBy: null,
    };
    const events: GatewayEvent[] = [
      { t: "guildUpdate", d: { id: first, name: "Yeni Ad", ownerId: "1", plan: "free", icon: null, banner: null } },
      { t: "channelCreate", d: { id: first + "3", guildId: first, kind: "text", name: "duyurular", parentId: null, position: 1, topic: null, voice: null, permissionOverwrites: [] } },
      { t: "voiceStateUpdate", d: voice },
      { t: "guildRoleCreate", d: role },
      { t: "guildUpdate", d: { id: idOf(GUILDS - 1), name: "Son", ownerId: "1", plan: "free", icon: null, banner: null } },
    ];
    for (const event of events) {
      gateway(event);
      flushSync();
    }
    expect(reads.count - before).toBeLessThan(40 * events.length);
    expect(document.querySelector(`nav [data-guild='${first}']`)!.getAttribute("title")).toBe("Yeni Ad");
    expect(document.querySelector("[data-server-menu]")!.textContent).toContain("Yeni Ad");
    expect([...document.querySelectorAll("aside nav a, aside nav button")].map((e) => e.textContent)).toEqual(
      expect.arrayContaining([expect.stringContaining("duyurular")]),
    );
    expect(appState.channelIndex.get(first + "3")?.guild.guild.name).toBe("Yeni Ad");
    expect(appState.guild(idOf(GUILDS - 1))?.roles.map((r) => r.name)).toEqual(["@everyone", "Yeni"]);
    expect(appState.guild(idOf(GUILDS - 1))?.guild.name).toBe("Son");
    expect(appState.guilds).toHaveLength(GUILDS);
  });
});
