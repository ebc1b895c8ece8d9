// The demo world's Turkish content: people, places and the lines they say.
import type { Platform, PresenceStatus } from "../types";

export interface DemoPerson {
  username: string;
  displayName: string | null;
  presence: PresenceStatus;
  platforms: Platform[];
  /** Chance weight of starting to speak in a voice room (0.1 when not given). */
  talkativeness?: number;
  bot?: boolean;
  bio?: string;
}

/** Index 0 is the signed-in user; it takes the user name typed at sign-in. */
export const PEOPLE: readonly DemoPerson[] = [
  { username: "sen", displayName: null, presence: "online", platforms: ["linux"] },
  { username: "elif", displayName: "Elif Yıldız", presence: "online", platforms: ["windows"], talkativeness: 0.55, bio: "Kahve ve kod." },
  { username: "mert", displayName: "Mert Kaya", presence: "online", platforms: ["linux"], talkativeness: 0.45 },
  { username: "zeynep", displayName: "Zeynep Arslan", presence: "idle", platforms: ["macos"] },
  { username: "can", displayName: "Can Demir", presence: "doNotDisturb", platforms: ["windows", "android"] },
  { username: "deniz", displayName: "Deniz Aksoy", presence: "online", platforms: ["linux"] },
  { username: "ayse", displayName: "Ayşe Çelik", presence: "offline", platforms: [] },
  { username: "burak", displayName: "Burak Şahin", presence: "online", platforms: ["windows"], talkativeness: 0.5 },
  { username: "selin", displayName: "Selin Öztürk", presence: "idle", platforms: ["ios"] },
  { username: "emre", displayName: "Emre Koç", presence: "offline", platforms: [] },
  { username: "gizem", displayName: "Gizem Aydın", presence: "online", platforms: ["macos"] },
  { username: "kaan", displayName: null, presence: "online", platforms: ["linux"] },
  { username: "ece", displayName: "Ece Kılıç", presence: "doNotDisturb", platforms: ["macos"] },
  { username: "onur", displayName: "Onur Yılmaz", presence: "offline", platforms: [] },
  { username: "defne", displayName: "Defne Güneş", presence: "online", platforms: ["windows"], talkativeness: 0.4 },
  { username: "baris", displayName: "Barış Doğan", presence: "idle", platforms: ["android"] },
  { username: "irem", displayName: "İrem Kurt", presence: "offline", platforms: [] },
  { username: "tolga", displayName: "Tolga Erdem", presence: "online", platforms: ["linux"] },
  { username: "kestrobot", displayName: "Kestro Bot", presence: "online", platforms: ["linux"], bot: true },
];

/** Indices into PEOPLE. */
export const PERSON = {
  me: 0, elif: 1, mert: 2, zeynep: 3, can: 4, deniz: 5, ayse: 6, burak: 7, selin: 8, emre: 9,
  gizem: 10, kaan: 11, ece: 12, onur: 13, defne: 14, baris: 15, irem: 16, tolga: 17, bot: 18,
} as const;

/** Signing in with this user name unlocks the administration view. */
export const OPERATOR_USERNAME = "deniz";
/** Registration refuses these two as already taken. */
export const TAKEN_USERNAME = "elif";
export const TAKEN_EMAIL = "elif@kestro.demo";

export const PLACEHOLDER_SERVER_URL = "https://demo.kestro.app";
export const DEMO_REGION = "İstanbul";
export const DOWNLOADS_FOLDER = "/home/demo/İndirilenler";
/** The fixed prefix of demo bot tokens. */
export const BOT_TOKEN_PREFIX = "kestro_bot_";

