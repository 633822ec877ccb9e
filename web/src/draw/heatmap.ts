// Heatmaps over the map: where players stood, killed and died. Pure: points
// are taken from round data once, then painted for a filter and a projection
// onto any 2D context (the review page's map, the replay's layer).
import type { Frame, RoundData } from "../lib/types";
import { screenX, screenY, type Projection } from "./projection";

export type HeatKind = "position" | "kill" | "death";
export interface HeatPoint {
  kind: HeatKind;
  x: number;
  y: number;
  side: "CT" | "T";
  player: string;
  round: number;
}
export interface HeatFilter {
  kind: HeatKind;
  side: "" | "CT" | "T"; // empty: both
  player: string; // empty: everyone
}

// One position sample per player per this many ms of live play.
export const POSITION_EVERY_MS = 1000;
// Radius of one point's spread, in world units, never under MIN_RADIUS_PX on screen.
export const SPREAD_UNITS = 90;
export const MIN_RADIUS_PX = 6;
const CELL_PX = 3;

const validSide = (s: string | undefined): s is "CT" | "T" => s === "CT" || s === "T";

// The frame at or before `ms` (binary search over the ms-ordered frames).
function frameAtOrBefore(frames: Frame[], ms: number): Frame | undefined {
  let lo = 0;
  let hi = frames.length - 1;
  let best: Frame | undefined;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (frames[mid].ms <= ms) {
      best = frames[mid];
      lo = mid + 1;
    } else hi = mid - 1;
  }
  return best;
}

// The live window of a round: freeze-time end to the round-end event (or the end).
export function liveWindow(r: Pick<RoundData, "start" | "live" | "end" | "resolvedAt">): [number, number] {
  const from = Math.max(r.start, r.live);
  const to = r.resolvedAt && r.resolvedAt >= from && r.resolvedAt <= r.end ? r.resolvedAt : r.end;
  return [from, to];
}

// The heat points of one round: every living player's position once per
// POSITION_EVERY_MS of live play, each kill of an enemy where the killer
// stood, and each death where the victim fell.
export function heatPoints(round: RoundData): HeatPoint[] {
  const out: HeatPoint[] = [];
  const [from, to] = liveWindow(round);
  let next = from;
  for (const f of round.frames) {
    if (f.ms < next || f.ms > to) continue;
    for (const s of f.players) {
      if (s.alive && s.position && validSide(s.side)) {
        out.push({ kind: "position", x: s.position.x, y: s.position.y, side: s.side, player: s.id, round: round.number });
      }
    }
    next = f.ms - ((f.ms - from) % POSITION_EVERY_MS) + POSITION_EVERY_MS;
  }
  for (const e of round.events) {
    if (e.kind !== "kill" || e.ms < from || e.ms > to) continue;
    const frame = frameAtOrBefore(round.frames, e.ms);
    if (e.actor && e.target && e.actor !== e.target && validSide(e.side) && validSide(e.targetSide) && e.side !== e.targetSide) {
      const killer = frame?.players.find((s) => s.id === e.actor);
      if (killer?.position) out.push({ kind: "kill", x: killer.position.x, y: killer.position.y, side: e.side, player: e.actor, round: round.number });
    }
    if (e.target && validSide(e.targetSide)) {
      const at = e.position ?? frame?.players.find((s) => s.id === e.target)?.position;
      if (at) out.push({ kind: "death", x: at.x, y: at.y, side: e.targetSide, player: e.target, round: round.number });
    }
  }
  return out;
}

export function matches(p: HeatPoint, f: HeatFilter): boolean {
  return p.kind === f.kind && (!f.side || p.side === f.side) && (!f.player || p.player === f.player);
}

