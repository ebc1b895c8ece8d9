// Pure rules the page applies to wire records: permission tests on the sets
// that arrive in each guild snapshot, moderation by role position, ordering of
// channels and members, presentation helpers, account names, plan tables and
// id rules. The server stays the authority; these only decide what the page
// offers.
import type {
  Channel,
  GuildMember,
  GuildSnapshot,
  Member,
  PlanId,
  PresenceStatus,
  Role,
  Snowflake,
  User,
  VoiceState,
} from "./types";

// ---------------------------------------------------------------- permissions

const bit = (n: number) => 1n << BigInt(n);

export const PermissionBits = {
  VIEW_CHANNEL: bit(0),
  SEND_MESSAGES: bit(1),
  READ_MESSAGE_HISTORY: bit(2),
  ATTACH_FILES: bit(3),
  EMBED_LINKS: bit(4),
  ADD_REACTIONS: bit(5),
  MENTION_EVERYONE: bit(6),
  MANAGE_MESSAGES: bit(7),
  CONNECT: bit(8),
  SPEAK: bit(9),
  STREAM: bit(10),
  USE_VOICE_ACTIVITY: bit(11),
  PRIORITY_SPEAKER: bit(12),
  MUTE_MEMBERS: bit(13),
  DEAFEN_MEMBERS: bit(14),
  MOVE_MEMBERS: bit(15),
  MANAGE_CHANNELS: bit(16),
  MANAGE_ROLES: bit(17),
  MANAGE_GUILD: bit(18),
  KICK_MEMBERS: bit(19),
  BAN_MEMBERS: bit(20),
  CREATE_INVITE: bit(21),
  MANAGE_WEBHOOKS_AND_BOTS: bit(22),
  VIEW_AUDIT_LOG: bit(23),
  ADMINISTRATOR: bit(24),
} as const;

const U64_MAX = (1n << 64n) - 1n;

function parseU64(text: unknown): bigint | null {
  // Digits only: BigInt() alone would accept "-1", "0x…" and blanks, and a
  // negative set would pass every bit test.
  if (typeof text !== "string" || !/^[0-9]+$/.test(text)) return null;
  const value = BigInt(text);
  return value <= U64_MAX ? value : null;
}

export function parsePermissions(text: string | null | undefined): bigint {
  return parseU64(text) ?? 0n;
}

export function hasPermission(set: bigint, bits: bigint): boolean {
  if ((set & PermissionBits.ADMINISTRATOR) !== 0n) return true;
  return (set & bits) === bits;
}

export function permissionString(...bits: bigint[]): string {
  return bits.reduce((all, b) => all | b, 0n).toString();
}

export function permissionsIn(snapshot: GuildSnapshot, channelId: Snowflake): bigint {
  const entry = snapshot.channelPermissions.find((c) => c.channelId === channelId);
  return parsePermissions(entry ? entry.permissions : snapshot.permissions);
}

export function canInChannel(snapshot: GuildSnapshot, channelId: Snowflake, bits: bigint): boolean {
  return hasPermission(permissionsIn(snapshot, channelId), bits);
}

export function canInGuild(snapshot: GuildSnapshot, bits: bigint): boolean {
  return hasPermission(parsePermissions(snapshot.permissions), bits);
}

export function canManageChannels(snapshot: GuildSnapshot): boolean {
  return canInGuild(snapshot, PermissionBits.MANAGE_CHANNELS);
}

// ----------------------------------------------------------------- moderation

function findMember(snapshot: GuildSnapshot, userId: Snowflake): GuildMember | undefined {
  return snapshot.members.find((m) => m.member.userId === userId);
}

export function topRolePosition(snapshot: GuildSnapshot, userId: Snowflake): number {
  return topPositionOf(snapshot, findMember(snapshot, userId)?.member);
}

/** The highest position among a member's roles in the guild; 0 for none or no member. */
export function topPositionOf(snapshot: GuildSnapshot, member: Pick<Member, "roleIds"> | null | undefined): number {
  if (!member) return 0;
  const roles = roleMap(snapshot);
  let top = 0;
  for (const id of member.roleIds) {
    const role = roles.get(id);
    if (role && role.position > top) top = role.position;
  }
  return top;
}

export function canModerate(
  snapshot: GuildSnapshot,
  actorId: Snowflake | null | undefined,
  targetId: Snowflake,
): boolean {
  if (!actorId) return false;
  const owner = snapshot.guild.ownerId;
  if (targetId === owner) return false;
  if (actorId === owner) return true;
  return topRolePosition(snapshot, targetId) < topRolePosition(snapshot, actorId);
}

