// Reads the colour of the top-left pixel of a PNG screenshot (8-bit RGB or
// RGBA, as Chromium writes them), enough to check what was painted.
import { inflateSync } from "node:zlib";

/** @param {Buffer} png */
export function firstPixel(png) {
  let offset = 8;
  let width = 0;
  let colorType = 0;
  const data = [];
  while (offset < png.length) {
    const length = png.readUInt32BE(offset);
    const type = png.toString("latin1", offset + 4, offset + 8);
    const chunk = png.subarray(offset + 8, offset + 8 + length);
    if (type === "IHDR") {
      width = chunk.readUInt32BE(0);
      if (chunk[8] !== 8) throw new Error("only 8-bit PNGs are read");
      colorType = chunk[9] ?? 0;
    } else if (type === "IDAT") data.push(chunk);
    else if (type === "IEND") break;
    offset += 12 + length;
  }
  if (width === 0) throw new Error("no image header");
  const raw = inflateSync(Buffer.concat(data));
  const channels = colorType === 6 ? 4 : colorType === 2 ? 3 : 0;
  if (channels === 0) throw new Error(`colour type ${colorType} is not read`);
  // Every PNG filter predicts the first pixel of the first row from zeros, so
  // its bytes (after the row's filter byte) are stored as they are.
  const hex = (/** @type {number} */ i) => (raw[1 + i] ?? 0).toString(16).padStart(2, "0");
  return "#" + hex(0) + hex(1) + hex(2);
}
