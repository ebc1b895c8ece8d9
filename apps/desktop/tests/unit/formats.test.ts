// Runs with TZ=Europe/Berlin (set by the test script) so that calendar days
// and the spring DST change are fixed.
import { describe, expect, it } from "vitest";
import {
  formatBytes, formatDayLabel, formatFullDateTime, formatMessageTime, formatPercent, formatTime, trLower, trUpper,
} from "../../src/lib/formats";

const local = (y: number, mo: number, d: number, h = 0, mi = 0) => new Date(y, mo - 1, d, h, mi).getTime();

describe("time and date formats", () => {
  it("runs in the pinned zone", () => {
    expect(Intl.DateTimeFormat().resolvedOptions().timeZone).toBe("Europe/Berlin");
  });

  const now = local(2026, 3, 30, 0, 30); // the night after the clocks went forward
  it.each<[string, number, string, string]>([
    ["today", local(2026, 3, 30, 0, 5), "00:05", "Bugün"],
    ["yesterday across the short DST day", local(2026, 3, 29, 0, 10), "Dün 00:10", "Dün"],
    ["yesterday just before midnight", local(2026, 3, 29, 23, 59), "Dün 23:59", "Dün"],
    ["two days ago", local(2026, 3, 28, 23, 50), "28.03.2026 23:50", "28 Mart 2026"],
    ["an earlier year", local(2025, 1, 3, 9, 5), "03.01.2025 09:05", "3 Ocak 2025"],
  ])("%s", (_, t, messageTime, dayLabel) => {
    expect(formatMessageTime(t, now)).toBe(messageTime);
    expect(formatDayLabel(t, now)).toBe(dayLabel);
  });

  it("writes hours and minutes with two digits, and the full date with its weekday", () => {
    expect(formatTime(local(2026, 1, 3, 9, 5))).toBe("09:05");
    expect(formatFullDateTime(local(2026, 1, 3, 9, 5))).toBe("3 Ocak 2026 Cumartesi 09:05");
  });
});

describe("number formats", () => {
  it.each<[number, string]>([
    [0.454, "%45"],
    [1, "%100"],
    [0, "%0"],
  ])("percent %d", (f, expected) => {
    expect(formatPercent(f)).toBe(expected);
  });

  it.each<[number, string]>([
    [0, "0 B"],
    [512, "512 B"],
    [1023, "1.023 B"],
    [1024, "1 KB"],
    [1536, "1,5 KB"],
    [10 * 1024 - 1, "10 KB"],
    [10_485_760, "10 MB"],
    [1.25 * 1024 ** 3, "1,3 GB"],
    [5000 * 1024 ** 3, "5.000 GB"], // no unit above GB
    [Number.NaN, "0 B"],
  ])("bytes %d", (n, expected) => {
    expect(formatBytes(n)).toBe(expected);
  });
});

describe("Turkish case rules", () => {
  it.each<[string, string, string]>([
    ["istanbul", "İSTANBUL", "istanbul"],
    ["ILIK", "ILIK", "ılık"],
    ["Işıl İpek", "IŞIL İPEK", "ışıl ipek"],
  ])("%s", (text, upper, lower) => {
    expect(trUpper(text)).toBe(upper);
    expect(trLower(text)).toBe(lower);
  });
});
