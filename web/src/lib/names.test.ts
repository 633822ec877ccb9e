import { describe, expect, it } from "vitest";
import { mapName, sortItems, weaponName } from "./names";
import { plantSite } from "./sites";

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
