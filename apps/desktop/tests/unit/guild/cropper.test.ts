import { describe, expect, it } from "vitest";
import {
  CROP_KINDS,
  baseScale,
  clampOffset,
  cropResult,
  frameFor,
  zoomAbout,
} from "../../../src/components/settings/cropper";
import type { ImageKind } from "../../../src/lib/backend";

describe("cropper geometry", () => {
  it.each<[ImageKind, number, { width: number; height: number; stageHeight: number }]>([
    ["icon", 480, { width: 256, height: 256, stageHeight: 320 }],
    ["avatar", 300, { width: 236, height: 236, stageHeight: 300 }],
    ["guild-banner", 480, { width: 440, height: 440 / 3.5, stageHeight: 440 / 3.5 + 96 }],
  ])("%s frame on a stage %i wide", (kind, stage, frame) => {
    expect(frameFor(CROP_KINDS[kind], stage)).toEqual(frame);
  });

  // [kind, image, stage width, zoom, offset, output]
  it.each<[ImageKind, [number, number], number, number, { x: number; y: number }, [number, number]]>([
    ["guild-banner", [300, 200], 480, 1, { x: 0, y: 0 }, [300, 86]],
    ["guild-banner", [300, 200], 700, 1, { x: 0, y: 0 }, [300, 86]],
    ["icon", [4000, 3000], 480, 1, { x: 0, y: 0 }, [512, 512]],
    ["avatar", [100, 100], 480, 1, { x: 0, y: 0 }, [100, 100]],
    ["avatar", [100, 100], 480, 4, { x: 0, y: 0 }, [25, 25]],
    ["banner", [7000, 2000], 480, 1, { x: 0, y: 0 }, [1400, 400]],
    // A far drag is clamped, so the cut stays inside the image.
    ["icon", [400, 200], 480, 1, { x: 9999, y: 9999 }, [200, 200]],
  ])("%s of %j on %i at zoom %d, offset %j gives %j", (kind, [w, h], stage, zoom, offset, [ow, oh]) => {
    const { source, output } = cropResult(CROP_KINDS[kind], { width: w, height: h }, stage, zoom, offset);
    expect(output).toEqual({ width: ow, height: oh });
    expect(source.x).toBeGreaterThanOrEqual(0);
    expect(source.y).toBeGreaterThanOrEqual(0);
    expect(source.x + source.width).toBeLessThanOrEqual(w + 1e-9);
    expect(source.y + source.height).toBeLessThanOrEqual(h + 1e-9);
  });

  it("cuts the left edge after a drag to the right as far as it goes", () => {
    const { source } = cropResult(CROP_KINDS.icon, { width: 400, height: 200 }, 480, 1, { x: 9999, y: 0 });
    expect(source).toEqual({ x: 0, y: 0, width: 200, height: 200 });
  });

  it("clamps the offset to the overhang and zooms about a fixed point", () => {
    const image = { width: 400, height: 200 };
    const frame = { width: 256, height: 256 };
    const scale = baseScale(image, frame);
    expect(scale).toBeCloseTo(1.28);
    expect(clampOffset({ x: 500, y: -500 }, image, frame, scale)).toEqual({ x: (512 - 256) / 2, y: -0 });
    // Doubling the zoom about the point (40, 0) moves the centre away from it.
    expect(zoomAbout({ x: 0, y: 0 }, { x: 40, y: 0 }, 1, 2)).toEqual({ x: -40, y: 0 });
    expect(zoomAbout({ x: 10, y: 5 }, { x: 0, y: 0 }, 2, 1)).toEqual({ x: 5, y: 2.5 });
  });
});
