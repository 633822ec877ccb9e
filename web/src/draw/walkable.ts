// The walkable area of a map drawn from a match's own positions, for maps with
// no radar image: every living player's position gathered into a fine grid
// per floor, smoothed (grown into corridors, small holes closed), and painted
// as floor with walls along its edges. The grid is plain data (cacheable per
// demo); painting makes a picture that is drawn like a radar image.
import type { Bounds, Frame } from "../lib/types";
import type { RadarLayer } from "./draw";
import { KNOWN_SPLITS, type MapLevel } from "./levels";

export const CELL = 24; // world units per grid cell, a little under a player's width
const MARGIN = 160; // world units around the match's bounds
const MAX_CELLS = 1024; // per side: bounds beyond this coarsen the cell
const GROW = 2; // cells a position spreads to (corridors ~100 units wide)
const PIXELS = 3; // picture pixels per cell

export interface WalkGrid {
  minX: number; // world x of column 0's left edge
  maxY: number; // world y of row 0's top edge
  cell: number;
  cols: number;
  rows: number;
  seen: Uint8Array; // 1 where a living player stood
}

export interface WalkLevel {
  name: string;
  altitudeMin: number;
  altitudeMax: number;
  grid: WalkGrid;
}

export function createGrid(b: Bounds): WalkGrid {
  const minX = b.minX - MARGIN;
  const maxY = b.maxY + MARGIN;
  const w = Math.max(1, b.maxX - b.minX + 2 * MARGIN);
  const h = Math.max(1, b.maxY - b.minY + 2 * MARGIN);
  const cell = Math.max(CELL, Math.ceil(Math.max(w, h) / MAX_CELLS));
  const cols = Math.ceil(w / cell);
  const rows = Math.ceil(h / cell);
  return { minX, maxY, cell, cols, rows, seen: new Uint8Array(cols * rows) };
}

// The floors of a map: two for the known two-floor maps, else one.
export function createLevels(map: string, b: Bounds): WalkLevel[] {
  const split = KNOWN_SPLITS[map];
  if (split === undefined) return [{ name: "default", altitudeMin: -1e6, altitudeMax: 1e6, grid: createGrid(b) }];
  return [
    { name: "default", altitudeMin: split, altitudeMax: 1e6, grid: createGrid(b) },
    { name: "lower", altitudeMin: -1e6, altitudeMax: split, grid: createGrid(b) },
  ];
}

export function markPosition(g: WalkGrid, x: number, y: number): void {
  const c = Math.floor((x - g.minX) / g.cell);
  const r = Math.floor((g.maxY - y) / g.cell);
  if (c >= 0 && r >= 0 && c < g.cols && r < g.rows) g.seen[r * g.cols + c] = 1;
}

// Marks every living player's position of `frames` on the floor his height says.
export function addFrames(levels: WalkLevel[], frames: readonly Frame[]): void {
  for (const f of frames) {
    for (const s of f.players) {
      const p = s.position;
      if (!s.alive || !p) continue;
      let level = levels[0];
      for (const l of levels) if (p.z >= l.altitudeMin && p.z <= l.altitudeMax) level = l;
      markPosition(level.grid, p.x, p.y);
    }
  }
}

// Grows (r > 0) or shrinks (r < 0) the set cells by |r| cells (square brush).
function morph(src: Uint8Array, cols: number, rows: number, r: number): Uint8Array {
  const out = new Uint8Array(src.length);
  const grow = r > 0;
  const k = Math.abs(r);
  // Separable: rows then columns.
  const tmp = new Uint8Array(src.length);
  for (let y = 0; y < rows; y++) {
    for (let x = 0; x < cols; x++) {
      let v = grow ? 0 : 1;
      for (let d = -k; d <= k; d++) {
        const xx = x + d;
        const s = xx < 0 || xx >= cols ? 0 : src[y * cols + xx];
        if (grow ? s : !s) {
          v = grow ? 1 : 0;
          break;
        }
      }
      tmp[y * cols + x] = v;
    }
  }
  for (let y = 0; y < rows; y++) {
    for (let x = 0; x < cols; x++) {
      let v = grow ? 0 : 1;
      for (let d = -k; d <= k; d++) {
        const yy = y + d;
        const s = yy < 0 || yy >= rows ? 0 : tmp[yy * cols + x];
        if (grow ? s : !s) {
          v = grow ? 1 : 0;
          break;
        }
      }
      out[y * cols + x] = v;
    }
  }
  return out;
}

