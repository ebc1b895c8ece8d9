import { describe, expect, it } from "vitest";
import { errorText, texts } from "../../src/lib/texts";

type Leaf = [path: string, value: unknown];

function leaves(node: unknown, prefix = ""): Leaf[] {
  if (typeof node === "string" || typeof node === "function") return [[prefix, node]];
  return Object.entries(node as Record<string, unknown>).flatMap(([k, v]) => leaves(v, prefix ? `${prefix}.${k}` : k));
}

// Sections in table order with their entry counts.
const SECTIONS: Array<[string, number]> = [
  ["app", 10], ["auth", 28], ["connection", 3], ["rail", 2], ["plan", 5], ["channels", 14], ["voice", 29],
  ["voiceMod", 8], ["stats", 18], ["share", 51], ["voiceView", 16], ["dms", 8], ["home", 4], ["friends", 29],
  ["inbox", 5], ["profile", 9], ["crop", 14], ["serverSettings", 183], ["files", 22], ["chat", 29],
  ["members", 19], ["statusSetting", 9], ["userMenu", 10], ["nudge", 1], ["quickSwitcher", 6], ["invite", 33],
  ["createChannel", 35], ["admin", 42], ["settings", 10], ["updates", 31], ["general", 8], ["audio", 64],
  ["appearance", 26], ["titleBar", 4], ["account", 3], ["errors", 23],
];

describe("text table", () => {
  const all = leaves(texts);

  it("has the 36 sections in order with 811 entries: 709 texts and 102 formatters", () => {
    expect(Object.keys(texts)).toEqual(SECTIONS.map(([s]) => s));
    for (const [section, count] of SECTIONS) {
      expect(leaves(texts[section as keyof typeof texts]).length, section).toBe(count);
    }
    expect(all.length).toBe(811);
    expect(all.filter(([, v]) => typeof v === "string").length).toBe(709);
    expect(all.filter(([, v]) => typeof v === "function").length).toBe(102);
  });

  it("uses typographic characters, never their ASCII stand-ins", () => {
    const strings = all.filter((e): e is [string, string] => typeof e[1] === "string");
    for (const [path, text] of strings) {
      expect(text, path).not.toMatch(/\.\.\./);
      expect(text, path).not.toMatch(/\d-\d/); // ranges use the en dash
      if (path !== "serverSettings.plan.or") expect(text, path).not.toMatch(/^\s|\s$/);
    }
    const expected: Array<[string, string]> = [
      ["auth.usernameHint", "2–32 karakter: harf, rakam, _ . -"],
      ["share.screenPermission", "Ekran paylaşımı için bir X11 oturumu (ya da XWayland) gerekiyor: Kestro bir X ekranı açamadı. Girişte X11 (Xorg) oturumunu seç ya da XWayland'i etkinleştir, sonra Kestro'yu yeniden başlat."],
      ["crop.gifAsIsDetail", "Hareketli kalsın diye GIF’ler olduğu gibi yüklenir."],
      ["serverSettings.invites.howTo", "Arkadaşın Kestro’da soldaki + düğmesine basıp bu kodu girerek katılabilir."],
      ["userMenu.reset", "%100’e sıfırla"],
      ["quickSwitcher.navigate", "↑↓ gezin · Enter seç · Esc kapat"],
      ["appearance.previewMessage", "Akşam 9’da Lobi’de toplanıyoruz!"],
      ["friends.emptyAll", "Henüz arkadaşın yok. \"Arkadaş ekle\" ile başla."],
      ["stats.none", "—"],
      ["serverSettings.plan.or", " ya da "],
      ["share.limitation.none", ""],
      ["updates.state.idle", ""],
      ["files.sendHint.after", "'a bas"],
    ];
    const byPath = new Map(all);
    for (const [path, text] of expected) expect(byPath.get(path), path).toBe(text);
  });
});

