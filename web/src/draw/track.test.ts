import { describe, expect, it } from "vitest";
import type { Frame, GameEvent, State } from "../lib/types";
import { buildTrack, createScene, frameAt, lerpAngle, sampleKills, sampleScene, SIDE_CT, SIDE_NONE, SIDE_T } from "./track";

const st = (id: string, side: string, x: number, y: number, extra: Partial<State> = {}): State => ({
  id,
  side,
  position: { x, y, z: 0 },
  yaw: 0,
  alive: true,
  hp: 100,
  ...extra,
});
const players = [
  { id: "1", name: "alpha", side: "CT" },
  { id: "2", name: "bravo", side: "T" },
];

describe("frameAt", () => {
  const ms = new Float64Array([0, 90, 180, 270]);
  it.each([
    [-1, -1],
    [0, 0],
    [89.9, 0],
    [90, 1],
    [269, 2],
    [5000, 3],
  ])("at %d ms gives frame %d", (t, want) => expect(frameAt(ms, 4, t)).toBe(want));
  it("finds nothing in no frames", () => expect(frameAt(ms, 0, 10)).toBe(-1));
});

describe("lerpAngle", () => {
  it.each([
    [0, 90, 0.5, 45],
    [350, 10, 0.5, 360], // through north, not the long way round
    [10, 350, 0.5, 0],
    [-170, 170, 0.25, -175],
  ])("%d→%d at %d is %d", (a, b, f, want) => expect(lerpAngle(a, b, f)).toBeCloseTo(want));
});

describe("sampleScene", () => {
  const frames: Frame[] = [
    { ms: 1000, tick: 1, players: [st("1", "CT", 0, 0, { yaw: 350 }), st("2", "T", 100, 100, { weapon: "ak-47" })], bomb: { status: "carried", carrier: "2" } },
    { ms: 1090, tick: 2, players: [st("1", "CT", 90, -90, { yaw: 10 }), st("2", "T", 100, 100, { alive: false, hp: 0 })], bomb: { status: "dropped", position: { x: 5, y: 5, z: 0 } } },
    // A gap: the next frame is far away, so nothing is interpolated across it.
    { ms: 3000, tick: 3, players: [st("1", "CT", 1000, 1000)], score: { ct: 1, t: 0 } },
  ];
  const track = buildTrack(players, frames);

  it("interpolates positions and view angles between neighbouring frames", () => {
    const s = sampleScene(track, 1045, createScene(4));
    expect(s.count).toBe(2);
    expect(s.names[0]).toBe("alpha");
    expect(s.x[0]).toBeCloseTo(45);
    expect(s.y[0]).toBeCloseTo(-45);
    expect(((s.yaw[0] % 360) + 360) % 360).toBeCloseTo(0);
    expect(s.side[0]).toBe(SIDE_CT);
    expect(s.side[1]).toBe(SIDE_T);
    expect(s.weapon[1]).toBe("ak-47");
  });

  it("does not slide a player who dies, and keeps discrete state from the frame before", () => {
    const s = sampleScene(track, 1080, createScene(4));
    expect(s.x[1]).toBe(100);
    expect(s.alive[1]).toBe(1);
    expect(s.hp[1]).toBe(100);
    // The carried bomb rides with its carrier rather than being drawn alone.
    expect(s.bombCarrier).toBe(1);
    expect(Number.isNaN(s.bombX)).toBe(true);
  });

  it("holds the last frame across a gap and marks absent players", () => {
    const s = sampleScene(track, 2000, createScene(4));
    expect(s.x[0]).toBe(90);
    expect(s.bombStatus).toBe("dropped");
    expect(s.bombX).toBe(5);
    const late = sampleScene(track, 3500, createScene(4));
    expect(late.x[0]).toBe(1000);
    expect(late.side[1]).toBe(SIDE_NONE);
    expect(late.scoreCT).toBe(1);
  });

  it("shows the first frame before the data starts", () => {
    const s = sampleScene(track, 0, createScene(4));
    expect(s.x[0]).toBe(0);
  });

  it("fills the kill feed with the recent kills, newest last", () => {
    const kill = (id: string, ms: number): GameEvent => ({ id, kind: "kill", round: 1, ms, tick: 0, actor: "1", target: "2", side: "CT", targetSide: "T", weapon: "awp" });
    const kills = [kill("1", 1000), kill("2", 5000), kill("3", 9000), kill("4", 12000)];
    const index = new Map([["1", 0], ["2", 1]]);
    const s = sampleKills(createScene(4, 2), kills, index, 9500, 6000);
    expect(s.killCount).toBe(2);
    expect([s.kills[0].ms, s.kills[1].ms]).toEqual([5000, 9000]);
    expect(s.kills[1].weapon).toBe("awp");
    expect(sampleKills(s, kills, index, 500).killCount).toBe(0);
  });
});
