// What the user is looking at: selection, home area, open dialogs and menus.
// Knows nothing of the server; the main store repairs stale selections. Only
// the last guild, the last channel per guild and the member-list switch are
// remembered across restarts.
import { pageStorage, readJson, writeJson, type StorageLike } from "../storage";
import type { Snowflake } from "../types";

export const LAST_GUILD_KEY = "kestro.lastGuild";
export const LAST_CHANNELS_KEY = "kestro.lastChannels";
export const MEMBER_LIST_KEY = "kestro.memberList";

export type HomeTab = "friends" | "inbox";

export interface ChannelDialog {
  guildId: Snowflake;
  kind: string;
  parentId: Snowflake | null;
  channelId?: Snowflake;
}

export interface UserMenuState {
  x: number;
  y: number;
  userId: Snowflake;
  /** Empty outside a guild. */
  guildId: string;
}

export interface ChannelMenuState {
  x: number;
  y: number;
  channelId: Snowflake;
}

function storedGuild(value: unknown): Snowflake | null {
  return typeof value === "string" ? value : null;
}

function storedChannels(value: unknown): Record<Snowflake, Snowflake> {
  if (value === null || typeof value !== "object" || Array.isArray(value)) return {};
  // Keep only id-to-id entries; anything else in storage is ignored.
  return Object.fromEntries(
    Object.entries(value).filter((e): e is [string, string] => typeof e[1] === "string"),
  );
}

export class UiState {
  readonly #storage: StorageLike | null;

  activeGuildId = $state<Snowflake | null>(null);
  lastChannels = $state<Record<Snowflake, Snowflake>>({});
  activeChannelId = $derived.by(() => {
    const guild = this.activeGuildId;
    if (guild === null || !Object.hasOwn(this.lastChannels, guild)) return null;
    return this.lastChannels[guild] ?? null;
  });
  memberListOpen = $state(true);
  homeOpen = $state(false);
  homeTab = $state<HomeTab>("friends");
  dmChannelId = $state<Snowflake | null>(null);
  voiceViewId = $state<Snowflake | null>(null);
  stageFullscreen = $state(false);
  settingsOpen = $state(false);
  settingsTab = $state("audio");
  quickSwitcherOpen = $state(false);
  joinInviteOpen = $state(false);
  joinInviteMode = $state<"join" | "create">("join");
  createInviteFor = $state<Snowflake | null>(null);
  serverSettingsFor = $state<Snowflake | null>(null);
  channelDialog = $state<ChannelDialog | null>(null);
  shareSheetOpen = $state(false);
  userMenu = $state<UserMenuState | null>(null);
  channelMenu = $state<ChannelMenuState | null>(null);
  windowFocused = $state(true);

  constructor(storage: StorageLike | null) {
    this.#storage = storage;
    this.activeGuildId = storedGuild(readJson(storage, LAST_GUILD_KEY));
    this.lastChannels = storedChannels(readJson(storage, LAST_CHANNELS_KEY));
    const memberList = readJson(storage, MEMBER_LIST_KEY);
    this.memberListOpen = typeof memberList === "boolean" ? memberList : true;
  }

  selectGuild(guildId: Snowflake | null): void {
    this.homeOpen = false;
    this.activeGuildId = guildId;
    writeJson(this.#storage, LAST_GUILD_KEY, guildId);
  }

  selectChannel(guildId: Snowflake, channelId: Snowflake): void {
    this.voiceViewId = null;
    this.activeGuildId = guildId;
    this.lastChannels = { ...this.lastChannels, [guildId]: channelId };
    writeJson(this.#storage, LAST_GUILD_KEY, guildId);
    writeJson(this.#storage, LAST_CHANNELS_KEY, this.lastChannels);
  }

  openHome(tab: HomeTab = "friends"): void {
    this.homeOpen = true;
    this.homeTab = tab;
    this.voiceViewId = null;
    this.dmChannelId = null;
  }

  openDm(channelId: Snowflake): void {
    this.homeOpen = true;
    this.dmChannelId = channelId;
    this.voiceViewId = null;
  }

  openVoiceView(channelId: Snowflake): void {
    this.voiceViewId = channelId;
  }

  toggleMemberList(): void {
    this.memberListOpen = !this.memberListOpen;
    writeJson(this.#storage, MEMBER_LIST_KEY, this.memberListOpen);
  }

  openSettings(tab = "audio"): void {
    this.closeMenus();
    this.settingsTab = tab;
    this.settingsOpen = true;
  }

  closeMenus(): void {
    this.userMenu = null;
    this.channelMenu = null;
  }

  /** Closes what belongs to the signed-in session; the selection stays so the
   *  next sign-in lands where the user was. */
  resetForLogout(): void {
    this.closeMenus();
    this.settingsOpen = false;
    this.quickSwitcherOpen = false;
    this.joinInviteOpen = false;
    this.createInviteFor = null;
    this.channelDialog = null;
    this.shareSheetOpen = false;
  }
}

export const uiState = new UiState(pageStorage());
