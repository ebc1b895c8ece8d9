// Time, date, percentage and size formats for tr-TR. "Today" and "yesterday"
// are local calendar days; `now` is a parameter so callers and tests can pin it.

const timeFormat = new Intl.DateTimeFormat("tr-TR", { hour: "2-digit", minute: "2-digit" });
const fullFormat = new Intl.DateTimeFormat("tr-TR", { dateStyle: "full", timeStyle: "short" });
const shortDate = new Intl.DateTimeFormat("tr-TR", { day: "2-digit", month: "2-digit", year: "numeric" });
const longDate = new Intl.DateTimeFormat("tr-TR", { day: "numeric", month: "long", year: "numeric" });
const trNumber0 = new Intl.NumberFormat("tr-TR", { maximumFractionDigits: 0 });
const trNumber1 = new Intl.NumberFormat("tr-TR", { maximumFractionDigits: 1 });

function dayKey(t: number): string {
  const d = new Date(t);
  return d.getFullYear() + "-" + d.getMonth() + "-" + d.getDate();
}

type Day = "today" | "yesterday" | "earlier";

function whichDay(t: number, now: number): Day {
  if (dayKey(t) === dayKey(now)) return "today";
  // Step back one calendar day (not 24 hours, which breaks across DST changes).
  const y = new Date(now);
  y.setDate(y.getDate() - 1);
  return dayKey(t) === dayKey(y.getTime()) ? "yesterday" : "earlier";
}

export function formatTime(t: number): string {
  return timeFormat.format(t);
}

export function formatFullDateTime(t: number): string {
  return fullFormat.format(t);
}

export function formatMessageTime(t: number, now: number = Date.now()): string {
  switch (whichDay(t, now)) {
    case "today":
      return formatTime(t);
    case "yesterday":
      return "Dün " + formatTime(t);
    case "earlier":
      return shortDate.format(t) + " " + formatTime(t);
  }
}

export function formatDayLabel(t: number, now: number = Date.now()): string {
  switch (whichDay(t, now)) {
    case "today":
      return "Bugün";
    case "yesterday":
      return "Dün";
    case "earlier":
      return longDate.format(t);
  }
}

export function formatPercent(f: number): string {
  return "%" + Math.round(f * 100);
}

const UNITS = ["B", "KB", "MB", "GB"] as const;

export function formatBytes(n: number): string {
  let value = Number.isFinite(n) && n > 0 ? n : 0;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  const format = unit === 0 || value >= 10 ? trNumber0 : trNumber1;
  return format.format(value) + " " + UNITS[unit];
}

// Case changes of names and search terms follow Turkish rules: i ↔ İ, ı ↔ I.
export function trUpper(text: string): string {
  return text.toLocaleUpperCase("tr-TR");
}

export function trLower(text: string): string {
  return text.toLocaleLowerCase("tr-TR");
}
