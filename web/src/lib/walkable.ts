// The drawn walkable area of a demo's map for the viewer, when the site has
// no radar image for it: every round read once in the background (one request
// at a time), gathered with src/draw/walkable, and kept in the browser per
// demo so later visits draw it at once.
import type { MapLevel } from "../draw/levels";
import { addFrames, createLevels, decodeLevels, encodeLevels, walkableLevels, type WalkLevel } from "../draw/walkable";
import { api } from "./api";
import { mapLabel } from "./format";
import type { Match } from "./types";

const KEY = "korvane.walkable.v1.";
const REPAINT_EVERY = 4; // rounds between pictures while gathering

function cached(demoId: string): WalkLevel[] | null {
  try {
    const text = localStorage.getItem(KEY + demoId);
    return text ? decodeLevels(text) : null;
  } catch {
    return null;
  }
}

function store(demoId: string, levels: WalkLevel[]) {
  try {
    localStorage.setItem(KEY + demoId, encodeLevels(levels));
  } catch {
    // A full or disabled storage only means gathering again next time.
  }
}

// Calls `show` with the floors as they grow (and once complete); the returned
// function stops the gathering.
export function gatherWalkable(demoId: string, match: Match, show: (levels: MapLevel[]) => void): () => void {
  let stopped = false;
  const known = cached(demoId);
  if (known) {
    show(walkableLevels(known));
    return () => {};
  }
  const levels = createLevels(mapLabel(match.map), match.bounds);
  (async () => {
    let n = 0;
    for (const r of match.rounds) {
      if (stopped) return;
      try {
        const data = await api.round(demoId, r.number);
        addFrames(levels, data.frames ?? []);
      } catch {
        continue; // a round that cannot be read leaves its part undrawn
      }
      if (stopped) return;
      if (++n % REPAINT_EVERY === 1 || n === match.rounds.length) show(walkableLevels(levels));
    }
    if (!stopped && n === match.rounds.length) store(demoId, levels);
  })();
  return () => {
    stopped = true;
  };
}
