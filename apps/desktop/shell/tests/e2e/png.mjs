// Reads an 8-bit RGB or RGBA PNG (as cairo writes the web view's snapshot) into
// {width, height, at(x, y) → [r, g, b]}.
import { readFileSync } from "node:fs";
import { decodePng } from "../../../tests/browser/png.mjs";

export function readPng(file) {
  try {
    return decodePng(readFileSync(file));
  } catch (e) {
    throw new Error(`${file}: ${e.message}`);
  }
}
