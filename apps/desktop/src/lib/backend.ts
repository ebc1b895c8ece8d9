// The page's only road to the native side. `DesktopBackend` turns each method
// into one named shell command over an abstract invoke bridge (the shell
// supplies the bridge), so stores and screens never see the transport.
import { RESYNC_EVENT, shellBridge } from "./bridge";
import { DEMO_KIND } from "./demo-kind";
import { normalizeError } from "./errors";
import type { Snowflake } from "./types";

export type Unsubscribe = () => void;

/** What the desktop shell hands the page. Kept abstract so that tests and the
 *  shell can each provide their own. */
export interface InvokeBridge {
  /** Named command with a JSON argument object; resolves with the JSON reply. */
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  /** Named command whose payload is raw bytes, metadata in request headers. */
  invokeRaw(command: string, body: Uint8Array, headers: Record<string, string>): Promise<unknown>;
  /** Subscribes to an event sent to every web view; resolves once registered. */
  listen(event: string, handler: (payload: unknown) => void): Promise<Unsubscribe>;
  /** Operations on the window that hosts the page. */
  window: WindowBridge;
  appVersion(): Promise<string>;
}

export interface WindowBridge {
  minimize(): Promise<void>;
  toggleMaximize(): Promise<void>;
  close(): Promise<void>;
  startDragging(): Promise<void>;
  isMaximized(): Promise<boolean>;
  onResized(handler: () => void): Promise<Unsubscribe>;
}

/** A file as the page holds it: bytes, and usually a name and a media type. */
export type FileLike = Blob & { readonly name?: string };

export type ImageKind = "avatar" | "banner" | "icon" | "guild-banner";

/** Global flag that the desktop shell sets in every page it hosts. */
export const DESKTOP_SHELL_FLAG = "__KESTRO_DESKTOP__";

export function isDesktopShell(global: object = globalThis): boolean {
  return (global as Record<string, unknown>)[DESKTOP_SHELL_FLAG] === true;
}

// Lone surrogates make encodeURIComponent throw; a file name from the system
// can hold them, so they become U+FFFD instead of failing the upload.
function wellFormed(text: string): string {
  return text.replace(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g, "\uFFFD");
}

export function encodeFilename(name: string | undefined): string {
  return encodeURIComponent(wellFormed(name !== undefined && name !== "" ? name : "file"));
}

function mediaType(file: FileLike | null | undefined): string {
  return file && file.type ? file.type : "application/octet-stream";
}

async function bytesOf(file: FileLike | null | undefined): Promise<Uint8Array> {
  if (!file) return new Uint8Array(0);
  return new Uint8Array(await file.arrayBuffer());
}

/** The shell's web engine holds a request's body whole while the shell reads it, so a file
 *  larger than this goes in parts of this size, each its own request, which the shell appends
 *  to one file; a smaller one goes in one request. */
export const UPLOAD_PART_BYTES = 4 * 1024 * 1024;

const NO_BYTES = new Uint8Array(0);

export class DesktopBackend {
  readonly kind: string = "desktop";
  readonly nativePushToTalk: boolean = true;
  readonly #bridge: InvokeBridge;

  constructor(bridge: InvokeBridge) {
    this.#bridge = bridge;
  }

  async call<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    try {
      return (await this.#bridge.invoke(command, args)) as T;
    } catch (error) {
      throw normalizeError(error);
    }
  }

  async #raw<T>(command: string, body: () => Promise<Uint8Array>, headers: Record<string, string>): Promise<T> {
    try {
      return (await this.#bridge.invokeRaw(command, await body(), headers)) as T;
    } catch (error) {
      throw normalizeError(error);
    }
  }

  // A large file: its parts, one request each at the offset the shell's file has reached, and
  // then the upload itself, which names the spooled file instead of carrying the bytes. An
  // upload that fails or is aborted before that is cancelled, so the shell lets its file go; one
  // aborted while the shell sends it is cancelled too, which ends the sending.
  async #uploadInParts(file: FileLike, headers: Record<string, string>, signal?: AbortSignal): Promise<unknown> {
    try {
      const { id } = (await this.#bridge.invoke("upload_open", {})) as { id: string };
      const spool = { "x-upload-spool": id };
      const cancel = () => {
        this.#bridge.invokeRaw("upload_cancel", NO_BYTES, spool).catch(() => {});
      };
      try {
        for (let offset = 0; offset < file.size; offset += UPLOAD_PART_BYTES) {
          signal?.throwIfAborted();
          const part = new Uint8Array(await file.slice(offset, offset + UPLOAD_PART_BYTES).arrayBuffer());
          signal?.throwIfAborted();
          await this.#bridge.invokeRaw("upload_part", part, { ...spool, "x-upload-offset": String(offset) });
        }
        signal?.throwIfAborted();
      } catch (error) {
        cancel();
        throw error;
      }
      signal?.addEventListener("abort", cancel, { once: true });
      try {
        return await this.#bridge.invokeRaw("upload_attachment", NO_BYTES, { ...headers, ...spool });
      } finally {
        signal?.removeEventListener("abort", cancel);
      }
    } catch (error) {
      throw normalizeError(error);
    }
  }

