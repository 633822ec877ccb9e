import { describe, expect, it } from "vitest";
import { catalogLineups, catalogUrl } from "./lineups";

describe("catalogUrl", () => {
  const assets = {
    "official-lineups.json": ["/api/maps/shared/official-lineups.json", "/api/maps/local/official-lineups.json"],
    "cs2util-lineups-de_dust2.json": ["/api/maps/shared/cs2util-lineups-de_dust2.json"],
  };
  it("reads each source where the service throws from", () => {
    const cases: [Parameters<typeof catalogUrl>[0], string, string][] = [
      ["community", "de_dust2", "/practice/community-lineups.json"],
      ["official", "de_dust2", "/api/maps/local/official-lineups.json"],
      // Only a shared copy: the service would not find it in the local folder.
      ["cs2util", "de_dust2", ""],
      ["cs2util", "de_nuke", ""],
    ];
    for (const [source, map, url] of cases) expect(catalogUrl(source, map, assets), `${source} ${map}`).toBe(url);
    expect(catalogUrl("official", "de_dust2", undefined)).toBe("");
  });
});

describe("catalogLineups", () => {
  it("keeps the map's entries with an id, keys in any case", () => {
    const doc = {
      LINEUPS: [
        { ID: "a", Map: "de_dust2", Kind: "smoke", Setup: "stand", AimNote: "aim high" },
        { id: "b", map: "de_mirage", kind: "flash" },
        { Map: "de_dust2", Kind: "smoke" },
        null,
        { iD: "c", mAp: "de_dust2", KIND: 3 },
      ],
    };
    expect(catalogLineups(doc, "de_dust2")).toEqual([
      { id: "a", kind: "smoke", setup: "stand", aim: "aim high" },
      { id: "c", kind: "", setup: "", aim: "" },
    ]);
  });
  it("offers nothing for a document of another shape", () => {
    for (const doc of [null, "x", [], { lineups: {} }]) expect(catalogLineups(doc, "de_dust2")).toEqual([]);
  });
});
