// What the private X server's screen shows, read through kestro-test-x-look: the top-level
// windows, a rectangle's pixels, and the colours of the media server's test pattern among them.
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";

// The mapped top-level windows: {id, name, x, y, width, height}.
export const windows = (look) =>
  execFileSync(look, ["windows"], { encoding: "utf8" })
    .split("\n")
    .filter((line) => line !== "")
    .map((line) => JSON.parse(line));

// Grabs the root's pixels in `rect` ({x, y, width, height}, cut to the screen) into a PPM file.
export const grab = (look, rect, file, screen = { width: 1600, height: 1000 }) => {
  const x = Math.max(0, Math.round(rect.x));
  const y = Math.max(0, Math.round(rect.y));
  const width = Math.min(screen.width - x, Math.round(rect.width));
  const height = Math.min(screen.height - y, Math.round(rect.height));
  execFileSync(look, ["grab", x, y, width, height, file].map(String));
  return { x, y, width, height };
};

export const closeWindow = (look, id) => execFileSync(look, ["close", String(id)]);

// A binary PPM as {width, height, at(x, y) → [r, g, b]}.
export const readPpm = (file) => {
  const data = readFileSync(file);
  const header = /^P6\s+(\d+)\s+(\d+)\s+255\s/.exec(data.subarray(0, 32).toString("latin1"));
  if (!header) throw new Error(`${file}: not a PPM`);
  const width = Number(header[1]);
  const height = Number(header[2]);
  const start = header[0].length;
  return { width, height, at: (x, y) => [...data.subarray(start + (y * width + x) * 3, start + (y * width + x) * 3 + 3)] };
};

// The saturated hue a pixel shows ("red", "yellow", "green", "cyan", "blue", "magenta"), or
// null for greys, white, black and the page's muted tones.
export const hue = ([r, g, b]) => {
  const max = Math.max(r, g, b);
  if (max - Math.min(r, g, b) < 120) return null;
  const high = [r, g, b].map((c) => c >= max * 0.6);
  return { "100": "red", "110": "yellow", "010": "green", "011": "cyan", "001": "blue", "101": "magenta" }[high.map(Number).join("")];
};

// The share of `image`'s pixels in `rect` (the whole image unless given) that show each
// saturated hue, sampled every fourth pixel each way.
export const hueShares = (image, rect = { x: 0, y: 0, width: image.width, height: image.height }) => {
  const counts = {};
  let total = 0;
  for (let y = rect.y; y < rect.y + rect.height; y += 4)
    for (let x = rect.x; x < rect.x + rect.width; x += 4) {
      total++;
      const h = hue(image.at(x, y));
      if (h) counts[h] = (counts[h] ?? 0) + 1;
    }
  return Object.fromEntries(Object.entries(counts).map(([h, n]) => [h, n / total]));
};

// The hues that cover at least `share` of the pixels: the pattern's six coloured bars each
// cover an eighth of its upper three quarters, so a stream drawn there shows most of them.
export const barHues = (shares, share = 0.02) => Object.keys(shares).filter((h) => shares[h] >= share).sort();

// The share of the pixels in `rect` within `tolerance` of `rgb` on every channel.
export const shareNear = (image, rect, rgb, tolerance = 40) => {
  let near = 0;
  let total = 0;
  for (let y = rect.y; y < rect.y + rect.height; y++)
    for (let x = rect.x; x < rect.x + rect.width; x++) {
      total++;
      const p = image.at(x, y);
      if (p.every((c, i) => Math.abs(c - rgb[i]) <= tolerance)) near++;
    }
  return total === 0 ? 0 : near / total;
};
