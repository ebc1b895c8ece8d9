// A main store wired to a scripted backend, in-memory storage and its own
// small stores, plus a small world to load into it.
import { AppState } from "../../../src/lib/state/app-store.svelte";
import { SoundPrefs, WindowPrefs } from "../../../src/lib/state/prefs.svelte";
import { ToastState } from "../../../src/lib/state/toast.svelte";
import { UiState } from "../../../src/lib/state/ui.svelte";
import type { StorageLike } from "../../../src/lib/storage";
import type { ClientSnapshot, Me, Message, User } from "../../../src/lib/types";
import { makeId } from "../../../src/lib/rules";
import { guild } from "../fixtures/guild";
import { ScriptedBackend, flush } from "../fixtures/scripted-backend";

export class MemoryStorage implements StorageLike {
  readonly map = new Map<string, string>();
  getItem(key: string) {
    return this.map.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    this.map.set(key, value);
  }
  removeItem(key: string) {
    this.map.delete(key);
  }
}

// Commands whose replies never matter to the store's state.
export const QUIET = { playSound: null, notify: null, setFullscreen: null, sendTyping: null, hideInlineStream: null };

export function makeApp(auto: Record<string, unknown> = QUIET) {
  const scripted = new ScriptedBackend(auto);
  const storage = new MemoryStorage();
  const ui = new UiState(storage);
  const toasts = new ToastState();
  const sounds = new SoundPrefs(scripted.backend, storage);
  const windowPrefs = new WindowPrefs(scripted.backend, storage);
  const app = new AppState({ backend: scripted.backend, ui, toasts, sounds, windowPrefs });
  const sounded = () => scripted.callsOf("playSound").map((c) => c.args[0]);
  return { scripted, storage, ui, toasts, sounds, windowPrefs, app, sounded };
}

export type Harness = ReturnType<typeof makeApp>;

export const ME: Me = {
  id: "1", username: "zeynep", displayName: "Zeynep", avatar: null, banner: null, bio: null, bot: false,
  serverUrl: "https://chat.example",
};

export const FRIEND: User = { id: "50", username: "mert", displayName: "Mert", avatar: null, banner: null, bio: null, bot: false };

export const DM_ID = "900";
/** The guild's default channel, selected and opened once the store is ready. */
export const TEXT_ID = "330";
export const OTHER_TEXT_ID = "310";
export const VOICE_ID = "320";

export function snapshot(over: Partial<ClientSnapshot> = {}): ClientSnapshot {
  return {
    me: ME,
    guilds: [guild()],
    connection: { state: "connected", pingMs: 40 },
    voice: { state: "idle", guildId: null, channelId: null, selfMute: false, selfDeaf: false },
    status: "online",
    dms: [
      { id: "901", recipients: [ME, { ...FRIEND, id: "51", username: "ece" }], ownerId: null, name: null, lastMessageId: null },
      { id: DM_ID, recipients: [ME, FRIEND], ownerId: null, name: null, lastMessageId: null },
    ],
    relationships: [],
    ...over,
  };
}

let seq = 0;
/** A message with an id that grows with each call (or at `ms` when given). */
export function message(channelId: string, over: Partial<Message> = {}, ms?: number): Message {
  seq++;
  return {
    id: makeId(ms ?? 1_780_000_000_000 + seq * 1000, 1, seq),
    channelId, authorId: "2", content: "merhaba", nonce: null, editedAt: null, attachments: [], mentions: [],
    ...over,
  };
}

/** The voice activity of a core that is not in voice. */
export const NO_ACTIVITY = { speaking: [], share: { sharing: false }, watching: [] };

/** Signs the store in with a loaded, connected snapshot and no selection work left. */
export async function readyApp(auto: Record<string, unknown> = QUIET, over: Partial<ClientSnapshot> = {}): Promise<Harness> {
  const h = makeApp({ adminOverview: null, getUserVolumes: {}, listMessages: [], listUnsentMessages: [], getVoiceActivity: NO_ACTIVITY, ...auto });
  await startSession(h, snapshot(over));
  return h;
}

export async function startSession(h: Harness, snap: ClientSnapshot): Promise<void> {
  const started = h.app.start();
  await flush();
  await h.scripted.resolve("sessionRestore", snap.me);
  await h.scripted.resolve("getSnapshot", snap);
  await started;
}

export { flush };
