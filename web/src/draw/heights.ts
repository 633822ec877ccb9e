// Player heights beside a Track: the world z of each player in each frame,
// kept apart from the track so the level of a floor can be told without
// widening the track's own columns. Built once per track (cached by identity)
// and sampled into a preallocated array.
import type { Frame } from "../lib/types";
import { frameAt, type Track } from "./track";

const cache = new WeakMap<Track, Float32Array>();

// Frame-major z column (index f * playerCount + p), NaN when unknown.
export function heightsOf(track: Track, frames: readonly Frame[]): Float32Array {
  let z = cache.get(track);
  if (z) return z;
  const pc = track.playerCount;
  z = new Float32Array(track.frameCount * pc).fill(NaN);
  const index = new Map<string, number>();
  track.ids.forEach((id, i) => index.set(id, i));
  const n = Math.min(frames.length, track.frameCount);
  for (let f = 0; f < n; f++) {
    for (const s of frames[f].players) {
      const p = index.get(s.id);
      if (p !== undefined && s.position) z[f * pc + p] = s.position.z;
    }
  }
  cache.set(track, z);
  return z;
}

// The heights at `t` (the frame at or before it; the first frame before it)
// into `out`, one per player.
export function sampleHeights(track: Track, z: Float32Array, t: number, out: Float32Array): void {
  out.fill(NaN);
  if (track.frameCount === 0) return;
  const f = Math.max(0, frameAt(track.ms, track.frameCount, t));
  const pc = track.playerCount;
  for (let p = 0; p < pc && p < out.length; p++) out[p] = z[f * pc + p];
}
