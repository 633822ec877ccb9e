import { describe, expect, it } from "vitest";
import type { Round, TeamEconomy } from "./types";
import { teamsOf } from "./teams";

const players = [
  { id: "1", name: "a1", side: "CT" },
  { id: "2", name: "a2", side: "CT" },
  { id: "3", name: "b1", side: "T" },
  { id: "4", name: "b2", side: "T" },
];
const eco = (ids: string[]): TeamEconomy => ({ money: 0, equipment: 0, buy: "eco", players: ids });
const round = (number: number, ct: number, t: number, econ?: [string[], string[]]): Round => ({
  number,
  start: 0,
  live: 0,
  end: 1,
  ct,
  t,
  economy: econ ? { ct: eco(econ[0]), t: eco(econ[1]) } : undefined,
});

describe("teams", () => {
  it("follow the players across halftime by the round economy", () => {
    const rounds = [round(1, 1, 0, [["1", "2"], ["3", "4"]]), round(2, 2, 0, [["1", "2"], ["3", "4"]]), round(3, 0, 3, [["3", "4"], ["1", "2"]]), round(4, 1, 3, [["3", "4"], ["1", "2"]])];
    const t = teamsOf({ players, rounds });
    expect(t.a).toEqual(["1", "2"]);
    expect(t.b).toEqual(["3", "4"]);
    expect([...t.sideOfA.values()]).toEqual(["CT", "CT", "T", "T"]);
    expect(t.score).toEqual([3, 1]);
  });

  it("without economy a side switch shows in the swapped score columns", () => {
    // 2:0 for CT (team A), then the sides switch: the scores swap too.
    const rounds = [round(1, 1, 0), round(2, 2, 0), round(3, 0, 3), round(4, 1, 3), round(5, 2, 3)];
    const t = teamsOf({ players, rounds });
    expect([...t.sideOfA.values()]).toEqual(["CT", "CT", "T", "T", "T"]);
    expect(t.score).toEqual([3, 2]);
    // A plain win keeps the sides, even at an even score.
    expect([...teamsOf({ players, rounds: [round(1, 0, 1), round(2, 1, 1), round(3, 1, 2)] }).sideOfA.values()]).toEqual(["CT", "CT", "CT"]);
  });

  it("an empty match scores 0 : 0", () => {
    expect(teamsOf({ players: null, rounds: [] }).score).toEqual([0, 0]);
  });
});
