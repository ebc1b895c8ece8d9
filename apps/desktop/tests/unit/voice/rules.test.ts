import { describe, expect, it } from "vitest";
import {
  acceptsDrop,
  BARS_LIT,
  COLORS,
  connectionQuality,
  correctChoice,
  inlineRect,
  isOwnWindow,
  lockHint,
  qualityColor,
  resolutionLock,
  sentResolution,
  shownAudio,
  SIGNAL_BARS,
  sparkline,
  statColor,
  voiceLine,
  type Quality,
} from "../../../src/components/voice/rules";
import { texts } from "../../../src/lib/texts";
import type { ConnectionState, VoiceConnection } from "../../../src/lib/types";
import { guild } from "../fixtures/guild";

const sample = (lossInPct: number, lossOutPct = 0) => ({ lossInPct, lossOutPct });

describe("the panel's state line", () => {
  it.each<[VoiceConnection, boolean, string, VoiceConnection]>([
    ["connected", false, "Ses bağlı", "connected"],
    // Without the sound server the call says so, in a connection's warning colour.
    ["connected", true, "Ses sunucusuna bağlanıyor…", "reconnecting"],
    // The call's own state goes first while it is not connected.
    ["reconnecting", true, "Yeniden bağlanıyor…", "reconnecting"],
    ["connecting", true, "Bağlanıyor…", "connecting"],
  ])("%s, sound server lost: %s", (voice, lost, text, colorOf) => {
    expect(voiceLine(voice, lost)).toEqual({ text, colorOf });
  });
});

describe("Kestro's own window", () => {
  const source = (kind: string, app: string | null, own?: boolean) => ({
    kind, id: "1", title: "t", primary: false, width: null, height: null, app, ...(own === undefined ? {} : { own }),
  });
  it.each<[string, ReturnType<typeof source>, boolean]>([
    ["a window the engine marks as Kestro's", source("window", "WebKitWebProces", true), true],
    // The process name decides nothing: Kestro may run under any name, and a program of that
    // name is not Kestro.
    ["a window of a program named kestro", source("window", "kestro"), false],
    ["a window the engine does not mark", source("window", "Kod", false), false],
    ["a screen", source("screen", null, true), false],
  ])("%s", (_, s, own) => {
    expect(isOwnWindow(s)).toBe(own);
  });
});

describe("connection quality", () => {
  it.each<[string, VoiceConnection, ConnectionState, number | null, ReturnType<typeof sample> | null, Quality]>([
    ["voice still connecting", "connecting", "connected", 20, sample(0), "poor"],
    ["voice reconnecting", "reconnecting", "connected", 20, sample(0), "poor"],
    ["gateway reconnecting", "connected", "reconnecting", 20, sample(0), "poor"],
    ["no ping and no sample yet", "connected", "connected", null, null, "unknown"],
    ["no ping with a bad sample", "connected", "connected", null, sample(9), "unknown"],
    ["60 ms without loss", "connected", "connected", 60, sample(0), "good"],
    ["61 ms without loss", "connected", "connected", 61, sample(0), "fair"],
    ["50 ms at exactly 1 % loss", "connected", "connected", 50, sample(1), "good"],
    ["50 ms at 1.2 % incoming loss", "connected", "connected", 50, sample(1.2), "fair"],
    ["50 ms at 1.2 % outgoing loss", "connected", "connected", 50, sample(0, 1.2), "fair"],
    ["50 ms at exactly 5 % loss", "connected", "connected", 50, sample(5), "fair"],
    ["50 ms at 6 % loss", "connected", "connected", 50, sample(6), "poor"],
    ["120 ms", "connected", "connected", 120, sample(0), "fair"],
    ["121 ms", "connected", "connected", 121, sample(0), "poor"],
    ["no sample counts as no loss", "connected", "connected", 30, null, "good"],
  ])("%s", (_name, voice, connection, ping, latest, expected) => {
    expect(connectionQuality(voice, connection, ping, latest)).toBe(expected);
  });

  it.each<[VoiceConnection, Quality, string, number]>([
    ["connected", "good", COLORS.ok, 3],
    ["connected", "fair", COLORS.warn, 2],
    ["connected", "poor", COLORS.danger, 1],
    ["connected", "unknown", COLORS.text2, 0],
    ["reconnecting", "poor", COLORS.warn, 1],
    ["connecting", "poor", COLORS.warn, 1],
  ])("%s and %s: colour %s with %i bars lit", (voice, quality, colour, bars) => {
    expect(qualityColor(voice, quality)).toBe(colour);
    expect(BARS_LIT[quality]).toBe(bars);
  });

  it("draws three rising bars in the 18 by 18 box", () => {
    expect(SIGNAL_BARS).toEqual([
      { x: 2, y: 12, width: 3.5, height: 4, rx: 1 },
      { x: 7.5, y: 8, width: 3.5, height: 8, rx: 1 },
      { x: 13, y: 4, width: 3.5, height: 12, rx: 1 },
    ]);
    for (const bar of SIGNAL_BARS) expect(bar.y + bar.height).toBe(16);
  });

  it.each<[number | null, string]>([
    [null, COLORS.text3],
    [Number.NaN, COLORS.text3],
    [60, COLORS.ok],
    [60.5, COLORS.warn],
    [120, COLORS.warn],
    [121, COLORS.danger],
  ])("a ping of %s has the colour %s", (value, colour) => {
    expect(statColor(value, 60, 120)).toBe(colour);
  });
});

