import { describe, expect, it } from "vitest";
import { mapName, sortItems, weaponName } from "./names";
import { plantSite } from "./sites";
import { teamRounds } from "./teams";
import { roundEconomy } from "./economy";
import type { Round } from "./types";

describe("display names", () => {
  it.each([
    ["de_dust2", "Dust II"],
    ["maps/de_mirage.bsp", "Mirage"],
    ["DE_NUKE", "Nuke"],
    ["de_some_new_map", "Some New Map"],
    ["", "未知地图"],
  ])("map %s → %s", (raw, want) => expect(mapName(raw)).toBe(want));

  it.each([
    ["m4a1-s", "M4A1-S"],
    ["ak-47", "AK-47"],
    ["ssg 08", "SSG 08"],
    ["usp-s", "USP-S"],
    ["desert eagle", "Desert Eagle"],
    ["smoke", "烟雾弹"],
    ["hegrenade", "手雷"],
    ["knife_karambit", "刀"],
    ["c4", "C4"],
    ["m9 bayonet", "刀"],
    ["new gun", "New Gun"],
    ["", ""],
  ])("weapon %s → %s", (raw, want) => expect(weaponName(raw)).toBe(want));

  it("orders carried items: primary, pistol, grenades, bomb; no knife", () => {
    expect(sortItems(["knife", "smoke", "glock-18", "c4", "ak-47", "flash"])).toEqual(["ak-47", "glock-18", "smoke", "flash", "c4"]);
  });
});

describe("plant site", () => {
  it.each([
    ["de_dust2", { x: 1100, y: 2450 }, "A"],
    ["de_dust2", { x: -1500, y: 2650 }, "B"],
    ["de_nuke", { x: 600, y: -800, z: -400 }, "A"],
    ["de_nuke", { x: 600, y: -800, z: -760 }, "B"],
    ["de_unknown", { x: 0, y: 0 }, ""],
  ])("%s at %j is %s", (map, pos, want) => expect(plantSite(map, pos)).toBe(want));
});

const round = (number: number, ct: number, t: number, winner?: string): Round => ({ number, start: 0, live: 0, end: 1, ct, t, winner });

describe("teams across halftime", () => {
  it("keeps team A's score when the sides swap after round 12", () => {
    // A (CT first) wins rounds 1–7 and 12, B wins 8–11; after the swap A is T.
    const rounds: Round[] = [];
    let a = 0;
    let b = 0;
    for (let n = 1; n <= 14; n++) {
      const aWins = n <= 7 || n === 12 || n === 14;
      aWins ? a++ : b++;
      const aCT = n <= 12;
      rounds.push(round(n, aCT ? a : b, aCT ? b : a, aWins === aCT ? "CT" : "T"));
    }
    const tr = teamRounds(rounds);
    expect(tr.map((r) => r.aCT)).toEqual([...Array(12).fill(true), false, false]);
    expect(tr.map((r) => `${r.a}:${r.b}`).slice(10)).toEqual(["7:4", "8:4", "8:5", "9:5"]);
  });

  it("follows the scores when a swap comes early, and the rule when the score is tied", () => {
    // 6:6 after round 12: both readings fit, the rule swaps.
    const rounds = Array.from({ length: 12 }, (_, i) => round(i + 1, Math.ceil((i + 1) / 2), Math.floor((i + 1) / 2)));
    rounds.push(round(13, 6, 7));
    const tr = teamRounds(rounds);
    expect(tr[12]).toMatchObject({ aCT: false, a: 7, b: 6 });
  });
});

describe("round economy", () => {
  it("reads both teams and leaves rounds without economy alone", () => {
    const r = { ...round(1, 1, 0), economy: { ct: { money: 4000, equipment: 850, buy: "pistol" }, t: { money: 4000, buy: "eco" } } };
    expect(roundEconomy(r)).toEqual({ ct: { money: 4000, equipment: 850, buy: "pistol" }, t: { money: 4000, equipment: undefined, buy: "eco" } });
    expect(roundEconomy(round(2, 1, 1))).toBeUndefined();
  });
});