function voiceCount(snapshot: GuildSnapshot, channelId: Snowflake): number {
  return snapshot.voiceStates.filter((v) => v.channelId === channelId).length;
}

export function isChannelFull(snapshot: GuildSnapshot, channel: Channel): boolean {
  const max = channel.voice?.maxUsers;
  if (!max) return false;
  return voiceCount(snapshot, channel.id) >= max;
}

/** The target's voice channel in this guild, when the channel exists. */
function currentVoiceChannel(snapshot: GuildSnapshot, userId: Snowflake): Channel | null {
  const state = snapshot.voiceStates.find((v) => v.userId === userId && v.channelId !== null);
  if (!state || state.channelId === null) return null;
  return snapshot.channels.find((c) => c.id === state.channelId && c.kind === "voice") ?? null;
}

export function canMoveTo(
  snapshot: GuildSnapshot,
  actorId: Snowflake | null | undefined,
  targetId: Snowflake,
  channelId: Snowflake,
): boolean {
  if (!actorId) return false;
  const current = currentVoiceChannel(snapshot, targetId);
  if (!current) return false;
  const destination = snapshot.channels.find((c) => c.id === channelId);
  if (!destination || destination.kind !== "voice" || destination.id === current.id) return false;
  const { MOVE_MEMBERS, CONNECT } = PermissionBits;
  if (!canInChannel(snapshot, current.id, MOVE_MEMBERS)) return false;
  if (!canInChannel(snapshot, destination.id, MOVE_MEMBERS | CONNECT)) return false;
  if (actorId !== targetId && !canModerate(snapshot, actorId, targetId)) return false;
  return !isChannelFull(snapshot, destination);
}

export function moveTargets(
  snapshot: GuildSnapshot,
  actorId: Snowflake | null | undefined,
  targetId: Snowflake,
): Channel[] {
  return channelGroups(snapshot)
    .flatMap((g) => g.channels)
    .filter((c) => c.kind === "voice" && canMoveTo(snapshot, actorId, targetId, c.id));
}

export function canDisconnect(
  snapshot: GuildSnapshot,
  actorId: Snowflake | null | undefined,
  targetId: Snowflake,
): boolean {
  if (!actorId || actorId === targetId) return false;
  const current = currentVoiceChannel(snapshot, targetId);
  if (!current) return false;
  return canInChannel(snapshot, current.id, PermissionBits.MOVE_MEMBERS) && canModerate(snapshot, actorId, targetId);
}

// --------------------------------------------------------------- presentation

export const AVATAR_COLORS = [
  "#3B6FD9",
  "#0D7F76",
  "#6D4ED8",
  "#1C7F4E",
  "#B4541C",
  "#A23B72",
  "#2F6F9F",
  "#7A5C1E",
] as const;

export function avatarColor(key: string): string {
  let h = 0;
  for (let i = 0; i < key.length; i++) h = (Math.imul(h, 31) + key.charCodeAt(i)) | 0;
  return AVATAR_COLORS[Math.abs(h) % AVATAR_COLORS.length] as string;
}

export function roleColorHex(color: number | null | undefined): string | null {
  if (typeof color !== "number" || !Number.isFinite(color)) return null;
  const rgb = color & 0xffffff;
  if (rgb === 0) return null;
  return "#" + rgb.toString(16).padStart(6, "0");
}

const LETTER_OR_DIGIT = /^[\p{L}\p{N}]$/u;

function firstCodePoint(text: string): string {
  return String.fromCodePoint(text.codePointAt(0) ?? 0x3f);
}

export function initials(name: string | null | undefined): string {
  const trimmed = (name ?? "").trim();
  if (trimmed === "") return "?";
  const kept = trimmed
    .split(/\s+/u)
    .filter((w) => w !== "")
    .map(firstCodePoint)
    .filter((c) => LETTER_OR_DIGIT.test(c));
  let result: string;
  if (kept.length === 0) result = firstCodePoint(trimmed);
  else if (kept.length === 1) result = kept[0] as string;
  else result = (kept[0] as string) + (kept[kept.length - 1] as string);
  return result.toLocaleUpperCase("tr-TR");
}

export function guildInitials(name: string | null | undefined): string {
  const words = (name ?? "")
    .trim()
    .split(/\s+/u)
    .filter((w) => w !== "");
  if (words.length === 0) return "?";
  return words
    .slice(0, 2)
    .map(firstCodePoint)
    .join("")
    .toLocaleUpperCase("tr-TR");
}