export const CHAT_LINES: readonly string[] = [
  "Günaydın herkese!",
  "Bu akşam oyun var mı?",
  "Ben biraz geç katılacağım, toplantım var.",
  "Yeni güncellemeyi deneyen oldu mu?",
  "Ses kalitesi bugün çok iyi.",
  "Az önce harika bir şarkı buldum, müzik kanalına atıyorum.",
  "Kim kahve içmeye gelir?",
  "Dün geceki maç inanılmazdı.",
  "Şu hatayı çözebilen var mı, iki saattir uğraşıyorum.",
  "Tamamdır, anlaştık.",
  "Haha, çok iyiydi bu.",
  "Birazdan ekran paylaşacağım, bakarsınız.",
  "Hafta sonu planı olan var mı?",
  "Bence önce belgeleri okuyalım.",
  "Aynen öyle.",
  "İnternetim biraz yavaş, kusura bakmayın.",
  "Bu kanalın konusunu güncelledim.",
  "Yarın saat kaçta buluşuyoruz?",
  "Toplantı notlarını paylaştım.",
  "Herkese iyi geceler!",
  "Pizza mı söylesek?",
  "Yeni oyunun fragmanı çıkmış, izlediniz mi?",
  "Mikrofonum bozuldu galiba, beni duyuyor musunuz?",
  "Çok teşekkürler, işime yaradı.",
  "Bir dakika, kapıya bakıp geliyorum.",
  "Bugün hava çok güzel.",
  "Kodu gözden geçirdim, birkaç küçük önerim var.",
  "Sunucuya yeni bir kanal ekleyelim mi?",
  "Ben varım!",
  "Sonra konuşuruz.",
  "Bu tarifi mutlaka deneyin.",
  "Film önerisi olan?",
  "Az kaldı, sabredin.",
  "Herkes hazırsa başlayalım.",
  "Harika fikir!",
  "Bunu not aldım.",
  "Gece yarısına kadar buradayım.",
  "Sınav haftası, biraz sessiz kalacağım.",
  "Kim hangi takımı tutuyor?",
  "Görüşmek üzere!",
];

/** Quick answers to the user's own messages. */
export const REPLIES: readonly string[] = [
  "Katılıyorum!",
  "Haha, aynen.",
  "Bence de.",
  "Emin misin?",
  "Süper!",
  "Tamam, bakarım.",
  "Ciddi mi?",
  "Güzel fikir.",
];

/** Lines that arrive now and then while the demo runs. */
export const INCOMING_LINES: readonly string[] = [
  "Biri sesli kanala gelsin, sıkıldım.",
  "Yeni bir sürüm çıkmış, güncelleyin.",
  "Akşam film izleyelim mi?",
  "Şu an yayındayım, bakın.",
  "Bu hafta kimler müsait?",
  "Az önce rekor kırdım!",
  "Çay demlendi, buyurun.",
  "Toplantıyı yarına erteleyelim.",
];

export const GUILD_NAMES = ["Kestro Ekibi", "Kod Kulübü", "Hafta Sonu Oyuncuları"] as const;
export const JOINED_GUILD_NAME = "Kestro Topluluğu";

export interface DemoDevice {
  id: string;
  name: string;
  connected: boolean;
}

export const INPUT_DEVICES: readonly DemoDevice[] = [
  { id: "demo-in-default", name: "Varsayılan mikrofon", connected: true },
  { id: "demo-in-usb", name: "USB mikrofon (Blue Yeti)", connected: true },
  { id: "demo-in-headset", name: "Kulaklık mikrofonu", connected: true },
  { id: "demo-in-bluetooth", name: "Bluetooth kulaklık (bağlı değil)", connected: false },
];

export const OUTPUT_DEVICES: readonly DemoDevice[] = [
  { id: "demo-out-default", name: "Varsayılan hoparlör", connected: true },
  { id: "demo-out-headset", name: "Kulaklık", connected: true },
  { id: "demo-out-hdmi", name: "HDMI monitör", connected: true },
];

export interface DemoShareSource {
  kind: "screen" | "window";
  id: string;
  title: string;
  own?: boolean;
  primary: boolean;
  width: number | null;
  height: number | null;
  app: string | null;
}

export const SHARE_SOURCES: readonly DemoShareSource[] = [
  { kind: "screen", id: "screen-1", title: "Ekran 1", primary: true, width: 2560, height: 1440, app: null },
  { kind: "screen", id: "screen-2", title: "Ekran 2", primary: false, width: 1920, height: 1080, app: null },
  { kind: "window", id: "window-code", title: "main.cpp — Kod düzenleyici", primary: false, width: 1600, height: 1000, app: "Kod" },
  { kind: "window", id: "window-browser", title: "Kestro belgeleri — Tarayıcı", primary: false, width: 1440, height: 900, app: "Tarayıcı" },
  { kind: "window", id: "window-music", title: "Çalma listesi — Müzik çalar", primary: false, width: 1200, height: 800, app: "Müzik çalar" },
  { kind: "window", id: "window-terminal", title: "Terminal", primary: false, width: 1000, height: 700, app: "Terminal" },
];

/** The music player's sound cannot be captured. */
export const SILENT_SOURCE_ID = "window-music";

export const ADMIN_USER_AGENTS: readonly string[] = [
  "Kestro/0.1.21 (linux; x86_64)",
  "Kestro/0.1.21 (windows; x86_64)",
  "Kestro/0.1.21 (macos; aarch64)",
];
