import { describe, expect, it } from "vitest";
import { buildSelections, killIndex, type SelectionInput } from "./exports";
import type { Advice, GameEvent, Highlight } from "./types";

const kill = (id: string, round: number, ms: number, actor: string, target: string, weapon = "ak-47"): GameEvent => ({ id, kind: "kill", round, ms, tick: 0, actor, target, weapon });
const k1 = kill("10", 1, 5000, "a", "x");
const k2 = kill("11", 1, 6000, "a", "y", "awp");
const k3 = kill("20", 2, 4000, "x", "a");
const hl = (id: string, type: string, kills: GameEvent[]): Highlight => ({ id, player: kills[0]?.actor ?? "", round: kills[0]?.round ?? 0, type, label: "", kills, evidence: [] });
const highlights = [hl("kill-10", "kill", [k1]), hl("kill-11", "kill", [k2]), hl("rapid-10", "rapid", [k1, k2]), hl("kill-20", "kill", [k3]), { ...hl("clutch-20", "clutch", []), round: 2, window: { start: 3500, end: 9000, startTick: 0, opponents: 2, outcome: "回合获胜" } }];
const kills = killIndex(highlights);
const base: SelectionInput = { source: "highlights", highlights, stored: [], kills, rounds: [], player: "", weapon: "", unticked: new Set(), perspective: "killer" };

describe("export selections", () => {
  it("turns ticked highlights into their kills, a clutch whole, without repeats", () => {
    const b = buildSelections({ ...base, stored: ["rapid-10", "kill-11", "clutch-20"] });
    expect(b.selections).toEqual([
      { id: "10", perspective: "killer" },
      { id: "11", perspective: "killer" },
      { id: "clutch-20", perspective: "killer" },
    ]);
  });

  it("shows a finding about a death from the victim's side", () => {
    const f = { id: "f", player: "a", round: 2, ms: 4000, eventIds: ["20", "999"] } as Advice;
    expect(buildSelections({ ...base, source: "finding", finding: f }).selections).toEqual([{ id: "20", perspective: "victim" }]);
  });

  it("takes every kill of the chosen rounds, with the round filter", () => {
    const b = buildSelections({ ...base, source: "rounds", rounds: [1], perspective: "victim" });
    expect(b).toEqual({ selections: [{ id: "10", perspective: "victim" }, { id: "11", perspective: "victim" }], rounds: [1] });
  });

  it("takes a player's kills with a weapon filter, minus the unticked", () => {
    expect(buildSelections({ ...base, source: "player", player: "a", weapon: "awp" })).toEqual({ selections: [{ id: "11", perspective: "killer" }], player: "a", weapon: "awp" });
    expect(buildSelections({ ...base, source: "player", player: "a", unticked: new Set(["10"]) }).selections).toEqual([{ id: "11", perspective: "killer" }]);
  });
});