export function memberDisplayName(user: User | null | undefined, guildMember?: Member | null): string {
  if (guildMember?.nick) return guildMember.nick;
  if (!user) return "?";
  return user.displayName || user.username;
}

export function isTextLike(channel: Channel): boolean {
  return channel.kind === "text" || channel.kind === "announcement";
}

const collator = new Intl.Collator("tr-TR");

export function compareNames(a: string, b: string): number {
  return collator.compare(a, b);
}

// Non-voice before voice, then position, then id as plain text (no length
// rule here: the id only breaks ties between equal positions).
function channelOrder(a: Channel, b: Channel): number {
  const av = a.kind === "voice" ? 1 : 0;
  const bv = b.kind === "voice" ? 1 : 0;
  if (av !== bv) return av - bv;
  if (a.position !== b.position) return a.position - b.position;
  return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
}

export interface ChannelGroup {
  category: Channel | null;
  channels: Channel[];
}

export function channelGroups(snapshot: GuildSnapshot): ChannelGroup[] {
  const known = snapshot.channels.filter((c) => c.kind !== "unknown");
  const categories = known.filter((c) => c.kind === "category").sort(channelOrder);
  const categoryIds = new Set(categories.map((c) => c.id));
  const others = known.filter((c) => c.kind !== "category");
  const groups: ChannelGroup[] = [];
  const loose = others
    .filter((c) => c.parentId === null || c.parentId === undefined || !categoryIds.has(c.parentId))
    .sort(channelOrder);
  if (loose.length > 0) groups.push({ category: null, channels: loose });
  for (const category of categories) {
    groups.push({ category, channels: others.filter((c) => c.parentId === category.id).sort(channelOrder) });
  }
  return groups;
}

export function defaultChannel(snapshot: GuildSnapshot): Channel | null {
  for (const group of channelGroups(snapshot)) {
    const first = group.channels.find(isTextLike);
    if (first) return first;
  }
  return null;
}

export interface VoiceMember {
  state: VoiceState;
  member: Member | null;
  user: User | null;
  name: string;
}

export function voiceMembers(
  snapshot: GuildSnapshot,
  channelId: Snowflake,
  memberIndex: ReadonlyMap<Snowflake, GuildMember>,
): VoiceMember[] {
  return snapshot.voiceStates
    .filter((state) => state.channelId === channelId)
    .map((state) => {
      const entry = memberIndex.get(state.userId);
      const member = entry?.member ?? null;
      const user = entry?.user ?? null;
      return { state, member, user, name: memberDisplayName(user, member) };
    })
    .sort((a, b) => compareNames(a.name, b.name));
}

export function roleMap(snapshot: GuildSnapshot): Map<Snowflake, Role> {
  return new Map(snapshot.roles.map((r) => [r.id, r]));
}

export function memberColor(snapshot: GuildSnapshot, guildMember: Member): string | null {
  const roles = roleMap(snapshot);
  let best: Role | null = null;
  for (const id of guildMember.roleIds) {
    const role = roles.get(id);
    if (!role || roleColorHex(role.color) === null) continue;
    if (best === null || role.position > best.position) best = role;
  }
  return best ? roleColorHex(best.color) : null;
}

export function isShownOnline(status: string | null | undefined): boolean {
  return status === "online" || status === "idle" || status === "doNotDisturb";
}

export interface MemberGroup {
  id: string;
  label: string;
  members: GuildMember[];
  /** The shown name of each member, in the same order. */
  names: string[];
}

