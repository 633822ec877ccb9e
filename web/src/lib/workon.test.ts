import { describe, expect, it } from "vitest";
import type { Advice } from "./types";
import { workOn } from "./workon";

let n = 0;
const adv = (player: string, kind: string, verdict: string, round: number, ms: number): Advice => ({
  id: String(++n),
  player,
  round,
  ms,
  kind,
  verdict,
  title: `${kind}-${round}`,
  evidence: "",
  confidence: "",
  action: `do ${kind}`,
  eventIds: [],
});

describe("work on", () => {
  it("takes the most frequent negative kinds first, then those worth a look, with every moment", () => {
    const list = [
      adv("p", "moving", "negative", 2, 500),
      adv("p", "flashed_damage", "negative", 1, 100),
      adv("p", "moving", "negative", 1, 900),
      adv("q", "teamkill", "negative", 1, 50),
      adv("p", "spray", "review", 3, 10),
      adv("p", "trade", "positive", 1, 10),
      adv("p", "spray", "review", 4, 10),
      adv("p", "moving", "review", 5, 10),
      adv("p", "team_flash", "review", 6, 10),
    ];
    const got = workOn(list, "p");
    expect(got.map((w) => w.kind)).toEqual(["moving", "flashed_damage", "spray"]);
    expect(got[0].moments.map((m) => [m.round, m.ms])).toEqual([
      [1, 900],
      [2, 500],
    ]);
    expect(got[0].title).toBe("moving-1");
    expect(got[2].moments).toHaveLength(2);
    expect(workOn(list, "nobody")).toEqual([]);
  });
});
