// The demo world made afresh at each sign-in: nineteen people, three guilds,
// their voice rooms and message histories, friends and the ids of it all.
import { makeId, ID_EPOCH, permissionString, PermissionBits as P } from "../rules";
import { mentionedIds } from "../markup";
import type {
  Channel,
  DmChannel,
  GuildMember,
  GuildSnapshot,
  Message,
  Platform,
  PresenceStatus,
  Relationship,
  Role,
  Snowflake,
  User,
  VoiceState,
} from "../types";
import { CHAT_LINES, GUILD_NAMES, PEOPLE, PERSON } from "./content";
import { intBetween, pick, type Random } from "./random";

export const MEMBER_SET = permissionString(
  P.VIEW_CHANNEL, P.SEND_MESSAGES, P.READ_MESSAGE_HISTORY, P.ATTACH_FILES, P.EMBED_LINKS, P.ADD_REACTIONS,
  P.CONNECT, P.SPEAK, P.STREAM, P.USE_VOICE_ACTIVITY, P.CREATE_INVITE,
);
export const MODERATION_SET = permissionString(P.MANAGE_MESSAGES, P.MUTE_MEMBERS, P.DEAFEN_MEMBERS, P.MOVE_MEMBERS);
const CAPTAIN_SET = permissionString(P.MANAGE_CHANNELS, P.MOVE_MEMBERS, P.MANAGE_MESSAGES);
const union = (...sets: string[]) => sets.reduce((all, s) => all | BigInt(s), 0n).toString();

const MINUTE = 60_000;
const DAY = 86_400_000;

/** Ids of every kind the demo makes (workers as the id rules assign them). */
export class IdMaker {
  #counter = 0;
  #messageSequence = 0;
  #sequences = new Map<number, number>();

