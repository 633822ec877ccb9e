// World ↔ screen mapping for the 2D map. World y grows north, screen y grows
// down. A projection is three numbers: the world point at the canvas's top-left
// corner and the pixels per world unit.
import type { Bounds } from "../lib/types";

export interface Projection {
  ox: number; // world x at screen x = 0
  oy: number; // world y at screen y = 0
  k: number; // pixels per world unit
}

// A map overview image's calibration: the world point at the image's top-left
// corner and world units per image pixel, the convention of CS2's radar files.
export interface RadarCalibration {
  posX: number;
  posY: number;
  scale: number;
  image: string; // URL of the image
  size?: number; // image width and height in pixels (1024 when unknown)
}

export function screenX(p: Projection, x: number): number {
  return (x - p.ox) * p.k;
}
export function screenY(p: Projection, y: number): number {
  return (p.oy - y) * p.k;
}
export function worldX(p: Projection, sx: number): number {
  return p.ox + sx / p.k;
}
export function worldY(p: Projection, sy: number): number {
  return p.oy - sy / p.k;
}

// Fits a world rectangle into a w×h canvas with `pad` pixels around, centred.
export function fitRect(minX: number, maxX: number, minY: number, maxY: number, w: number, h: number, pad: number): Projection {
  const spanX = Math.max(maxX - minX, 1);
  const spanY = Math.max(maxY - minY, 1);
  const k = Math.max(1e-6, Math.min((w - 2 * pad) / spanX, (h - 2 * pad) / spanY));
  const cx = (minX + maxX) / 2;
  const cy = (minY + maxY) / 2;
  return { ox: cx - w / 2 / k, oy: cy + h / 2 / k, k };
}

// Fits the match's player bounds, with a margin of world units so players at
// the edge are not cut off.
export function fitBounds(b: Bounds, w: number, h: number, pad = 24, margin = 150): Projection {
  return fitRect(b.minX - margin, b.maxX + margin, b.minY - margin, b.maxY + margin, w, h, pad);
}

// The world rectangle an overview image covers.
export function radarRect(c: RadarCalibration): { minX: number; maxX: number; minY: number; maxY: number } {
  const size = c.size ?? 1024;
  return { minX: c.posX, maxX: c.posX + size * c.scale, minY: c.posY - size * c.scale, maxY: c.posY };
}

export function fitRadar(c: RadarCalibration, w: number, h: number, pad = 8): Projection {
  const r = radarRect(c);
  return fitRect(r.minX, r.maxX, r.minY, r.maxY, w, h, pad);
}

// Zooms by `factor` keeping the world point under screen (sx, sy) in place.
export function zoomAt(p: Projection, sx: number, sy: number, factor: number): Projection {
  const k = p.k * factor;
  const wx = worldX(p, sx);
  const wy = worldY(p, sy);
  return { ox: wx - sx / k, oy: wy + sy / k, k };
}

// Moves the projection so world (x, y) sits at the centre of a w×h canvas.
export function centerOn(p: Projection, x: number, y: number, w: number, h: number): Projection {
  return { ox: x - w / 2 / p.k, oy: y + h / 2 / p.k, k: p.k };
}

export function panBy(p: Projection, dx: number, dy: number): Projection {
  return { ox: p.ox - dx / p.k, oy: p.oy + dy / p.k, k: p.k };
}