// Colour of a density 0..1: transparent blue through cyan and yellow to red.
export function heatColor(v: number): [number, number, number, number] {
  const c = Math.max(0, Math.min(1, v));
  const stops: [number, number, number][] = [
    [40, 90, 255],
    [0, 220, 255],
    [255, 230, 0],
    [255, 40, 20],
  ];
  const at = c * (stops.length - 1);
  const i = Math.min(stops.length - 2, Math.floor(at));
  const k = at - i;
  const [a, b] = [stops[i], stops[i + 1]];
  return [a[0] + (b[0] - a[0]) * k, a[1] + (b[1] - a[1]) * k, a[2] + (b[2] - a[2]) * k, Math.round(255 * Math.min(0.85, 0.25 + c))];
}

// The density of the points on a grid of CELL_PX cells over width × height
// CSS pixels, normalised so the densest cell is 1.
export function density(points: HeatPoint[], proj: Projection, width: number, height: number): { cols: number; rows: number; cell: number; values: Float32Array } {
  const cols = Math.max(1, Math.ceil(width / CELL_PX));
  const rows = Math.max(1, Math.ceil(height / CELL_PX));
  const values = new Float32Array(cols * rows);
  const radius = Math.max(MIN_RADIUS_PX, SPREAD_UNITS * proj.k) / CELL_PX; // in cells
  const r2 = radius * radius;
  const reach = Math.ceil(radius);
  let max = 0;
  for (const p of points) {
    const cx = screenX(proj, p.x) / CELL_PX;
    const cy = screenY(proj, p.y) / CELL_PX;
    const x0 = Math.max(0, Math.floor(cx) - reach);
    const x1 = Math.min(cols - 1, Math.floor(cx) + reach);
    const y0 = Math.max(0, Math.floor(cy) - reach);
    const y1 = Math.min(rows - 1, Math.floor(cy) + reach);
    for (let y = y0; y <= y1; y++) {
      for (let x = x0; x <= x1; x++) {
        const dx = x + 0.5 - cx;
        const dy = y + 0.5 - cy;
        const d2 = dx * dx + dy * dy;
        if (d2 >= r2) continue;
        const w = 1 - d2 / r2;
        const v = (values[y * cols + x] += w * w);
        if (v > max) max = v;
      }
    }
  }
  if (max > 0) for (let i = 0; i < values.length; i++) values[i] /= max;
  return { cols, rows, cell: CELL_PX, values };
}

// Paints the points that pass the filter: their density in colour, and for
// kills and deaths a mark at each exact spot. The context's transform is
// set here (CSS pixels times dpr); what lies under the heat is left alone.
export function paintHeat(ctx: CanvasRenderingContext2D, points: HeatPoint[], filter: HeatFilter, proj: Projection, width: number, height: number, dpr: number): number {
  const chosen = points.filter((p) => matches(p, filter));
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  if (chosen.length === 0 || typeof document === "undefined") return chosen.length;
  const d = density(chosen, proj, width, height);
  const img = new ImageData(d.cols, d.rows);
  for (let i = 0; i < d.values.length; i++) {
    if (d.values[i] <= 0.002) continue;
    const [r, g, b, a] = heatColor(d.values[i]);
    img.data[i * 4] = r;
    img.data[i * 4 + 1] = g;
    img.data[i * 4 + 2] = b;
    img.data[i * 4 + 3] = a;
  }
  const buf = document.createElement("canvas");
  buf.width = d.cols;
  buf.height = d.rows;
  buf.getContext("2d")!.putImageData(img, 0, 0);
  ctx.imageSmoothingEnabled = true;
  ctx.drawImage(buf, 0, 0, d.cols * d.cell, d.rows * d.cell);
  if (filter.kind !== "position") {
    // Outlines first, then every mark's fill over them: a mark's centre is
    // never covered by a neighbour's outline.
    for (const [style, r] of [["rgba(0,0,0,0.6)", 4], [filter.kind === "kill" ? "#ff3b3b" : "#ffffff", 3]] as const) {
      ctx.fillStyle = style;
      ctx.beginPath();
      for (const p of chosen) {
        const x = screenX(proj, p.x);
        const y = screenY(proj, p.y);
        ctx.moveTo(x + r, y);
        ctx.arc(x, y, r, 0, Math.PI * 2);
      }
      ctx.fill();
    }
  }
  return chosen.length;
}
