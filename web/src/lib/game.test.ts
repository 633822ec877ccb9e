import { describe, expect, it } from "vitest";
import { gameRate } from "./game";

describe("gameRate", () => {
  it("plays viewer speeds at the nearest game rate not above them", () => {
    const cases: [number, number][] = [
      [0.25, 0.25],
      [0.5, 0.5],
      [1, 1],
      [2, 2],
      [4, 4],
      [8, 4],
      [0.1, 0.25],
    ];
    for (const [speed, rate] of cases) expect(gameRate(speed), `speed ${speed}`).toBe(rate);
  });
});
