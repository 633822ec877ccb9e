import { describe, expect, it } from "vitest";
import type { Frame } from "./types";
import { addRange, emptyLoaded, mergeWindow, nextWindow, PREFETCH_MS, WINDOW_MS } from "./rounds";

const f = (ms: number): Frame => ({ ms, tick: ms, players: [] });

describe("round windows", () => {
  it("asks for the window at the play head, then the next one as it nears the end", () => {
    expect(nextWindow([], 1000, 0, 100000)).toEqual([1000, 1000 + WINDOW_MS]);
    const ranges: [number, number][] = [[1000, 31000]];
    expect(nextWindow(ranges, 5000, 0, 100000)).toBeUndefined();
    expect(nextWindow(ranges, 31000 - PREFETCH_MS + 1, 0, 100000)).toEqual([31000, 61000]);
    expect(nextWindow(ranges, 50000, 0, 100000)).toEqual([50000, 80000]); // a seek past what is loaded
  });

  it("stays inside the round, also at its very end", () => {
    expect(nextWindow([], 99000, 0, 100000)).toEqual([99000, 100000]);
    expect(nextWindow([], 100000, 0, 100000)).toEqual([100000 - WINDOW_MS, 100000]);
    expect(nextWindow([[0, 100000]], 99000, 0, 100000)).toBeUndefined();
  });

  it("merges ranges that touch or overlap", () => {
    expect(addRange([[0, 10]], 10, 20)).toEqual([[0, 20]]);
    expect(addRange([[0, 10], [30, 40]], 5, 35)).toEqual([[0, 40]]);
    expect(addRange([[30, 40]], 0, 10)).toEqual([[0, 10], [30, 40]]);
  });

  it("merges answers: frames once and in order, trails by id, effects once", () => {
    const smoke = { kind: "smoke", start: 5, end: 900, position: { x: 1, y: 2, z: 3 } };
    let l = mergeWindow(emptyLoaded(), { frames: [f(0), f(90), f(180)], trails: [{ id: "1-5", weapon: "smoke", points: [{ ms: 0, x: 0, y: 0, z: 0 }, { ms: 90, x: 1, y: 1, z: 0 }] }], effects: [smoke] }, 0, 180);
    l = mergeWindow(l, { frames: [f(180), f(270)], trails: [{ id: "1-5", weapon: "smoke", points: [{ ms: 90, x: 1, y: 1, z: 0 }, { ms: 180, x: 2, y: 2, z: 0 }], flightEnd: 180 }], effects: [{ ...smoke }] }, 180, 270);
    expect(l.frames.map((x) => x.ms)).toEqual([0, 90, 180, 270]);
    expect(l.trails).toHaveLength(1);
    expect(l.trails[0].points.map((p) => p.ms)).toEqual([0, 90, 180]);
    expect(l.trails[0].flightEnd).toBe(180);
    expect(l.effects).toHaveLength(1);
    expect(l.ranges).toEqual([[0, 270]]);
  });
});
