import { describe, expect, it } from "vitest";
import type { Frame } from "../lib/types";
import { addFrames, createLevels, decodeLevels, encodeLevels, floorMask, gridRect, paintPixels } from "./walkable";

const bounds = { minX: 0, maxX: 2000, minY: 0, maxY: 1000 };

function frame(players: [number, number, number, boolean][]): Frame {
  return {
    ms: 0,
    players: players.map(([x, y, z, alive], i) => ({ id: `p${i}`, side: "CT", position: { x, y, z }, alive, hp: 100 })),
  } as unknown as Frame;
}

// A corridor walked along y = 500 from x = 100 to x = 1900, one sample every 20 units.
function corridor(z: number): Frame[] {
  const out: Frame[] = [];
  for (let x = 100; x <= 1900; x += 20) out.push(frame([[x, 500, z, true]]));
  return out;
}

function cellAt(l: ReturnType<typeof createLevels>[number], mask: Uint8Array, x: number, y: number): number {
  const g = l.grid;
  return mask[Math.floor((g.maxY - y) / g.cell) * g.cols + Math.floor((x - g.minX) / g.cell)];
}

describe("walkable area", () => {
  it("covers where players walked and not the empty corners", () => {
    const levels = createLevels("de_dust2", bounds);
    expect(levels.length).toBe(1);
    addFrames(levels, corridor(0));
    addFrames(levels, [frame([[1000, 900, 0, false]])]); // the dead leave no floor
    const mask = floorMask(levels[0].grid);
    for (const x of [100, 500, 1000, 1500, 1900]) expect(cellAt(levels[0], mask, x, 500)).toBe(1);
    expect(cellAt(levels[0], mask, 1000, 540)).toBe(1); // grown into a corridor
    expect(cellAt(levels[0], mask, 1000, 900)).toBe(0);
    expect(cellAt(levels[0], mask, 50, 50)).toBe(0);
    expect(cellAt(levels[0], mask, 1950, 950)).toBe(0);
    const r = gridRect(levels[0].grid);
    expect(r.minX).toBeLessThanOrEqual(bounds.minX);
    expect(r.maxY).toBeGreaterThanOrEqual(bounds.maxY);
    // Walls along the edge, floor inside.
    const px = paintPixels(levels[0].grid, mask);
    const g = levels[0].grid;
    const pixel = (x: number, y: number) => {
      const c = Math.floor((x - g.minX) / g.cell) * 3 + 1;
      const row = Math.floor((g.maxY - y) / g.cell) * 3 + 1;
      return Array.from(px.data.slice((row * px.width + c) * 4, (row * px.width + c) * 4 + 4));
    };
    expect(pixel(1000, 500)[3]).toBe(255);
    expect(pixel(1000, 900)[3]).toBe(0);
    const edgeY = [...Array(10).keys()].map((i) => 500 + i * 24).find((y) => cellAt(levels[0], mask, 1000, y + 24) === 0)!;
    expect(pixel(1000, edgeY)[0]).toBeGreaterThan(pixel(1000, 500)[0]);
  });

  it("keeps two-floor maps' floors apart by height", () => {
    const levels = createLevels("de_nuke", bounds);
    expect(levels.map((l) => l.name)).toEqual(["default", "lower"]);
    addFrames(levels, corridor(-400));
    addFrames(levels, [frame([[1000, 100, -700, true]])]);
    const upper = floorMask(levels[0].grid);
    const lower = floorMask(levels[1].grid);
    expect(cellAt(levels[0], upper, 1000, 500)).toBe(1);
    expect(cellAt(levels[1], lower, 1000, 500)).toBe(0);
    expect(cellAt(levels[1], lower, 1000, 100)).toBe(1);
  });

  it("survives its cache form", () => {
    const levels = createLevels("de_train", bounds);
    addFrames(levels, corridor(0));
    const back = decodeLevels(encodeLevels(levels))!;
    expect(back.length).toBe(2);
    expect(Array.from(back[0].grid.seen)).toEqual(Array.from(levels[0].grid.seen));
    expect(back[1].altitudeMax).toBe(-50);
    expect(decodeLevels("not json")).toBeNull();
    expect(decodeLevels('[{"grid":{"cols":1e9,"rows":1e9,"seen":""}}]')).toBeNull();
  });
});
