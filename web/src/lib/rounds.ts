// Reads a round through the round-window API ahead of the play head and keeps
// what arrived merged, so the viewer can sample any loaded moment.
import type { Frame, RoundData, Trail, UtilityEffect } from "./types";

export const WINDOW_MS = 30000;
export const PREFETCH_MS = 12000;

export interface Loaded {
  frames: Frame[];
  trails: Trail[];
  effects: UtilityEffect[];
  ranges: [number, number][]; // windows asked for and answered, merged
}

export function emptyLoaded(): Loaded {
  return { frames: [], trails: [], effects: [], ranges: [] };
}

function effectKey(e: UtilityEffect): string {
  return `${e.kind}|${e.start}|${e.end}|${e.position.x}|${e.position.y}|${e.position.z}|${e.side ?? ""}`;
}

// Adds one window's answer to what is loaded; returns a new Loaded. Frames stay
// ordered and unique by time; trails are merged by id, points in time order;
// effects are kept once.
export function mergeWindow(cur: Loaded, data: Pick<RoundData, "frames" | "trails" | "effects">, from: number, to: number): Loaded {
  const byMs = new Map<number, Frame>();
  for (const f of cur.frames) byMs.set(f.ms, f);
  for (const f of data.frames) byMs.set(f.ms, f);
  const frames = [...byMs.values()].sort((a, b) => a.ms - b.ms);
  const trails = new Map<string, Trail>();
  for (const t of cur.trails) trails.set(t.id, t);
  for (const t of data.trails) {
    const old = trails.get(t.id);
    if (!old) {
      trails.set(t.id, t);
      continue;
    }
    const pts = new Map<number, (typeof t.points)[number]>();
    for (const p of old.points) pts.set(p.ms, p);
    for (const p of t.points) pts.set(p.ms, p);
    trails.set(t.id, { ...old, flightEnd: old.flightEnd || t.flightEnd, points: [...pts.values()].sort((a, b) => a.ms - b.ms) });
  }
  const effects = [...cur.effects];
  const seen = new Set(effects.map(effectKey));
  for (const e of data.effects ?? []) {
    const k = effectKey(e);
    if (!seen.has(k)) {
      seen.add(k);
      effects.push(e);
    }
  }
  return { frames, trails: [...trails.values()], effects, ranges: addRange(cur.ranges, from, to) };
}

export function addRange(ranges: [number, number][], from: number, to: number): [number, number][] {
  const all = [...ranges, [from, to] as [number, number]].sort((a, b) => a[0] - b[0]);
  const out: [number, number][] = [];
  for (const r of all) {
    const last = out[out.length - 1];
    if (last && r[0] <= last[1]) last[1] = Math.max(last[1], r[1]);
    else out.push([r[0], r[1]]);
  }
  return out;
}

// The next window to ask for so that the moment `t` and the PREFETCH_MS after
// it (within the round) are loaded, or undefined when they already are.
export function nextWindow(ranges: [number, number][], t: number, roundStart: number, roundEnd: number): [number, number] | undefined {
  const want = Math.max(roundStart, Math.min(t, roundEnd));
  const covering = ranges.find((r) => r[0] <= want && want <= r[1]);
  if (!covering) {
    // The window must have some length: at the very end, look back instead.
    if (roundEnd - want < 1) return roundEnd > roundStart ? [Math.max(roundStart, roundEnd - WINDOW_MS), roundEnd] : undefined;
    return [want, Math.min(roundEnd, want + WINDOW_MS)];
  }
  const until = Math.min(roundEnd, want + PREFETCH_MS);
  const at = covering[1]; // ranges are merged, so the loaded stretch ends here
  if (at >= until) return undefined;
  return [at, Math.min(roundEnd, at + WINDOW_MS)];
}
