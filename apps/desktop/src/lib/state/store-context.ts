// What the main store hands its parts (people, voice and streams, messages,
// downloads): the services it was made with, and a view of the state it
// keeps itself, so that each part reads the session without owning it.
import type { Backend } from "../backend";
import { normalizeError } from "../errors";
import { errorText } from "../texts";
import type {
  ConnectionStatus,
  DmChannel,
  GuildMember,
  GuildSnapshot,
  Me,
  Snowflake,
  StatusSetting,
  User,
} from "../types";
import type { ChannelRef } from "./guild-list.svelte";
import type { SoundPrefs, WindowPrefs } from "./prefs.svelte";
import type { ToastState } from "./toast.svelte";
import type { UiState } from "./ui.svelte";

export interface AppStateDeps {
  backend: Backend;
  ui: UiState;
  toasts: ToastState;
  sounds: SoundPrefs;
  windowPrefs: WindowPrefs;
}

export interface StoreServices extends AppStateDeps {
  /** A failed command's text as an error toast, under `text` when given. */
  errorToast(error: unknown, text?: string): void;
}

export function storeServices(deps: AppStateDeps): StoreServices {
  return {
    ...deps,
    errorToast(error, text) {
      const info = normalizeError(error);
      if (text === undefined) deps.toasts.error(errorText(info));
      else deps.toasts.error(text, errorText(info));
    },
  };
}

export type { ChannelRef } from "./guild-list.svelte";

/** The store as its parts see it. */
export interface StoreView {
  readonly me: Me | null;
  readonly meId: Snowflake | null;
  readonly guilds: readonly GuildSnapshot[];
  /** Reordered by message arrival, so writable. */
  dms: DmChannel[];
  readonly connection: ConnectionStatus;
  readonly statusSetting: StatusSetting;
  readonly guildIndex: ReadonlyMap<Snowflake, GuildSnapshot>;
  readonly channelIndex: ReadonlyMap<Snowflake, ChannelRef>;
  guild(guildId: Snowflake | null | undefined): GuildSnapshot | null;
  member(guildId: Snowflake, userId: Snowflake): GuildMember | null;
  user(userId: Snowflake): User | null;
  nameIn(guildId: Snowflake | null | undefined, userId: Snowflake): string;
}

export function replaceOrAppend<T>(list: readonly T[], item: T, same: (a: T) => boolean): T[] {
  const at = list.findIndex(same);
  if (at < 0) return [...list, item];
  const copy = [...list];
  copy[at] = item;
  return copy;
}
