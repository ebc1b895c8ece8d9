// The RTP packets of a capture (`tcpdump -i any -w`): SRTP encrypts the payload only, so each
// packet's header says its stream, sequence number, timestamp and, in the one-byte header
// extension of one byte, the audio level the sender measured (RFC 6464, -dBov).
import { readFileSync } from "node:fs";

// Opus packets (payload type 111) sent on this machine, grouped by stream: {key, packets:
// [{at (ms of the wall clock), seq, ts, level (dBov, or null), size}]}. A packet seen twice
// (leaving and entering) counts once, when first seen.
export function rtpStreams(file) {
  const b = readFileSync(file);
  if (b.length < 24) return [];
  const le = b.readUInt32LE(0) === 0xa1b2c3d4 || b.readUInt32LE(0) === 0xa1b23c4d;
  const nano = (le ? b.readUInt32LE(0) : b.readUInt32BE(0)) === 0xa1b23c4d;
  const u32 = (o) => (le ? b.readUInt32LE(o) : b.readUInt32BE(o));
  const link = u32(20);
  const streams = new Map();
  for (let o = 24; o + 16 <= b.length;) {
    const at = u32(o) * 1000 + u32(o + 4) / (nano ? 1e6 : 1e3);
    const len = u32(o + 8);
    const p = o + 16;
    o = p + len;
    if (o > b.length) break;
    let ip, type, proto;
    if (link === 276) { proto = b.readUInt16BE(p); type = b[p + 10]; ip = p + 20; }
    else if (link === 113) { type = b.readUInt16BE(p); proto = b.readUInt16BE(p + 14); ip = p + 16; }
    else continue;
    if (proto !== 0x0800 || (type !== 0 && type !== 4)) continue; // IPv4, to this host or from it
    if (b[ip + 9] !== 17) continue;
    const udp = ip + (b[ip] & 0x0f) * 4;
    const rtp = udp + 8;
    if (rtp + 12 > o || (b[rtp] & 0xc0) !== 0x80 || (b[rtp + 1] & 0x7f) !== 111) continue;
    const key = `${b.readUInt16BE(udp)}>${b.readUInt16BE(udp + 2)}/${b.readUInt32BE(rtp + 8)}`;
    let level = null;
    if (b[rtp] & 0x10) {
      let x = rtp + 12 + (b[rtp] & 0x0f) * 4;
      if (x + 4 <= o && b.readUInt16BE(x) === 0xbede) {
        const end = Math.min(o, x + 4 + b.readUInt16BE(x + 2) * 4);
        for (x += 4; x < end;) {
          if (b[x] === 0) { x++; continue; }
          const size = (b[x] & 0x0f) + 1;
          if (size === 1) level = b[x + 1] & 0x7f;
          x += 1 + size;
        }
      }
    }
    if (!streams.has(key)) streams.set(key, []);
    const list = streams.get(key);
    const seq = b.readUInt16BE(rtp + 2);
    if (list.length && list[list.length - 1].seq === seq) continue; // the same packet seen again
    list.push({ at, seq, ts: b.readUInt32BE(rtp + 4), level, size: b.readUInt16BE(udp + 4) - 8 });
  }
  return [...streams].map(([key, packets]) => ({ key, packets }));
}
