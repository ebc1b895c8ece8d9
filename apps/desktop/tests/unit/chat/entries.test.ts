// The message list's rows: day separators, groups of one sender's messages
// and mention marks, and the fitted size of inline images.
import { describe, expect, it } from "vitest";
import { OVERSCAN_PX, buildEntries, estimateEntrySize, fitImage, rowsToDraw, type ListEntry } from "../../../src/components/chat/entries";
import type { EntryState, LogEntry } from "../../../src/lib/state/logs.svelte";

const ME = "10";
const NOW = new Date(2026, 11, 15, 12, 0).getTime();

/** "10:06" today, or "d-1 23:59" for a day earlier. */
function at(when: string): number {
  const [day, time] = when.includes(" ") ? when.split(" ") : ["d", when];
  const back = day === "d" ? 0 : Number(day!.slice(2));
  const [h, m] = time!.split(":").map(Number);
  return new Date(2026, 11, 15 - back, h, m).getTime();
}

function entry(key: string, author: string, when: string, state: EntryState = "sent", mentions: string[] = []): LogEntry {
  return {
    key,
    message: { id: key, channelId: "1", authorId: author, content: key, nonce: null, editedAt: null, attachments: [], mentions },
    state,
    nonce: null,
    error: null,
    at: at(when),
  };
}

/** Rows as short marks: "|Bugün" for a day, "a" for a new group, "+a" for a grouped row, "!" for a mention. */
function shape(entries: ListEntry[]): string[] {
  return entries.slice(1).map((e) => {
    if (e.kind === "day") return "|" + e.label;
    if (e.kind === "message") return (e.grouped ? "+" : "") + e.key + (e.mention ? "!" : "");
    return "top";
  });
}

describe("message list rows", () => {
  it("starts with the top row, also for an empty log", () => {
    expect(buildEntries([], ME, NOW)).toEqual([{ kind: "top", key: "top" }]);
  });

  const cases: Array<[string, LogEntry[], string[]]> = [
    [
      "one author at 10:00, 10:06 and 10:14: a group of two, then a new group",
      [entry("a", "2", "10:00"), entry("b", "2", "10:06"), entry("c", "2", "10:14")],
      ["|Bugün", "a", "+b", "c"],
    ],
    [
      "just under seven minutes groups, seven minutes exactly does not",
      [entry("a", "2", "10:00"), entry("b", "2", "10:06"), entry("c", "2", "10:13")],
      ["|Bugün", "a", "+b", "c"],
    ],
    [
      "another author breaks the group",
      [entry("a", "2", "10:00"), entry("b", "3", "10:01"), entry("c", "2", "10:02")],
      ["|Bugün", "a", "b", "c"],
    ],
    [
      "a message after a failed one of the same author starts a new group",
      [entry("a", "10", "10:00", "failed"), entry("b", "10", "10:01", "pending")],
      ["|Bugün", "a", "b"],
    ],
    [
      "pending messages group after a sent one",
      [entry("a", "10", "10:00"), entry("b", "10", "10:01", "pending")],
      ["|Bugün", "a", "+b"],
    ],
    [
      "the first message after midnight gets a separator and is never grouped",
      [entry("a", "2", "d-1 23:59"), entry("b", "2", "00:01")],
      ["|Dün", "a", "|Bugün", "b"],
    ],
    [
      "an older day shows its date",
      [entry("a", "2", "d-3 09:00"), entry("b", "2", "d-3 09:02")],
      ["|12 Aralık 2026", "a", "+b"],
    ],
    [
      "a mention of the user marks the row, but not the user's own",
      [entry("a", "2", "10:00", "sent", [ME]), entry("b", ME, "10:01", "sent", [ME]), entry("c", "2", "10:02", "sent", ["7"])],
      ["|Bugün", "a!", "b", "c"],
    ],
  ];

  it.each(cases)("%s", (_, items, expected) => {
    expect(shape(buildEntries(items, ME, NOW))).toEqual(expected);
  });

  it("keys a day separator by the row after it", () => {
    const keys = buildEntries([entry("a", "2", "d-1 10:00"), entry("b", "2", "10:00")], ME, NOW).map((e) => e.key);
    expect(keys).toEqual(["top", "day:a", "a", "day:b", "b"]);
  });
});

describe("inline image size", () => {
  it.each([
    [1600, 900, 400, 225],
    [200, 600, 100, 300],
    [100, 50, 100, 50],
    [4000, 1, 400, 1],
  ])("%i by %i is drawn at %i by %i", (w, h, ew, eh) => {
    expect(fitImage(w, h)).toEqual({ width: ew, height: eh });
  });
});

describe("rows drawn beyond the view", () => {
  const LONG = 1082; // a message at the length bound, as drawn
  // [name, row sizes, first and last row in view, expected first and last drawn]
  const cases: Array<[string, number[], [number, number], [number, number]]> = [
    ["ordinary rows: ten beyond each edge", Array(40).fill(26), [15, 24], [5, 34]],
    ["fewer rows than the overscan: up to the ends", Array(8).fill(70), [3, 4], [0, 7]],
    ["rows at the length bound: one beyond each edge", Array(40).fill(LONG), [20, 20], [19, 21]],
    ["long rows above, ordinary below", [...Array(20).fill(LONG), ...Array(20).fill(26)], [20, 24], [19, 34]],
  ];
  it.each(cases)("%s", (_, sizes, [startIndex, endIndex], [first, last]) => {
    const rows = rowsToDraw({ startIndex, endIndex, overscan: 10, count: sizes.length }, (i) => sizes[i]!);
    expect([rows[0], rows.at(-1), rows.length]).toEqual([first, last, last - first + 1]);
  });

  it("guesses a message at the length bound as tall as the rows it takes, so that a first draw does not fill the view with such rows", () => {
    const long = buildEntries([{ ...entry("1", "2", "10:00"), message: { ...entry("1", "2", "10:00").message, content: "<@1> ".repeat(10_000) } }], ME, NOW)[2];
    expect(estimateEntrySize(long, false, false)).toBeGreaterThan(OVERSCAN_PX);
    expect(estimateEntrySize(buildEntries([entry("1", "2", "10:00")], ME, NOW)[2], false, false)).toBe(70);
  });
});