  /** People, guilds, roles and channels of the starting world. */
  entity(): Snowflake {
    return makeId(ID_EPOCH + 40 * DAY + this.#counter++ * 7919, 1, 0);
  }

  message(at: number): Snowflake {
    const id = makeId(at, 2, this.#messageSequence);
    this.#messageSequence = (this.#messageSequence + 1) & 0xfff;
    return id;
  }

  /** Joined guilds 3, new channels 4, new roles 5, bots 6. */
  made(worker: 3 | 4 | 5 | 6, at: number): Snowflake {
    const sequence = this.#sequences.get(worker) ?? 0;
    this.#sequences.set(worker, (sequence + 1) & 0xfff);
    return makeId(at, worker, sequence);
  }
}

export interface DemoPresence {
  status: PresenceStatus;
  platforms: Platform[];
}

export interface World {
  ids: IdMaker;
  users: User[];
  me: User;
  presence: Map<Snowflake, DemoPresence>;
  talkativeness: Map<Snowflake, number>;
  guilds: GuildSnapshot[];
  /** Channel id to its messages, oldest first. */
  messages: Map<Snowflake, Message[]>;
  dms: DmChannel[];
  relationships: Relationship[];
  refs: {
    general1: Snowflake;
    game1: Snowflake;
    announcements1: Snowflake;
    general2: Snowflake;
    bot: Snowflake;
    /** Live from the start. */
    streamer: Snowflake;
    /** Starts streaming later in the run. */
    laterStreamer: Snowflake;
    /** Demo members who answer the user's messages. */
    repliers: Snowflake[];
  };
}

function makeUsers(ids: IdMaker, username: string): User[] {
  return PEOPLE.map((person, index) => ({
    id: ids.entity(),
    username: index === PERSON.me ? username : person.username,
    displayName: index === PERSON.me ? username : person.displayName,
    avatar: null,
    banner: null,
    bio: person.bio ?? null,
    bot: person.bot === true,
  }));
}

function role(id: Snowflake, guildId: Snowflake, name: string, color: number, position: number, permissions: string, hoist: boolean): Role {
  return { id, guildId, name, color, position, permissions, hoist, mentionable: false };
}

function channel(
  id: Snowflake,
  guildId: Snowflake,
  kind: Channel["kind"],
  name: string,
  parentId: Snowflake | null,
  position: number,
  extra: { topic?: string; maxUsers?: number } = {},
): Channel {
  return {
    id,
    guildId,
    kind,
    name,
    parentId,
    position,
    topic: extra.topic ?? null,
    voice:
      kind === "voice"
        ? { maxUsers: extra.maxUsers ?? null, audioProfile: "voice", maxBitrateKbps: 96, forcePushToTalk: false }
        : null,
    permissionOverwrites: [],
  };
}

export function voiceState(guildId: Snowflake, userId: Snowflake, channelId: Snowflake | null, flags: Partial<VoiceState> = {}): VoiceState {
  return {
    guildId,
    userId,
    channelId,
    selfMute: false,
    selfDeaf: false,
    serverMute: false,
    serverDeaf: false,
    streaming: false,
    watching: [],
    away: false,
    movedBy: null,
    ...flags,
  };
}

function members(guildId: Snowflake, users: User[], people: number[], now: number, roles: Map<number, Snowflake[]>, nicks: Map<number, string> = new Map()): GuildMember[] {
  return people.map((index, n) => {
    const user = users[index] as User;
    return {
      member: {
        userId: user.id,
        guildId,
        nick: nicks.get(index) ?? null,
        roleIds: roles.get(index) ?? [],
        joinedAt: now - (90 - n * 3) * DAY,
      },
      user,
    };
  });
}

function withPermissions(snapshot: Omit<GuildSnapshot, "permissions" | "channelPermissions">, permissions: string): GuildSnapshot {
  return {
    ...snapshot,
    permissions,
    channelPermissions: snapshot.channels.map((c) => ({ channelId: c.id, permissions })),
  };
}

/** The history of one channel: `count` canned lines from random members, ending at `end`. */
function history(world: { ids: IdMaker }, random: Random, channelId: Snowflake, authors: Snowflake[], count: number, end: number): Message[] {
  const times: number[] = new Array(count);
  let t = end;
  for (let i = count - 1; i >= 0; i--) {
    times[i] = t;
    // 25 s to 5 min 25 s apart, with a long pause before every seventh message.
    let gap = intBetween(random, 25_000, 325_000);
    if (i % 7 === 6) gap += 47 * MINUTE;
    t -= gap;
  }
  return times.map((at, i) => {
    // Never later than one second per remaining message before the end.
    const clamped = Math.min(at, end - (count - 1 - i) * 1000);
    const content = pick(random, CHAT_LINES);
    return message(world.ids.message(clamped), channelId, pick(random, authors), content);
  });
}

export function message(id: Snowflake, channelId: Snowflake, authorId: Snowflake, content: string, nonce: string | null = null): Message {
  return { id, channelId, authorId, content, nonce, editedAt: null, attachments: [], mentions: mentionedIds(content) };
}

function markupMessages(ids: IdMaker, channelId: Snowflake, users: User[], me: User, now: number): Message[] {
  const u = (i: number) => (users[i] as User).id;
  const lines: [number, string][] = [
    [PERSON.elif, `Selam <@${me.id}>! Akşamki toplantı **20:00**'de, unutma.`],
    [PERSON.mert, "Yapılacaklar:\n1. Sürüm notlarını yaz\n2. *Testleri* çalıştır\n3. ~~Eski dalı sil~~ hallettim\nAyrıntılar: https://kestro.app/notlar"],
    [PERSON.can, "Şu komutla derleniyor: `cmake --build build`\n```bash\ncmake -S . -B build -G Ninja\nninja -C build\n```"],
    [PERSON.zeynep, "Belgeler burada: https://kestro.app/belgeler — *çok* işe yarıyor, **mutlaka** bakın."],
  ];
  return lines.map(([author, content], i) => message(ids.message(now - (4 - i) * MINUTE), channelId, u(author), content));
}

export function buildWorld(random: Random, username: string, now: number): World {
  const ids = new IdMaker();
  const users = makeUsers(ids, username);
  const me = users[PERSON.me] as User;
  const uid = (i: number) => (users[i] as User).id;

  // Guild 1: the user's own team, plan internal.
  const g1 = ids.entity();
  const [founder, moderator, player, musician] = [ids.entity(), ids.entity(), ids.entity(), ids.entity()];
  const [textCat, general1, game1, announcements1, music1] = [ids.entity(), ids.entity(), ids.entity(), ids.entity(), ids.entity()];
  const [voiceCat, lounge, gameRoom, musicRoom, meetingRoom] = [ids.entity(), ids.entity(), ids.entity(), ids.entity(), ids.entity()];
  const g1People = [PERSON.me, PERSON.elif, PERSON.mert, PERSON.zeynep, PERSON.can, PERSON.deniz, PERSON.ayse, PERSON.burak,
    PERSON.selin, PERSON.emre, PERSON.gizem, PERSON.kaan, PERSON.ece, PERSON.defne, PERSON.bot];
  const guild1 = withPermissions(
    {
      guild: { id: g1, name: GUILD_NAMES[0], ownerId: me.id, plan: "internal", icon: null, banner: null },
      roles: [
        role(g1, g1, "@everyone", 0, 0, MEMBER_SET, false),
        role(founder, g1, "Kurucu", 0xe0a526, 4, permissionString(P.ADMINISTRATOR), true),
        role(moderator, g1, "Moderatör", 0x3b6fd9, 3, MODERATION_SET, true),
        role(player, g1, "Oyuncu", 0x1c7f4e, 2, "0", true),
        role(musician, g1, "Müzisyen", 0xa23b72, 1, "0", true),
      ],
      channels: [
        channel(textCat, g1, "category", "Metin kanalları", null, 0),
        channel(general1, g1, "text", "genel", textCat, 0, { topic: "Her şey hakkında sohbet" }),
        channel(game1, g1, "text", "oyun", textCat, 1, { topic: "Bu akşam ne oynuyoruz?" }),
        channel(announcements1, g1, "announcement", "duyurular", textCat, 2, { topic: "Ekipten önemli haberler" }),
        channel(music1, g1, "text", "müzik", textCat, 3, { topic: "Şarkı önerileri ve çalma listeleri" }),
        channel(voiceCat, g1, "category", "Ses kanalları", null, 1),
        channel(lounge, g1, "voice", "Sohbet odası", voiceCat, 0),
        channel(gameRoom, g1, "voice", "Oyun odası", voiceCat, 1),
        channel(musicRoom, g1, "voice", "Müzik odası", voiceCat, 2),
        channel(meetingRoom, g1, "voice", "Toplantı odası", voiceCat, 3, { maxUsers: 5 }),
      ],
      members: members(
        g1,
        users,
        g1People,
        now,
        new Map([
          [PERSON.me, [founder]],
          [PERSON.elif, [moderator, musician]],
          [PERSON.mert, [moderator]],
          [PERSON.burak, [player]],
          [PERSON.defne, [player]],
          [PERSON.gizem, [musician]],
        ]),
        new Map([[PERSON.kaan, "Kaan (gece kuşu)"]]),
      ),
      // The meeting room is full: joining it shows the limit.
      voiceStates: [
        voiceState(g1, uid(PERSON.elif), meetingRoom),
        voiceState(g1, uid(PERSON.mert), meetingRoom, { selfMute: true }),
        voiceState(g1, uid(PERSON.burak), meetingRoom, { streaming: true }),
        voiceState(g1, uid(PERSON.defne), meetingRoom),
        voiceState(g1, uid(PERSON.bot), meetingRoom),
      ],
    },
    union(MEMBER_SET, permissionString(P.ADMINISTRATOR)),
  );

  // Guild 2: a club the user belongs to, plan standard.
  const g2 = ids.entity();
  const assistant = ids.entity();
  const [cat2, general2, homework2, resources2, voiceCat2, room2a, room2b] = [ids.entity(), ids.entity(), ids.entity(), ids.entity(), ids.entity(), ids.entity(), ids.entity()];
  const g2People = [PERSON.me, PERSON.zeynep, PERSON.can, PERSON.selin, PERSON.gizem, PERSON.onur, PERSON.baris, PERSON.tolga];
  const guild2 = withPermissions(
    {
      guild: { id: g2, name: GUILD_NAMES[1], ownerId: uid(PERSON.zeynep), plan: "standard", icon: null, banner: null },
      roles: [
        role(g2, g2, "@everyone", 0, 0, MEMBER_SET, false),
        role(assistant, g2, "Asistan", 0x0d7f76, 1, MODERATION_SET, true),
      ],
      channels: [
        channel(cat2, g2, "category", "Genel", null, 0),
        channel(general2, g2, "text", "genel", cat2, 0, { topic: "Kulüp sohbeti" }),
        channel(homework2, g2, "text", "ödevler", cat2, 1),
        channel(resources2, g2, "text", "kaynaklar", cat2, 2, { topic: "Faydalı bağlantılar" }),
        channel(voiceCat2, g2, "category", "Ses", null, 1),
        channel(room2a, g2, "voice", "Çalışma odası", voiceCat2, 0),
        channel(room2b, g2, "voice", "Sohbet", voiceCat2, 1, { maxUsers: 8 }),
      ],
      members: members(g2, users, g2People, now, new Map([[PERSON.can, [assistant]], [PERSON.selin, [assistant]]])),
      voiceStates: [
        voiceState(g2, uid(PERSON.can), room2a),
        voiceState(g2, uid(PERSON.tolga), room2a, { selfMute: true, selfDeaf: true }),
      ],
    },
    MEMBER_SET,
  );

  // Guild 3: a small free group where the user is captain.
  const g3 = ids.entity();
  const captain = ids.entity();
  const [text3a, text3b, voice3a, voice3b] = [ids.entity(), ids.entity(), ids.entity(), ids.entity()];
  const g3People = [PERSON.me, PERSON.burak, PERSON.emre, PERSON.ece, PERSON.irem, PERSON.tolga];
  const guild3 = withPermissions(
    {
      guild: { id: g3, name: GUILD_NAMES[2], ownerId: uid(PERSON.burak), plan: "free", icon: null, banner: null },
      roles: [
        role(g3, g3, "@everyone", 0, 0, MEMBER_SET, false),
        role(captain, g3, "Kaptan", 0xb4541c, 1, CAPTAIN_SET, true),
      ],
      channels: [
        channel(text3a, g3, "text", "sohbet", null, 0),
        channel(text3b, g3, "text", "taktikler", null, 1),
        channel(voice3a, g3, "voice", "Maç odası", null, 2, { maxUsers: 5 }),
        channel(voice3b, g3, "voice", "Bekleme", null, 3),
      ],
      members: members(g3, users, g3People, now, new Map([[PERSON.me, [captain]]])),
      voiceStates: [],
    },
    union(MEMBER_SET, CAPTAIN_SET),
  );

  const messages = new Map<Snowflake, Message[]>();
  for (const snapshot of [guild1, guild2, guild3]) {
    for (const c of snapshot.channels) if (c.kind === "text" || c.kind === "announcement") messages.set(c.id, []);
  }
  const authors = (people: number[]) => people.filter((i) => i !== PERSON.bot).map(uid);
  const end = now - 6 * MINUTE;
  const world = { ids };
  messages.set(general1, [...history(world, random, general1, authors(g1People), 170, end), ...markupMessages(ids, general1, users, me, now)]);
  messages.set(game1, history(world, random, game1, authors(g1People), 28, end));
  messages.set(general2, history(world, random, general2, authors(g2People), 32, end));
  messages.set(homework2, history(world, random, homework2, authors(g2People), 8, end));
  messages.set(text3a, history(world, random, text3a, authors(g3People), 20, end));

  const presence = new Map<Snowflake, DemoPresence>();
  const talkativeness = new Map<Snowflake, number>();
  PEOPLE.forEach((person, i) => {
    presence.set(uid(i), { status: person.presence, platforms: [...person.platforms] });
    talkativeness.set(uid(i), person.talkativeness ?? 0.1);
  });

  const relationships: Relationship[] = [
    { user: users[PERSON.elif] as User, kind: "friend", since: now - 120 * DAY },
    { user: users[PERSON.tolga] as User, kind: "incoming", since: now - 2 * DAY },
  ];

  return {
    ids,
    users,
    me,
    presence,
    talkativeness,
    guilds: [guild1, guild2, guild3],
    messages,
    dms: [],
    relationships,
    refs: {
      general1,
      game1,
      announcements1,
      general2,
      bot: uid(PERSON.bot),
      streamer: uid(PERSON.burak),
      laterStreamer: uid(PERSON.defne),
      repliers: [uid(PERSON.elif), uid(PERSON.mert), uid(PERSON.zeynep), uid(PERSON.can)],
    },
  };
}
