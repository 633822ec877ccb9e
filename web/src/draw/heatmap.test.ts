import { describe, expect, it } from "vitest";
import type { Frame, GameEvent, RoundData, State } from "../lib/types";
import { density, heatColor, heatPoints, liveWindow, matches } from "./heatmap";

const st = (id: string, side: string, x: number, alive = true): State => ({ id, side, alive, hp: alive ? 100 : 0, position: { x, y: 0, z: 0 } });
const frame = (ms: number, players: State[]): Frame => ({ ms, tick: ms / 15, players });

function round(frames: Frame[], events: GameEvent[]): RoundData {
  return { number: 3, start: 0, live: 1000, end: 9000, ct: 0, t: 0, resolvedAt: 8000, frames, trails: [], events };
}

describe("heat points", () => {
  it("samples living players once a second of live play, kills where the killer stood, deaths where the victim fell", () => {
    const frames: Frame[] = [];
    for (let ms = 0; ms <= 9000; ms += 90) frames.push(frame(ms, [st("a", "CT", ms), st("b", "T", -ms, ms < 5000)]));
    frames.push(frame(5000, [st("a", "CT", 4444), st("b", "T", -4444, false)]));
    frames.sort((x, y) => x.ms - y.ms);
    const kill: GameEvent = { id: "1", kind: "kill", round: 3, ms: 5000, tick: 1, actor: "a", target: "b", side: "CT", targetSide: "T", position: { x: -7, y: 1, z: 0 } };
    const teamKill: GameEvent = { id: "2", kind: "kill", round: 3, ms: 6000, tick: 1, actor: "a", target: "c", side: "CT", targetSide: "CT", position: { x: 9, y: 9, z: 0 } };
    const late: GameEvent = { ...kill, id: "3", ms: 8500 };
    const pts = heatPoints(round(frames, [kill, teamKill, late]));
    const pos = pts.filter((p) => p.kind === "position");
    // Live 1000..8000: seven one-second slots with a frame for a (the frame
    // after 8000 is past the round-end event), four for b (dead from 5000).
    expect(pos.filter((p) => p.player === "a").length).toBe(7);
    expect(pos.filter((p) => p.player === "b").length).toBe(4);
    expect(pos.filter((p) => p.player === "a").map((p) => p.x)).toEqual([1080, 2070, 3060, 4050, 4444, 6030, 7020]);
    expect(pts.filter((p) => p.kind === "kill")).toEqual([{ kind: "kill", x: 4444, y: 0, side: "CT", player: "a", round: 3 }]);
    expect(pts.filter((p) => p.kind === "death").map((p) => [p.player, p.x, p.side])).toEqual([
      ["b", -7, "T"],
      ["c", 9, "CT"],
    ]);
    expect(matches(pts.find((p) => p.kind === "death")!, { kind: "death", side: "T", player: "" })).toBe(true);
    expect(matches(pts.find((p) => p.kind === "death")!, { kind: "death", side: "CT", player: "" })).toBe(false);
  });

  it("the live window ends at the round-end event when it lies inside the round", () => {
    expect(liveWindow({ start: 0, live: 1000, end: 9000, resolvedAt: 8000 })).toEqual([1000, 8000]);
    expect(liveWindow({ start: 0, live: 1000, end: 9000, resolvedAt: 9500 })).toEqual([1000, 9000]);
    expect(liveWindow({ start: 500, live: 0, end: 9000 })).toEqual([500, 9000]);
  });
});

describe("density", () => {
  it("peaks at the projected point and is empty far from it", () => {
    const proj = { ox: 0, oy: 100, k: 1 }; // world (x, y) at screen (x, 100 - y)
    const d = density([{ kind: "death", x: 30, y: 70, side: "T", player: "b", round: 1 }], proj, 120, 120);
    const at = (sx: number, sy: number) => d.values[Math.floor(sy / d.cell) * d.cols + Math.floor(sx / d.cell)];
    expect(at(30, 30)).toBeGreaterThan(0.8);
    expect(at(110, 110)).toBe(0);
    expect(Math.max(...d.values)).toBeCloseTo(1);
  });

  it("colours grow more opaque with density", () => {
    expect(heatColor(0)[3]).toBeLessThan(heatColor(0.5)[3]);
    expect(heatColor(1)).toEqual([255, 40, 20, 217]);
  });
});
