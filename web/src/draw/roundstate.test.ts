import { describe, expect, it } from "vitest";
import { clockText, roundStatus } from "./roundstate";
import type { GameEvent, Round } from "../lib/types";

const r: Round = { number: 3, start: 0, live: 15_000, end: 120_000, ct: 1, t: 2, winner: "CT", resolvedAt: 110_000 };
const ev = (kind: string, ms: number, extra: Partial<GameEvent> = {}): GameEvent => ({ id: String(ms), kind, round: 3, ms, tick: 0, ...extra });
const events = [
  ev("c4_planted", 60_000, { position: { x: 1100, y: 2450, z: 0 }, actor: "t1" }),
  ev("c4_defuse_begin", 90_000, { actor: "ct1", defuseTiming: { remainingMs: 10_000, requiredMs: 5_000 } }),
  ev("c4_defused", 95_000, { actor: "ct1" }),
];

describe("round clock", () => {
  it.each([
    [5_000, "freeze", "0:10"],
    [15_000, "live", "1:55"],
    [15_500, "live", "1:55"],
    [59_999, "live", "1:11"],
    [60_000, "planted", "0:40"],
    [80_000, "planted", "0:20"],
    [94_000, "planted", "0:06"],
    [100_000, "over", "0:05"],
  ])("at %d ms: %s %s", (t, phase, clock) => {
    const s = roundStatus(r, events, t, "de_dust2");
    expect(s.phase).toBe(phase);
    expect(clockText(s.clockMs)).toBe(clock);
  });

  it("names the site, shows the defuse with a kit, and ends with the reason", () => {
    const s = roundStatus(r, events, 92_500, "de_dust2");
    expect(s.site).toBe("A");
    expect(s.defuse).toEqual({ progress: 0.5, kit: true, actor: "ct1" });
    const end = roundStatus(r, events, 96_000, "de_dust2");
    expect(end).toMatchObject({ phase: "over", winner: "CT", reason: "炸弹已拆除", defuse: null });
  });

  it("without a plant the round time runs out, or a side is eliminated", () => {
    const r2: Round = { ...r, winner: "T", resolvedAt: 50_000 };
    expect(roundStatus(r2, [], 51_000, "de_dust2", 0, 3)).toMatchObject({ phase: "over", reason: "CT 全部阵亡" });
    const r3: Round = { ...r, winner: "CT", resolvedAt: 130_000 };
    expect(roundStatus(r3, [], 130_500, "de_dust2", 2, 1).reason).toBe("时间耗尽");
    expect(clockText(roundStatus(r3, [], 129_000, "de_dust2").clockMs)).toBe("0:01");
  });
});
