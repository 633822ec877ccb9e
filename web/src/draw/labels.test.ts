import { describe, expect, it } from "vitest";
import { createLabels, placeLabels, type Labels } from "./labels";

function setup(points: [number, number][], w = 60, h = 24): Labels {
  const L = createLabels(points.length);
  L.n = points.length;
  points.forEach(([x, y], i) => {
    L.ax[i] = x;
    L.ay[i] = y;
    L.w[i] = w;
    L.h[i] = h;
  });
  return L;
}

const boxes = (L: Labels) => Array.from({ length: L.n }, (_, i) => ({ x: L.x[i], y: L.y[i], w: L.w[i], h: L.h[i] }));
const hit = (a: { x: number; y: number; w: number; h: number }, b: typeof a) => a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;

describe("label placement", () => {
  it("puts a lone label centred above its dot", () => {
    const L = setup([[200, 200]]);
    placeLabels(L, 8, 800, 600);
    expect([L.x[0], L.y[0], L.lead[0]]).toEqual([170, 200 - 8 - 3 - 24, 0]);
  });

  it.each([
    ["five players stacked on one spot", [[300, 300], [302, 301], [299, 303], [301, 298], [304, 302]]],
    ["a tight row", [[100, 100], [115, 100], [130, 100], [145, 100], [160, 100], [175, 100]]],
    ["a pair at the canvas edge", [[2, 2], [10, 4]]],
  ] as [string, [number, number][]][])("%s: no two labels overlap and all stay on the canvas", (_, pts) => {
    const L = setup(pts);
    placeLabels(L, 8, 400, 400);
    const b = boxes(L);
    for (let i = 0; i < b.length; i++) {
      expect(b[i].x).toBeGreaterThanOrEqual(0);
      expect(b[i].y).toBeGreaterThanOrEqual(0);
      expect(b[i].x + b[i].w).toBeLessThanOrEqual(400);
      for (let j = 0; j < i; j++) expect(hit(b[i], b[j]), `labels ${i} and ${j}`).toBe(false);
    }
  });

  it("keeps labels out of a blocked area when a free spot exists", () => {
    const L = setup([[200, 40]]);
    L.block.set([140, 0, 120, 30]);
    L.blocks = 1;
    placeLabels(L, 8, 800, 600);
    expect(hit(boxes(L)[0], { x: 140, y: 0, w: 120, h: 30 })).toBe(false);
  });

  it("keeps labels off other players' dots", () => {
    // A dot right above another: the lower one's label may not cover it.
    const L = setup([[200, 200], [200, 175]]);
    placeLabels(L, 8, 800, 600);
    const dot = { x: 192, y: 167, w: 16, h: 16 };
    expect(hit(boxes(L)[0], dot)).toBe(false);
  });
});