describe("sparkline geometry", () => {
  it("scales to 1.1 times the largest value and aligns a short series right", () => {
    // top = 1.1 * 100 = 110; height 18: y = 17 - v / 110 * 16.
    const shape = sparkline([{ values: [50, 100], color: "a" }], 35, 20, 18);
    expect(shape.lines).toEqual([{ points: "194.1,9.7 200,2.5", color: "a" }]);
    expect(shape.dots).toEqual([]);
    expect(shape.baseY).toBe(17.5);
  });

  it("uses the floor when every value is below it", () => {
    // top = 1.1 * 20 = 22; height 32 (the default): y = 31 - v / 22 * 30.
    const shape = sparkline([{ values: [0, 11], color: "a" }], 3, 20);
    expect(shape.lines[0]?.points).toBe("100,31 200,16");
    expect(shape.baseY).toBe(31.5);
  });

  // Every value is 5 with no floor: top 5.5, height 10, so y = 9 - 5 / 5.5 * 8 = 1.7.
  it.each<[string, (number | null)[], string[], number[]]>([
    ["a lone value between nulls is a dot", [null, 5, null], [], [100]],
    ["a null breaks the line in two", [5, 5, null, 5, 5], ["0,1.7 50,1.7", "150,1.7 200,1.7"], []],
    ["runs of one at both ends are dots", [5, null, null, null, 5], [], [0, 200]],
    ["non-finite values break like null", [5, Number.POSITIVE_INFINITY, 5], [], [0, 200]],
  ])("%s", (_name, values, lines, dotXs) => {
    const shape = sparkline([{ values, color: "c" }], values.length, 0, 10);
    expect(shape.lines.map((l) => l.points)).toEqual(lines);
    expect(shape.dots).toEqual(dotXs.map((cx) => ({ cx, cy: 1.7, color: "c" })));
  });

  it("shares one scale between series and keeps each series' colour", () => {
    const shape = sparkline(
      [
        { values: [1, 2], color: "in" },
        { values: [10, 10], color: "out" },
      ],
      2,
      2,
      12,
    );
    // top = 11: the larger series reaches near the top, the smaller stays low.
    expect(shape.lines).toEqual([
      { points: "0,10.1 200,9.2", color: "in" },
      { points: "0,1.9 200,1.9", color: "out" },
    ]);
  });

  it("keeps only the last slots of a longer series and a single slot at x 0", () => {
    expect(sparkline([{ values: [1, 2, 3], color: "a" }], 2, 0, 10).lines[0]?.points.split(" ").map((p) => p.split(",")[0])).toEqual([
      "0",
      "200",
    ]);
    expect(sparkline([{ values: [3], color: "a" }], 1, 0, 10).dots).toEqual([{ cx: 0, cy: 1.7, color: "a" }]);
  });
});

describe("inline stage rectangle", () => {
  it.each<[string, [number, number, number, number], number | undefined, [number, number, number, number]]>([
    ["device pixel ratio 2", [10.3, 20.6, 300.4, 168.9], 2, [21, 41, 601, 338]],
    ["ratio 1", [10.3, 20.6, 300.4, 168.9], 1, [10, 21, 300, 169]],
    ["no ratio counts as 1", [10.4, 0, 5, 5], undefined, [10, 0, 5, 5]],
    ["a zero ratio counts as 1", [3, 3, 3, 3], 0, [3, 3, 3, 3]],
    ["negative positions become 0", [-12.2, -0.4, 80, 45], 1.5, [0, 0, 120, 68]],
  ])("%s", (_name, [x, y, width, height], ratio, [ex, ey, ew, eh]) => {
    expect(inlineRect({ x, y, width, height }, ratio)).toEqual({ x: ex, y: ey, width: ew, height: eh });
  });
});