// The floor: the seen cells grown into corridors, with gaps of a cell or two closed.
export function floorMask(g: WalkGrid): Uint8Array {
  const grown = morph(g.seen, g.cols, g.rows, GROW + 1);
  return morph(grown, g.cols, g.rows, -1);
}

// World rectangle the grid covers.
export function gridRect(g: WalkGrid) {
  return { minX: g.minX, maxX: g.minX + g.cols * g.cell, minY: g.maxY - g.rows * g.cell, maxY: g.maxY };
}

// Floor and walls as RGBA pixels, PIXELS per cell: floor cells next to open
// ground are walls.
export function paintPixels(g: WalkGrid, mask: Uint8Array): { width: number; height: number; data: Uint8ClampedArray<ArrayBuffer> } {
  const width = g.cols * PIXELS;
  const height = g.rows * PIXELS;
  const data = new Uint8ClampedArray(width * height * 4);
  const at = (c: number, r: number) => (c < 0 || r < 0 || c >= g.cols || r >= g.rows ? 0 : mask[r * g.cols + c]);
  for (let r = 0; r < g.rows; r++) {
    for (let c = 0; c < g.cols; c++) {
      if (!mask[r * g.cols + c]) continue;
      const wall = !at(c - 1, r) || !at(c + 1, r) || !at(c, r - 1) || !at(c, r + 1);
      // A floor a shade above the background keeps the players the brightest thing drawn.
      const rgba = wall ? [150, 162, 178, 255] : [27, 34, 44, 255];
      for (let py = 0; py < PIXELS; py++) {
        let o = ((r * PIXELS + py) * width + c * PIXELS) * 4;
        for (let px = 0; px < PIXELS; px++, o += 4) data.set(rgba, o);
      }
    }
  }
  return { width, height, data };
}

function paintLayer(g: WalkGrid): RadarLayer {
  const { width, height, data } = paintPixels(g, floorMask(g));
  const canvas = typeof OffscreenCanvas !== "undefined" ? new OffscreenCanvas(width, height) : Object.assign(document.createElement("canvas"), { width, height });
  const ctx = canvas.getContext("2d") as CanvasRenderingContext2D | OffscreenCanvasRenderingContext2D;
  ctx.putImageData(new ImageData(data, width, height), 0, 0);
  return { image: canvas, ...gridRect(g) };
}

// The floors as pictures to draw under the players.
export function walkableLevels(levels: readonly WalkLevel[]): MapLevel[] {
  return levels.map((l) => ({ name: l.name, altitudeMin: l.altitudeMin, altitudeMax: l.altitudeMax, layer: paintLayer(l.grid) }));
}

// Cache form: the grid geometry and the seen cells as base64 bits.
export function encodeLevels(levels: readonly WalkLevel[]): string {
  return JSON.stringify(
    levels.map((l) => {
      const g = l.grid;
      const bits = new Uint8Array(Math.ceil(g.seen.length / 8));
      for (let i = 0; i < g.seen.length; i++) if (g.seen[i]) bits[i >> 3] |= 1 << (i & 7);
      let text = "";
      for (let i = 0; i < bits.length; i++) text += String.fromCharCode(bits[i]);
      return { ...l, grid: { minX: g.minX, maxY: g.maxY, cell: g.cell, cols: g.cols, rows: g.rows, seen: btoa(text) } };
    }),
  );
}

export function decodeLevels(text: string): WalkLevel[] | null {
  try {
    const raw = JSON.parse(text) as { name: string; altitudeMin: number; altitudeMax: number; grid: Omit<WalkGrid, "seen"> & { seen: string } }[];
    return raw.map((l) => {
      const g = l.grid;
      const n = g.cols * g.rows;
      if (!(n > 0 && n <= MAX_CELLS * MAX_CELLS * 4)) throw new Error("grid size");
      const bits = atob(g.seen);
      const seen = new Uint8Array(n);
      for (let i = 0; i < n; i++) seen[i] = (bits.charCodeAt(i >> 3) >> (i & 7)) & 1;
      return { name: l.name, altitudeMin: l.altitudeMin, altitudeMax: l.altitudeMax, grid: { ...g, seen } };
    });
  } catch {
    return null;
  }
}
