// The plan section's wording: limits, stream tiers and sizes as the overview shows them.
import { formatBytes } from "../../lib/formats";
import { planInfo, SERVER_STREAM_CAP, type StreamQuality } from "../../lib/rules";
import { texts } from "../../lib/texts";

const t = texts.serverSettings.plan;
const count = (n: number) => n.toLocaleString("tr-TR");

function heightLabel(height: number): string {
  if (!Number.isFinite(height)) return t.source;
  return height >= 2160 ? "4K" : height + "p";
}

export const tierLabel = (q: StreamQuality) => heightLabel(q.height) + " " + q.fps + " fps";

export interface PlanRow {
  label: string;
  value: string;
  extra: string | null;
}

/** The five rows of a known plan, or null for a plan the page does not know. */
export function planRows(plan: string, members: number, inVoice: number): { rows: PlanRow[]; overCap: boolean } | null {
  const info = planInfo(plan);
  if (!info) return null;
  const people = (limit: number | null) => (limit === null ? t.unlimited : t.people(count(limit)));
  const streams =
    info.stream.map(tierLabel).join(t.or) +
    ", " +
    (info.streams === null ? t.concurrentUnlimited : t.concurrent(count(info.streams)));
  const overCap = info.stream.some((q) => q.height > SERVER_STREAM_CAP.height || q.fps > SERVER_STREAM_CAP.fps);
  return {
    overCap,
    rows: [
      { label: t.members, value: people(info.members), extra: t.now(count(members)) },
      { label: t.voice, value: people(info.voice), extra: t.now(count(inVoice)) },
      { label: t.stream, value: streams, extra: null },
      { label: t.fileSize, value: t.perFile(formatBytes(info.fileBytes)), extra: null },
      { label: t.storage, value: info.storageBytes === null ? t.diskBound : t.total(formatBytes(info.storageBytes)), extra: null },
    ],
  };
}