export function memberGroups(
  snapshot: GuildSnapshot,
  presenceOf: (userId: Snowflake) => PresenceStatus | string | null | undefined,
  labels: { owner: string; online: string; offline: string },
  members: readonly GuildMember[] = snapshot.members,
): MemberGroup[] {
  const hoisted = snapshot.roles
    .filter((r) => r.hoist && r.id !== snapshot.guild.id)
    .sort((a, b) => b.position - a.position);
  // Each name is made once: sorting thousands of members compares each many times.
  type Named = { entry: GuildMember; name: string };
  const byRole = new Map<Snowflake, Named[]>(hoisted.map((r) => [r.id, []]));
  const owner: Named[] = [];
  const online: Named[] = [];
  const offline: Named[] = [];
  for (const entry of members) {
    const userId = entry.member.userId;
    const named = { entry, name: memberDisplayName(entry.user, entry.member) };
    if (userId === snapshot.guild.ownerId) owner.push(named);
    else if (!isShownOnline(presenceOf(userId))) offline.push(named);
    else {
      const roleIds = entry.member.roleIds;
      const role = roleIds.length === 0 ? undefined : hoisted.find((r) => roleIds.includes(r.id));
      (role ? (byRole.get(role.id) as Named[]) : online).push(named);
    }
  }
  const groups: MemberGroup[] = [];
  const add = (id: string, label: string, list: Named[]) => {
    if (list.length === 0) return;
    // Two members of the same name keep one order: by user id.
    list.sort((a, b) => compareNames(a.name, b.name) || (a.entry.member.userId < b.entry.member.userId ? -1 : a.entry.member.userId > b.entry.member.userId ? 1 : 0));
    groups.push({ id, label, members: list.map((n) => n.entry), names: list.map((n) => n.name) });
  };
  add("owner", labels.owner, owner);
  for (const role of hoisted) add(role.id, role.name, byRole.get(role.id) as Named[]);
  add("online", labels.online, online);
  add("offline", labels.offline, offline);
  return groups;
}

// ------------------------------------------------------------------- accounts

// The registration form checks these before sending, and the demo backend
// refuses by the same ones, so the demo never takes a name the form rejects.
const USERNAME_PATTERN = /^[A-Za-z0-9_.-]{2,32}$/;
const EMAIL_PATTERN = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

/** 2 to 32 ASCII letters, digits, "_", "." or "-"; the caller trims first. */
export function isValidUsername(name: string): boolean {
  return USERNAME_PATTERN.test(name);
}

export function isValidEmail(address: string): boolean {
  return EMAIL_PATTERN.test(address);
}

// ---------------------------------------------------------------------- files

export const EXECUTABLE_EXTENSIONS = [
  "exe", "bat", "cmd", "com", "ps1", "psm1", "msi", "msp", "scr", "pif", "js", "jse", "vbs", "vbe",
  "wsf", "wsh", "hta", "cpl", "lnk", "reg", "jar", "appref-ms", "url", "app", "command", "pkg", "sh", "tool",
] as const;

/** Program and installer types of the Linux desktop, which chat never opens either. */
export const LINUX_EXECUTABLE_EXTENSIONS = [
  "desktop", "appimage", "run", "bin", "deb", "rpm", "flatpak", "flatpakref", "snap", "py", "pl", "rb",
] as const;

const EXECUTABLE_SET: ReadonlySet<string> = new Set([...EXECUTABLE_EXTENSIONS, ...LINUX_EXECUTABLE_EXTENSIONS]);

export function isExecutableName(filename: string): boolean {
  // Trailing dots and blanks are dropped by some file systems, so "a.exe. "
  // is a program. Locale-free lower case: under Turkish rules "PIF" would
  // become "pıf" and slip through.
  const name = filename.replace(/[. ]+$/, "").toLowerCase();
  if (name.includes(":")) return true;
  const dot = name.lastIndexOf(".");
  if (dot < 0) return false;
  return EXECUTABLE_SET.has(name.slice(dot + 1));
}

export function baseName(path: string): string {
  const last = path.split(/[/\\]/).pop() ?? "";
  return last === "" ? path : last;
}

// ---------------------------------------------------------- plans and sharing

export const PLAN_IDS: readonly PlanId[] = ["free", "standard", "pro", "community", "internal"];

export interface StreamQuality {
  height: number;
  fps: number;
}

export const PLAN_STREAM_QUALITIES: Readonly<Record<PlanId, readonly StreamQuality[]>> = {
  free: [{ height: 720, fps: 30 }],
  standard: [{ height: 1080, fps: 60 }],
  pro: [{ height: 1440, fps: 60 }],
  community: [
    { height: 1440, fps: 60 },
    { height: 2160, fps: 30 },
  ],
  internal: [{ height: Infinity, fps: 60 }],
};

export type ShareResolution = "auto" | "720p" | "1080p" | "1440p" | "2160p" | "source";

export const RESOLUTION_HEIGHTS: Readonly<Record<Exclude<ShareResolution, "auto">, number>> = {
  "720p": 720,
  "1080p": 1080,
  "1440p": 1440,
  "2160p": 2160,
  source: Infinity,
};

export const SERVER_STREAM_CAP: Readonly<StreamQuality> = { height: 1080, fps: 30 };
export const serverStreamCap = SERVER_STREAM_CAP;

