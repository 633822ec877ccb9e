import { describe, expect, it } from "vitest";
import { centerOn, fitBounds, fitRadar, fitRect, radarRect, screenX, screenY, worldX, worldY, zoomAt } from "./projection";

describe("projection", () => {
  it("fits a world rectangle centred, north up, limited by the tighter axis", () => {
    const p = fitRect(-1000, 1000, -500, 500, 400, 400, 0);
    expect(p.k).toBeCloseTo(0.2); // 2000 units across 400 px
    expect(screenX(p, -1000)).toBeCloseTo(0);
    expect(screenX(p, 1000)).toBeCloseTo(400);
    expect(screenY(p, 0)).toBeCloseTo(200); // vertically centred
    expect(screenY(p, 500)).toBeLessThan(screenY(p, -500)); // north is up
  });

  it("keeps a margin around the match bounds", () => {
    const p = fitBounds({ minX: 0, maxX: 1000, minY: 0, maxY: 1000 }, 500, 500, 10, 100);
    expect(screenX(p, -100)).toBeCloseTo(10);
    expect(screenY(p, 1100)).toBeCloseTo(10);
  });

  it("survives empty bounds", () => {
    const p = fitBounds({ minX: 0, maxX: 0, minY: 0, maxY: 0 }, 300, 200);
    expect(Number.isFinite(p.k) && p.k > 0).toBe(true);
    expect(screenX(p, 0)).toBeCloseTo(150);
  });

  it("places a radar image by its calibration", () => {
    const cal = { posX: -2476, posY: 3239, scale: 4.4, image: "x.png", size: 1024 };
    const r = radarRect(cal);
    expect(r.maxX - r.minX).toBeCloseTo(1024 * 4.4);
    const p = fitRadar(cal, 1024, 1024, 0);
    expect(screenX(p, cal.posX)).toBeCloseTo(0);
    expect(screenY(p, cal.posY)).toBeCloseTo(0);
    // A world point maps to the image pixel the game's radar convention gives.
    expect(screenX(p, 0)).toBeCloseTo(2476 / 4.4);
    expect(screenY(p, 0)).toBeCloseTo(3239 / 4.4);
  });

  it("round-trips, zooms about the cursor and centres on a point", () => {
    const p = fitRect(0, 100, 0, 100, 200, 200, 0);
    expect(worldX(p, screenX(p, 37))).toBeCloseTo(37);
    expect(worldY(p, screenY(p, 61))).toBeCloseTo(61);
    const z = zoomAt(p, 50, 80, 2);
    expect(z.k).toBeCloseTo(p.k * 2);
    expect(worldX(z, 50)).toBeCloseTo(worldX(p, 50));
    expect(worldY(z, 80)).toBeCloseTo(worldY(p, 80));
    const c = centerOn(p, 10, 90, 200, 200);
    expect(screenX(c, 10)).toBeCloseTo(100);
    expect(screenY(c, 90)).toBeCloseTo(100);
  });
});
