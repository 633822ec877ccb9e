// The heat points of a whole match, read round by round through the round API
// and kept per demo for the page's life, so the review and the replay share
// one reading. Frames are dropped once their points are taken.
import { heatPoints, type HeatPoint } from "../draw/heatmap";
import { api } from "./api";
import type { Match } from "./types";

export interface HeatReading {
  points: HeatPoint[];
  done: number; // rounds read
  total: number;
  error?: unknown;
}

interface Entry {
  reading: HeatReading;
  listeners: Set<(r: HeatReading) => void>;
}
const readings = new Map<string, Entry>();
const HEAT_READERS = 3;

// Starts (once per demo) reading every round and calls `listen` with the
// reading so far after each round; returns a function that stops listening.
export function watchHeat(demoId: string, match: Pick<Match, "rounds">, listen: (r: HeatReading) => void): () => void {
  let entry = readings.get(demoId);
  if (!entry) {
    const e: Entry = { reading: { points: [], done: 0, total: match.rounds.length }, listeners: new Set() };
    readings.set(demoId, e);
    entry = e;
    // A few rounds at a time: the rounds are large, the order of their points is not kept.
    let next = 0;
    let failed = false;
    const worker = async () => {
      while (!failed && next < match.rounds.length) {
        const r = match.rounds[next++];
        try {
          const data = await api.round(demoId, r.number);
          e.reading = { ...e.reading, points: e.reading.points.concat(heatPoints(data)), done: e.reading.done + 1 };
        } catch (err) {
          if (failed) return;
          failed = true;
          e.reading = { ...e.reading, error: err };
          readings.delete(demoId); // a later visit tries again
        }
        e.listeners.forEach((l) => l(e.reading));
      }
    };
    for (let i = 0; i < HEAT_READERS; i++) void worker();
  }
  const e = entry;
  e.listeners.add(listen);
  listen(e.reading);
  return () => e.listeners.delete(listen);
}
