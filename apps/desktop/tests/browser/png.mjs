// Reads PNG screenshots (8-bit RGB or RGBA, as Chromium and cairo write them)
// into pixels, enough to check what was painted.
import { inflateSync } from "node:zlib";

/**
 * The pixels of an 8-bit RGB or RGBA PNG, as Chromium writes screenshots.
 * @param {Buffer} png
 */
export function decodePng(png) {
  let offset = 8;
  let width = 0;
  let height = 0;
  let channels = 0;
  const data = [];
  while (offset < png.length) {
    const length = png.readUInt32BE(offset);
    const type = png.toString("latin1", offset + 4, offset + 8);
    const chunk = png.subarray(offset + 8, offset + 8 + length);
    if (type === "IHDR") {
      width = chunk.readUInt32BE(0);
      height = chunk.readUInt32BE(4);
      if (chunk[8] !== 8 || chunk[12] !== 0) throw new Error("only 8-bit, non-interlaced PNGs are read");
      channels = chunk[9] === 6 ? 4 : chunk[9] === 2 ? 3 : 0;
      if (channels === 0) throw new Error(`colour type ${chunk[9]} is not read`);
    } else if (type === "IDAT") data.push(chunk);
    else if (type === "IEND") break;
    offset += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const out = Buffer.alloc(height * stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    for (let x = 0; x < stride; x++) {
      const at = y * (stride + 1) + 1 + x;
      const left = x >= channels ? out[y * stride + x - channels] : 0;
      const up = y > 0 ? out[(y - 1) * stride + x] : 0;
      const corner = x >= channels && y > 0 ? out[(y - 1) * stride + x - channels] : 0;
      let predicted = 0;
      if (filter === 1) predicted = left;
      else if (filter === 2) predicted = up;
      else if (filter === 3) predicted = Math.floor((left + up) / 2);
      else if (filter === 4) {
        const p = left + up - corner;
        const [pa, pb, pc] = [Math.abs(p - left), Math.abs(p - up), Math.abs(p - corner)];
        predicted = pa <= pb && pa <= pc ? left : pb <= pc ? up : corner;
      }
      out[y * stride + x] = ((raw[at] ?? 0) + predicted) & 0xff;
    }
  }
  /** @param {number} x @param {number} y @returns {[number, number, number]} */
  const at = (x, y) => {
    const i = Math.round(y) * stride + Math.round(x) * channels;
    return [out[i] ?? 0, out[i + 1] ?? 0, out[i + 2] ?? 0];
  };
  return { width, height, at };
}

/**
 * The colour of the top-left pixel, as "#rrggbb".
 * @param {Buffer} png
 */
export function firstPixel(png) {
  const hex = (/** @type {number} */ v) => v.toString(16).padStart(2, "0");
  return "#" + decodePng(png).at(0, 0).map(hex).join("");
}
