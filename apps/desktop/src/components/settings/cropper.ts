// The image cropper's geometry: the frame inside the stage, the cover scale,
// the clamped offset, zooming about a point and the rectangle that is cut.
import type { ImageKind } from "../../lib/backend";

export interface CropKind {
  round: boolean;
  /** Width over height. */
  aspect: number;
  maxWidth: number;
}

export const CROP_KINDS: Readonly<Record<ImageKind, CropKind>> = {
  avatar: { round: true, aspect: 1, maxWidth: 512 },
  icon: { round: true, aspect: 1, maxWidth: 512 },
  banner: { round: false, aspect: 7 / 2, maxWidth: 1400 },
  "guild-banner": { round: false, aspect: 7 / 2, maxWidth: 1400 },
};

export const MIN_ZOOM = 1;
export const MAX_ZOOM = 4;

export interface Frame {
  width: number;
  height: number;
  stageHeight: number;
}

export function frameFor(kind: CropKind, stageWidth: number): Frame {
  const width = Math.max(1, kind.round ? Math.min(stageWidth - 64, 256) : stageWidth - 40);
  const height = width / kind.aspect;
  return { width, height, stageHeight: height + (kind.round ? 64 : 96) };
}

export interface Size {
  width: number;
  height: number;
}

/** The scale at which the image just covers the frame. */
export function baseScale(image: Size, frame: Size): number {
  return Math.max(frame.width / image.width, frame.height / image.height);
}

export interface Point {
  x: number;
  y: number;
}

export function clampZoom(zoom: number): number {
  return Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, zoom));
}

/** Keeps the frame covered: the image centre may move only as far as the
 *  shown image overhangs the frame. */
export function clampOffset(offset: Point, image: Size, frame: Size, scale: number): Point {
  const limitX = Math.max(0, (image.width * scale - frame.width) / 2);
  const limitY = Math.max(0, (image.height * scale - frame.height) / 2);
  const clamp = (v: number, limit: number) => Math.min(limit, Math.max(-limit, v));
  return { x: clamp(offset.x, limitX), y: clamp(offset.y, limitY) };
}

/** Zooming about `p` (relative to the frame centre) keeps that point still. */
export function zoomAbout(offset: Point, p: Point, oldZoom: number, newZoom: number): Point {
  const f = newZoom / oldZoom;
  return { x: p.x - (p.x - offset.x) * f, y: p.y - (p.y - offset.y) * f };
}

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** The part of the image, in its own pixels, that the frame shows. */
export function sourceRect(image: Size, frame: Size, scale: number, offset: Point): Rect {
  const shownWidth = image.width * scale;
  const shownHeight = image.height * scale;
  const x = Math.max(0, (shownWidth / 2 - offset.x - frame.width / 2) / scale);
  const y = Math.max(0, (shownHeight / 2 - offset.y - frame.height / 2) / scale);
  return {
    x,
    y,
    width: Math.min(image.width - x, frame.width / scale),
    height: Math.min(image.height - y, frame.height / scale),
  };
}

export function outputSize(source: Rect, kind: CropKind): Size {
  const width = Math.max(1, Math.min(kind.maxWidth, Math.round(source.width)));
  return { width, height: Math.max(1, Math.round(width / kind.aspect)) };
}

/** The whole pipeline at rest: what an image gives at a zoom and offset. */
export function cropResult(kind: CropKind, image: Size, stageWidth: number, zoom = 1, offset: Point = { x: 0, y: 0 }) {
  const frame = frameFor(kind, stageWidth);
  const scale = baseScale(image, frame) * clampZoom(zoom);
  const source = sourceRect(image, frame, scale, clampOffset(offset, image, frame, scale));
  return { frame, source, output: outputSize(source, kind) };
}