describe("Linux wording", () => {
  it("names no other system and none of its settings; only other people's devices are named", () => {
    // Formatters are read with a sample value in every place.
    const shown = leaves(texts).map(([path, value]) => [path, typeof value === "function" ? (value as (...a: string[]) => string)("x", "y", "z", "u", "v", "w") : value] as const);
    const foreign = /macOS|Mac\b|Windows|Sistem Ayarları|Gizlilik ve Güvenlik/;
    const named = shown.filter(([, text]) => foreign.test(String(text))).map(([path]) => path);
    expect(named.sort()).toEqual(["admin.platform.macos", "admin.platform.windows", "members.platform.macos", "members.platform.windows"]);
  });
});

describe("formatters", () => {
  it.each<[string, () => string, string]>([
    ["voiceView.count(0)", () => texts.voiceView.count(0), "boş"],
    ["voiceView.count(1)", () => texts.voiceView.count(1), "1 kişi"],
    ["voiceView.count of a formatted zero", () => texts.voiceView.count("0"), "boş"],
    ["channels.userCount(3, null)", () => texts.channels.userCount(3, null), "3"],
    ["channels.userCount(3, 10)", () => texts.channels.userCount(3, 10), "3/10"],
    ["channels.userCount(3, 0) has no limit", () => texts.channels.userCount(3, 0), "3"],
    ["channels.voiceChannelLabel empty", () => texts.channels.voiceChannelLabel("Lobi", 0), "Lobi ses kanalı, boş"],
    ["channels.voiceChannelLabel with people", () => texts.channels.voiceChannelLabel("Lobi", 2), "Lobi ses kanalı, 2 kişi"],
    ["invites.uses(2, null)", () => texts.serverSettings.invites.uses(2, null), "2 / ∞"],
    ["invites.uses(2, 5)", () => texts.serverSettings.invites.uses(2, 5), "2 / 5"],
    ["invites.usesLabel(2, 5)", () => texts.serverSettings.invites.usesLabel(2, 5), "5 kullanımdan 2 tanesi kullanıldı"],
    ["invites.usesLabel(2, null)", () => texts.serverSettings.invites.usesLabel(2, null), "2 kez kullanıldı, sınır yok"],
    ["bots.limit(0, null)", () => texts.serverSettings.bots.limit(0, null), "0 bot · sınır yok"],
    ["bots.limit(2, 3)", () => texts.serverSettings.bots.limit(2, 3), "2 / 3 bot"],
    ["bots.limit(0, 0) is a limit of none", () => texts.serverSettings.bots.limit(0, 0), "0 / 0 bot"],
    ["stats.kbps(999.6)", () => texts.stats.kbps(999.6), "1000 kbps"],
    ["stats.kbps(1000)", () => texts.stats.kbps(1000), "1 Mbps"],
    ["stats.kbps(2345)", () => texts.stats.kbps(2345), "2,3 Mbps"],
    ["stats.pct(0.25)", () => texts.stats.pct(0.25), "%0,3"],
    ["stats.pct(12)", () => texts.stats.pct(12), "%12"],
    ["stats.ms(41.6)", () => texts.stats.ms(41.6), "42 ms"],
    ["crop.zoomValue(1.234)", () => texts.crop.zoomValue(1.234), "%123"],
    ["audio.thresholdValue(-41.4)", () => texts.audio.thresholdValue(-41.4), "-41 dB"],
    ["audio.systemDefault()", () => texts.audio.systemDefault(), "Sistem varsayılanı"],
    ["audio.systemDefault(name)", () => texts.audio.systemDefault("USB Mikrofon"), "Sistem varsayılanı (USB Mikrofon)"],
    ["roles.deleteBody", () => texts.serverSettings.roles.deleteBody("Mod"), "\"Mod\" rolü silinecek ve kimsede kalmayacak. Emin misin?"],
    ["invites.revokeBody", () => texts.serverSettings.invites.revokeBody("abc"), "\"abc\" kodu artık çalışmayacak. Bu kodla henüz katılmamış olanlar katılamaz. Emin misin?"],
    ["share.statsIn", () => texts.share.statsIn(30, 1920, 1080, "4.2", "0.5", 1), "30 fps · 1920×1080 · 4.2 Mbit · kayıp %0.5 · donma 1"],
    ["share.statsOut", () => texts.share.statsOut(60, "2.5", "6.0"), "60 fps · 2.5/6.0 Mbit"],
    ["chat.typing3", () => texts.chat.typing3("Ali", "Veli", "Can"), "Ali, Veli ve Can yazıyor…"],
    ["chat.tooLong", () => texts.chat.tooLong(4123), "Mesaj çok uzun (4123/4000)"],
    ["updates.countdown", () => texts.updates.countdown("0.1.22", 5), "Kestro 0.1.22 sürümüne güncelleniyor, 5 saniye sonra yeniden başlayacak."],
    ["files.progress", () => texts.files.progress(40), "Yükleniyor %40"],
  ])("%s", (_, format, expected) => {
    expect(format()).toBe(expected);
  });
});

