import { describe, expect, it } from "vitest";
import { levelIndex, ordered, splitProjections, type MapLevel } from "./levels";
import { screenX, screenY } from "./projection";

const layer = { image: {} as CanvasImageSource, minX: -3453, maxX: -3453 + 7168, minY: 2887 - 7168, maxY: 2887 };
// de_nuke's floors as its overview file gives them.
const nuke: MapLevel[] = [
  { name: "default", altitudeMin: -495, altitudeMax: 10000, layer },
  { name: "lower", altitudeMin: -10000, altitudeMax: -495, layer },
];

describe("levelIndex", () => {
  it("puts each height on its floor, a boundary on the floor above", () => {
    expect(levelIndex(nuke, -415.97)).toBe(0);
    expect(levelIndex(nuke, -495)).toBe(0);
    expect(levelIndex(nuke, -496)).toBe(1);
    expect(levelIndex(nuke, -20000)).toBe(1); // below every floor: the nearest
    expect(levelIndex(nuke, 50000)).toBe(0);
    expect(levelIndex(nuke, NaN)).toBe(0);
    expect(levelIndex([nuke[0]], -1000)).toBe(0);
  });
});

describe("splitProjections", () => {
  it("lays the floors out in columns, top floor left", () => {
    const cols = ordered([nuke[1], nuke[0]]);
    expect(cols.map((l) => l.name)).toEqual(["default", "lower"]);
    const [left, right] = splitProjections(cols, 1200, 600);
    // Each floor's picture centre sits at its column's centre.
    const cx = layer.minX + 3584;
    const cy = layer.maxY - 3584;
    expect(screenX(left, cx)).toBeCloseTo(300, 6);
    expect(screenX(right, cx)).toBeCloseTo(900, 6);
    expect(screenY(left, cy)).toBeCloseTo(300, 6);
    expect(left.k).toBeCloseTo(right.k, 9);
  });
});