  // Sign-in and status
  sessionRestore() { return this.call("session_restore"); }
  register(serverUrl: string, username: string, email: string, password: string, inviteCode: string | null = null) {
    return this.call("register", { serverUrl, username, email, password, inviteCode });
  }
  login(serverUrl: string, username: string, password: string) {
    return this.call("login", { serverUrl, username, password });
  }
  logout() { return this.call<null>("logout"); }
  checkAvailability(serverUrl: string, username: string, email: string) {
    return this.call("check_availability", { serverUrl, username, email });
  }
  setStatus(status: string) { return this.call<null>("set_status", { status }); }
  setAway(away: boolean) { return this.call<null>("set_away", { away }); }
  getSnapshot() { return this.call("get_snapshot"); }

  // Messages
  listMessages(channelId: Snowflake, before: Snowflake | null = null, limit: number | null = null) {
    return this.call("list_messages", { channelId, before, limit });
  }
  /** A given `nonce` repeats a send under it (the core's own, for a message whose fate was lost). */
  sendMessage(channelId: Snowflake, content: string, attachmentIds: Snowflake[] = [], nonce: string | null = null) {
    return this.call("send_message", { channelId, content, attachmentIds, nonce });
  }
  retryMessage(nonce: string) { return this.call<null>("retry_message", { nonce }); }
  discardMessage(nonce: string) { return this.call<null>("discard_message", { nonce }); }
  listUnsentMessages() { return this.call("list_unsent_messages"); }
  editMessage(channelId: Snowflake, messageId: Snowflake, content: string) {
    return this.call<null>("edit_message", { channelId, messageId, content });
  }
  deleteMessage(channelId: Snowflake, messageId: Snowflake) {
    return this.call<null>("delete_message", { channelId, messageId });
  }
  sendTyping(channelId: Snowflake) { return this.call<null>("send_typing", { channelId }); }

  // Attachments and downloads
  /** An aborted `signal` stops a large file's parts and lets the shell drop what it got. */
  uploadAttachment(channelId: Snowflake, file: FileLike, uploadId: string, signal?: AbortSignal) {
    const headers = {
      "x-channel-id": channelId,
      "x-filename": encodeFilename(file.name),
      "x-content-type": mediaType(file),
      "x-upload-id": uploadId,
    };
    if (file.size > UPLOAD_PART_BYTES) return this.#uploadInParts(file, headers, signal);
    return this.#raw("upload_attachment", () => bytesOf(file), headers);
  }
  downloadAttachment(url: string, filename: string) {
    return this.call<string>("download_attachment", { url, filename });
  }
  openDownloaded(path: string) { return this.call<null>("open_downloaded", { path }); }
  revealDownloaded(path: string) { return this.call<null>("reveal_downloaded", { path }); }
  downloadsPresent(paths: string[]) { return this.call<boolean[]>("downloads_present", { paths }); }