describe("share picker locks", () => {
  const { locked, serverLocked } = texts.share;

  it.each<[string, string, string | null]>([
    ["free", "auto", null],
    ["free", "720p", null],
    ["free", "1080p", locked],
    ["free", "1440p", serverLocked],
    ["free", "source", serverLocked],
    ["standard", "1080p", null],
    ["standard", "1440p", serverLocked],
    ["internal", "1080p", null],
    ["internal", "source", serverLocked],
  ])("%s plan: %s", (plan, resolution, hint) => {
    expect(resolutionLock(plan, resolution)).toBe(hint);
  });

  it.each<[string, string, number, string | null]>([
    ["free", "720p", 30, null],
    ["free", "720p", 60, serverLocked],
    ["standard", "1080p", 60, serverLocked],
    ["standard", "auto", 30, null],
    ["internal", "auto", 60, serverLocked],
  ])("%s plan: %s at %i fps", (plan, resolution, fps, hint) => {
    expect(lockHint(plan, resolution, fps)).toBe(hint);
  });

  it.each<[string, { resolution: string; fps: number }, { resolution: string; fps: number }]>([
    ["standard", { resolution: "1440p", fps: 60 }, { resolution: "auto", fps: 30 }],
    ["free", { resolution: "1080p", fps: 15 }, { resolution: "auto", fps: 15 }],
    ["free", { resolution: "720p", fps: 60 }, { resolution: "720p", fps: 30 }],
    ["standard", { resolution: "1080p", fps: 30 }, { resolution: "1080p", fps: 30 }],
  ])("%s plan corrects %j to %j", (plan, stored, corrected) => {
    expect(correctChoice(plan, stored)).toEqual(corrected);
  });

  it.each<[string, string, string]>([
    ["free", "auto", "720p"],
    ["standard", "auto", "1080p"],
    ["internal", "auto", "1080p"],
    ["standard", "720p", "720p"],
  ])("%s plan sends %s as %s", (plan, resolution, sent) => {
    expect(sentResolution(plan, resolution)).toBe(sent);
  });

  it.each<[string, string, string]>([
    ["screen", "app", "system"],
    ["screen", "none", "none"],
    ["window", "app", "app"],
    ["window", "system", "system"],
  ])("a %s with stored audio %s shows %s", (kind, audio, shown) => {
    expect(shownAudio(kind, audio)).toBe(shown);
  });
});

describe("voice member drops", () => {
  // In the fixture guild user 1 owns it; 320 holds at most 2.
  const withStates = (states: Array<[string, string]>) => {
    const g = guild();
    g.voiceStates = states.map(([userId, channelId]) => ({ ...g.voiceStates[0]!, userId, channelId }));
    return g;
  };
  const channelOf = (g: ReturnType<typeof guild>, id: string) => g.channels.find((c) => c.id === id)!;

  it.each<[string, Array<[string, string]>, string, string, string, boolean]>([
    ["oneself to an open channel", [["1", "321"]], "1", "321", "322", true],
    ["oneself to the channel one is in", [["1", "321"]], "1", "321", "321", false],
    ["oneself to a full channel", [["1", "321"], ["2", "320"], ["3", "320"]], "1", "321", "320", false],
    ["another member as owner", [["2", "321"]], "2", "321", "322", true],
    ["another member to a full channel", [["2", "321"], ["3", "320"], ["4", "320"]], "2", "321", "320", false],
  ])("%s", (_name, states, userId, from, to, accepted) => {
    const g = withStates(states);
    g.permissions = "16777216";
    g.channelPermissions = [];
    expect(acceptsDrop(g, "1", { guildId: "100", userId, fromChannelId: from }, channelOf(g, to))).toBe(accepted);
  });

  it("refuses a record of another guild", () => {
    const g = withStates([["2", "321"]]);
    g.permissions = "16777216";
    expect(acceptsDrop(g, "1", { guildId: "999", userId: "2", fromChannelId: "321" }, channelOf(g, "322"))).toBe(false);
  });
});
