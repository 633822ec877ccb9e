import { describe, expect, it } from "vitest";
import type { GameEvent, Round } from "../lib/types";
import { eventMarks, nextSpeed, roundAt, timeToX, xToTime } from "./timeline";

describe("timeline", () => {
  it("maps time to position and back, clamped to the round", () => {
    expect(timeToX(15000, 10000, 20000, 200)).toBe(100);
    expect(timeToX(5000, 10000, 20000, 200)).toBe(0);
    expect(timeToX(25000, 10000, 20000, 200)).toBe(200);
    expect(xToTime(50, 10000, 20000, 200)).toBe(12500);
    expect(xToTime(-20, 10000, 20000, 200)).toBe(10000);
    expect(xToTime(999, 10000, 20000, 200)).toBe(20000);
  });

  it("marks kills and bomb events in time order, with names", () => {
    const ev = (id: string, kind: string, ms: number, extra: Partial<GameEvent> = {}): GameEvent => ({ id, kind, round: 1, ms, tick: 0, ...extra });
    const marks = eventMarks(
      [ev("3", "c4_planted", 3000, { actor: "b", side: "T" }), ev("1", "shot", 500), ev("2", "kill", 1000, { actor: "a", target: "b", side: "CT", weapon: "awp", headshot: true })],
      (id) => id.toUpperCase(),
    );
    expect(marks.map((m) => m.kind)).toEqual(["kill", "plant"]);
    expect(marks[0].label).toBe("A → B（awp，爆头）");
    expect(marks[1].label).toBe("B 安放炸弹");
  });

  it("finds the round of a moment", () => {
    const r = (number: number, start: number, end: number): Round => ({ number, start, live: start, end, ct: 0, t: 0 });
    const rounds = [r(1, 100, 200), r(2, 250, 400)];
    expect(roundAt(rounds, 150)?.number).toBe(1);
    expect(roundAt(rounds, 220)?.number).toBe(1); // between rounds: the one before
    expect(roundAt(rounds, 300)?.number).toBe(2);
    expect(roundAt(rounds, 50)?.number).toBe(1);
  });

  it("steps speeds within 0.25× to 8×", () => {
    expect(nextSpeed(1, 1)).toBe(2);
    expect(nextSpeed(8, 1)).toBe(8);
    expect(nextSpeed(0.25, -1)).toBe(0.25);
    expect(nextSpeed(3, -1)).toBe(0.5); // unknown speed: from 1×
  });
});