/** Concurrent streams per guild; null means unlimited. */
export const PLAN_STREAMS: Readonly<Record<PlanId, number | null>> = {
  free: 1,
  standard: 2,
  pro: 5,
  community: 10,
  internal: null,
};

const MiB = 1_048_576;
const GiB = 1024 * MiB;

export interface PlanLimits {
  members: number | null;
  voice: number | null;
  fileBytes: number;
  storageBytes: number | null;
}

/** null means unlimited. */
export const PLAN_LIMITS: Readonly<Record<PlanId, PlanLimits>> = {
  free: { members: 10, voice: 4, fileBytes: 8 * MiB, storageBytes: 250 * MiB },
  standard: { members: 150, voice: 25, fileBytes: 25 * MiB, storageBytes: 2 * GiB },
  pro: { members: 500, voice: 75, fileBytes: 50 * MiB, storageBytes: 10 * GiB },
  community: { members: 2000, voice: 200, fileBytes: 100 * MiB, storageBytes: 25 * GiB },
  internal: { members: null, voice: null, fileBytes: 10 * GiB, storageBytes: null },
};

export function isPlanId(plan: unknown): plan is PlanId {
  return typeof plan === "string" && (PLAN_IDS as readonly string[]).includes(plan);
}

function resolutionHeight(resolution: string): number | null {
  if (resolution === "auto") return 0;
  return Object.hasOwn(RESOLUTION_HEIGHTS, resolution)
    ? RESOLUTION_HEIGHTS[resolution as keyof typeof RESOLUTION_HEIGHTS]
    : null;
}

export function planAllows(plan: string, resolution: string, fps: number): boolean {
  if (!isPlanId(plan)) return false;
  const pairs = PLAN_STREAM_QUALITIES[plan];
  if (resolution === "auto") return pairs.some((p) => p.fps >= fps);
  const height = resolutionHeight(resolution);
  if (height === null) return false;
  return pairs.some((p) => p.height >= height && p.fps >= fps);
}

export function withinServerCap(resolution: string, fps: number): boolean {
  const height = resolutionHeight(resolution);
  if (height === null) return false;
  return height <= SERVER_STREAM_CAP.height && fps <= SERVER_STREAM_CAP.fps;
}

export function planStreams(plan: string): number | null {
  return isPlanId(plan) ? PLAN_STREAMS[plan] : null;
}

export function autoResolution(plan: string): "1080p" | "720p" {
  return planAllows(plan, "1080p", 15) && withinServerCap("1080p", 15) ? "1080p" : "720p";
}

export function bestFps(plan: string, resolution: string): number {
  for (const fps of [60, 30, 15]) {
    if (planAllows(plan, resolution, fps) && withinServerCap(resolution, fps)) return fps;
  }
  return 15;
}

export interface PlanInfo extends PlanLimits {
  streams: number | null;
  stream: readonly StreamQuality[];
}

export function planInfo(plan: string): PlanInfo | null {
  if (!isPlanId(plan)) return null;
  return { ...PLAN_LIMITS[plan], streams: PLAN_STREAMS[plan], stream: PLAN_STREAM_QUALITIES[plan] };
}

// ------------------------------------------------------------------------ ids

export const ID_EPOCH = 1767225600000;

export function idTime(id: string): number {
  const value = parseU64(id);
  if (value === null) return 0;
  return Number(value >> 22n) + ID_EPOCH;
}

const CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

/** When a message nonce (a ULID: its first ten characters are the milliseconds) was made, by the
 *  sender's clock; null for a text of another form. */
export function nonceTime(nonce: string): number | null {
  if (nonce.length !== 26) return null;
  let ms = 0;
  for (let i = 0; i < 10; i++) {
    const digit = CROCKFORD.indexOf(nonce[i]!);
    if (digit < 0) return null;
    ms = ms * 32 + digit;
  }
  return ms < 2 ** 48 ? ms : null;
}

export function compareIds(a: string, b: string): number {
  if (a.length !== b.length) return a.length < b.length ? -1 : 1;
  return a < b ? -1 : a > b ? 1 : 0;
}

export function makeId(ms: number, worker: number, sequence: number): string {
  const time = Number.isFinite(ms) ? Math.max(0, Math.floor(ms) - ID_EPOCH) : 0;
  return ((BigInt(time) << 22n) | (BigInt(worker & 0x3ff) << 12n) | BigInt(sequence & 0xfff)).toString();
}