describe("errorText", () => {
  it.each<[unknown, string]>([
    [undefined, "Bir şeyler ters gitti"],
    [null, "Bir şeyler ters gitti"],
    [{ code: 40000 }, "Girilen bilgiler geçersiz"],
    [{ code: 40100 }, "Oturumun geçersiz, tekrar giriş yap"],
    [{ code: 40300 }, "Bunun için iznin yok"],
    [{ code: 40301 }, "Sunucunun planı buna izin vermiyor"],
    [{ code: 40400 }, "Bulunamadı"],
    [{ code: 42900 }, "Çok hızlısın, biraz bekle"],
    [{ code: 50000 }, "Sunucuda bir hata oluştu"],
    [{ code: 50300 }, "Sunucuda bir hata oluştu"],
    [{ code: 40999 }, "Bir şeyler ters gitti"],
    [{ code: 10001 }, "Sunucuya ulaşılamıyor"],
    [{ code: 10002 }, "Sunucu zamanında yanıt vermedi"],
    [{ code: 10003 }, "Oturum kapalı, tekrar giriş yap"],
    [{ code: 10009 }, "Oturum kapalı, tekrar giriş yap"],
    [{ code: 10004 }, "Sunucu adresi kullanılamıyor"],
    [{ code: 10005 }, "Sunucunun yanıtı anlaşılamadı; uygulamayı güncellemen gerekebilir"],
    [{ code: 10010 }, "Sunucunun yanıtı anlaşılamadı; uygulamayı güncellemen gerekebilir"],
    [{ code: 10006 }, "Kayıtlı bilgilere erişilemedi"],
    [{ code: 10007 }, "Ses kanalına bağlanılamadı"],
    [{ code: 10008 }, "Ses cihazında bir sorun var"],
    [{ code: 10011 }, "Önce bir ses kanalına katıl"],
    [{ code: 10012 }, "Dosya indirilemeyecek kadar büyük"],
    [{ code: 10013 }, "Diskte bu dosyaya yetecek yer yok"],
    [{ code: 10101 }, "Yayın penceresi açılamadı"],
    [{ code: 10102 }, texts.share.screenPermission],
    [{ code: "notImplemented" }, "Bu özellik henüz bağlanmadı"],
    [{ code: "unknown" }, "Bir şeyler ters gitti"],
    [{ code: "toString" }, "Bir şeyler ters gitti"],
    [{ code: 10099 }, "Bir şeyler ters gitti"],
  ])("%j", (error, expected) => {
    expect(errorText(error as never)).toBe(expected);
  });

  it("never shows the error's own message", () => {
    expect(errorText({ code: 40000, message: "content: must be at most 4000 characters" })).toBe(
      "Girilen bilgiler geçersiz",
    );
  });
});