  // Guilds, channels and roles
  createGuild(name: string) { return this.call("create_guild", { name }); }
  updateGuild(guildId: Snowflake, request: object) { return this.call("update_guild", { guildId, request }); }
  createChannel(guildId: Snowflake, request: object) { return this.call("create_channel", { guildId, request }); }
  updateChannel(channelId: Snowflake, request: object) { return this.call("update_channel", { channelId, request }); }
  deleteChannel(channelId: Snowflake) { return this.call<null>("delete_channel", { channelId }); }
  createRole(guildId: Snowflake, request: object) { return this.call("create_role", { guildId, request }); }
  updateRole(guildId: Snowflake, roleId: Snowflake, request: object) {
    return this.call("update_role", { guildId, roleId, request });
  }
  deleteRole(guildId: Snowflake, roleId: Snowflake) { return this.call<null>("delete_role", { guildId, roleId }); }
  /** Without a file the image is removed (empty body). */
  setImage(kind: ImageKind, file: FileLike | null = null, guildId: Snowflake | null = null) {
    return this.#raw("set_image", () => bytesOf(file), {
      "x-kind": kind,
      "x-content-type": mediaType(file),
      "x-guild-id": guildId ?? "",
    });
  }

  // Members, invites and bots
  setMemberRole(guildId: Snowflake, userId: Snowflake, roleId: Snowflake, assigned: boolean) {
    return this.call("set_member_role", { guildId, userId, roleId, assigned });
  }
  kickMember(guildId: Snowflake, userId: Snowflake) { return this.call<null>("kick_member", { guildId, userId }); }
  nudgeMember(guildId: Snowflake, userId: Snowflake) { return this.call<null>("nudge_member", { guildId, userId }); }
  createInvite(guildId: Snowflake, options: object = {}) { return this.call("create_invite", { guildId, options }); }
  listInvites(guildId: Snowflake) { return this.call("list_invites", { guildId }); }
  deleteInvite(code: string) { return this.call<null>("delete_invite", { code }); }
  joinInvite(code: string) { return this.call("join_invite", { code }); }
  previewInvite(code: string, serverUrl: string | null = null) {
    return this.call("preview_invite", { code, serverUrl });
  }
  listBots(guildId: Snowflake) { return this.call("list_bots", { guildId }); }
  createBot(guildId: Snowflake, name: string) { return this.call("create_bot", { guildId, name }); }
  resetBotToken(guildId: Snowflake, botId: Snowflake) { return this.call("reset_bot_token", { guildId, botId }); }
  deleteBot(guildId: Snowflake, botId: Snowflake) { return this.call<null>("delete_bot", { guildId, botId }); }

  // Profile, direct messages and friends
  updateMe(request: object) { return this.call("update_me", { request }); }
  openDm(recipientIds: Snowflake[], name: string | null = null) { return this.call("open_dm", { recipientIds, name }); }
  leaveDm(channelId: Snowflake) { return this.call<null>("leave_dm", { channelId }); }
  addFriend(username: string) { return this.call("add_friend", { username }); }
  acceptFriend(userId: Snowflake) { return this.call("accept_friend", { userId }); }
  removeFriend(userId: Snowflake) { return this.call<null>("remove_friend", { userId }); }

  // Administration
  adminOverview() { return this.call("admin_overview"); }
  adminUsers() { return this.call("admin_users"); }
  adminGuilds() { return this.call("admin_guilds"); }
  adminSetPlan(guildId: Snowflake, plan: string) { return this.call("admin_set_plan", { guildId, plan }); }

  // Voice
  joinVoice(channelId: Snowflake) { return this.call<null>("join_voice", { channelId }); }
  leaveVoice() { return this.call<null>("leave_voice"); }
  moveVoiceMember(guildId: Snowflake, userId: Snowflake, channelId: Snowflake) {
    return this.call<null>("move_voice_member", { guildId, userId, channelId });
  }
  disconnectVoiceMember(guildId: Snowflake, userId: Snowflake) {
    return this.call<null>("disconnect_voice_member", { guildId, userId });
  }
  setSelfMute(muted: boolean) { return this.call<null>("set_self_mute", { muted }); }
  setSelfDeaf(deafened: boolean) { return this.call<null>("set_self_deaf", { deafened }); }
  setUserVolume(userId: Snowflake, volume: number) { return this.call<null>("set_user_volume", { userId, volume }); }
  setStreamVolume(userId: Snowflake, volume: number) {
    return this.call<null>("set_stream_volume", { userId, volume });
  }
  getUserVolumes() { return this.call("get_user_volumes"); }
  getVoiceActivity() { return this.call("get_voice_activity"); }
  setPushToTalk(pressed: boolean) { return this.call<null>("set_push_to_talk", { pressed }); }
  getPttBinding() { return this.call("get_ptt_binding"); }
  setPttBinding(binding: object | null) { return this.call<null>("set_ptt_binding", { binding }); }

  // Audio
  listAudioDevices() { return this.call("list_audio_devices"); }
  getAudioSettings() { return this.call("get_audio_settings"); }
  setAudioSettings(settings: object) { return this.call<null>("set_audio_settings", { settings }); }
  setMicTest(enabled: boolean) { return this.call<null>("set_mic_test", { enabled }); }
  playSound(sound: string) { return this.call<null>("play_sound", { sound }); }
  subscribeAudioLevels(enabled: boolean) { return this.call<null>("subscribe_audio_levels", { enabled }); }

  // Screen sharing and streams
  listShareSources() { return this.call("list_share_sources"); }
  sharePreview(kind: string, sourceId: string) { return this.call<string | null>("share_preview", { kind, sourceId }); }
  startScreenShare(
    sourceId: string,
    kind: string,
    resolution: string | null,
    fps: number,
    content: string | null,
    cursor: boolean | null,
    audio: unknown,
  ) {
    return this.call("start_screen_share", { sourceId, kind, resolution, fps, content, cursor, audio });
  }
  stopScreenShare() { return this.call<null>("stop_screen_share"); }
  watchStream(userId: Snowflake, popout = true) { return this.call<null>("watch_stream", { userId, popout }); }
  stopWatching(userId: Snowflake) { return this.call<null>("stop_watching", { userId }); }
  openStreamWindow(userId: Snowflake) { return this.call<null>("open_stream_window", { userId }); }
  showInlineStream(userId: Snowflake) { return this.call<null>("show_inline_stream", { userId }); }
  hideInlineStream() { return this.call<null>("hide_inline_stream"); }
  setInlineViewport(rect: object | null) { return this.call<null>("set_inline_viewport", { rect }); }

  // Window and system
  setCloseToTray(enabled: boolean) { return this.call<null>("set_close_to_tray", { enabled }); }
  setFullscreen(enabled: boolean) { return this.call<null>("set_fullscreen", { enabled }); }
  openLink(url: string) { return this.call<null>("open_link", { url }); }
  notify(title: string, body: string) { return this.call<null>("notify", { title, body }); }
  requestAttention() { return this.call<null>("request_attention"); }
  getPermissions() { return this.call("get_permissions"); }
  requestPermission(kind: string) { return this.call<boolean>("request_permission", { kind }); }

  // Updates
  getUpdateStatus() { return this.call("get_update_status"); }
  checkForUpdates() { return this.call<null>("check_for_updates"); }
  installUpdate() { return this.call<null>("install_update"); }
  deferUpdate() { return this.call<null>("defer_update"); }

  // Events. Failures here are not normalised: callers ignore them.
  onEvent(handler: (event: unknown) => void) { return this.#bridge.listen("client://event", handler); }
  onUpdateStatus(handler: (status: unknown) => void) { return this.#bridge.listen("update://status", handler); }
  onInlineFailed(handler: (payload: unknown) => void) { return this.#bridge.listen("inline://failed", handler); }
  /** The shell dropped events the page fell too far behind on: what it holds may be stale. */
  onResync(handler: () => void) { return this.#bridge.listen(RESYNC_EVENT, () => handler()); }

  // The page's own title bar.
  minimizeWindow() { return this.#bridge.window.minimize(); }
  toggleMaximizeWindow() { return this.#bridge.window.toggleMaximize(); }
  closeWindow() { return this.#bridge.window.close(); }
  dragWindow() { return this.#bridge.window.startDragging(); }

  /** Reports whether the window is maximised now and after every resize. Answers
   *  may come back out of order, so only the newest query's answer is passed on,
   *  and nothing after the subscription has ended. */
  async onWindowMaximized(handler: (maximized: boolean) => void): Promise<Unsubscribe> {
    const win = this.#bridge.window;
    let asked = 0;
    let delivered = 0;
    let ended = false;
    const ask = () => {
      const query = ++asked;
      win.isMaximized().then(
        (maximized) => {
          if (ended || query < delivered) return;
          delivered = query;
          handler(maximized);
        },
        () => {},
      );
    };
    ask();
    const stop = await win.onResized(ask);
    return () => {
      ended = true;
      stop();
    };
  }

  appVersion() { return this.#bridge.appVersion(); }
}

/** The adapter's public shape, which every backend of the page offers. */
export type Backend = { [K in keyof DesktopBackend]: DesktopBackend[K] };

export interface BackendSources {
  /** The page's global object, where the shell sets its flag. */
  global?: object;
  /** The shell's invoke bridge, asked for only inside the shell. */
  desktopBridge?: () => InvokeBridge;
  /** The demo backend, made only outside the shell. */
  demo?: () => Backend | Promise<Backend>;
}

// The demo's code is a large part of the page and the shell never runs it: it loads apart,
// only outside the shell.
const loadDemo = async (): Promise<Backend> => new (await import("./mock/backend")).MockBackend();

/** A backend whose calls wait until `target` is made, then go to it in their order. Every
 *  method of the adapter answers with a promise, so waiting changes no caller. */
export function deferredBackend(target: Promise<Backend>, kind: string, nativePushToTalk: boolean): Backend {
  const deferred: Record<string, unknown> = { kind, nativePushToTalk };
  for (const name of Object.getOwnPropertyNames(DesktopBackend.prototype)) {
    if (name === "constructor") continue;
    deferred[name] = (...args: unknown[]) =>
      target.then((backend) => (backend as unknown as Record<string, (...a: unknown[]) => unknown>)[name]!(...args));
  }
  return deferred as unknown as Backend;
}

/** The one backend of the page: the desktop adapter inside the shell, the
 *  demo backend elsewhere. Chosen once; the choice is never revisited. */
export function createBackend(sources: BackendSources = {}): Backend {
  if (isDesktopShell(sources.global ?? globalThis)) return new DesktopBackend((sources.desktopBridge ?? shellBridge)());
  // Started at once, so that the demo is ready about when the first screen is.
  const demo = Promise.resolve().then(sources.demo ?? loadDemo);
  // A demo that failed to load fails each call; it is not reported once more on its own.
  demo.catch(() => {});
  return deferredBackend(demo, DEMO_KIND, false);
}

export const backend: Backend = createBackend();
