// Line-up catalogs as the practice page offers them: where each source's
// catalog is read from, and its entries for one map. The service reads the
// same files to throw a line-up, matching keys without regard to case, so the
// page does too.

export type LineupSource = "community" | "official" | "cs2util";

export interface CatalogLineup {
  id: string;
  kind: string;
  setup: string;
  aim: string;
}

// The URL of `source`'s catalog for `map`, or "" when this PC has none: the
// community catalog ships with the page; the official and cs2util ones come
// from the local map folder, which /api/config lists under `mapAssets`.
export function catalogUrl(source: LineupSource, map: string, mapAssets: Record<string, string[]> | undefined): string {
  if (source === "community") return "/practice/community-lineups.json";
  const name = source === "official" ? "official-lineups.json" : `cs2util-lineups-${map}.json`;
  // The service throws from the local folder's file, so only that one counts.
  return (mapAssets?.[name] ?? []).find((u) => u.startsWith("/api/maps/local/")) ?? "";
}

function pick(o: Record<string, unknown>, key: string): unknown {
  return Object.entries(o).find(([k]) => k.toLowerCase() === key)?.[1];
}

const text = (v: unknown) => (typeof v === "string" ? v : "");

// The entries of `doc` for `map` that name an id, in catalog order.
export function catalogLineups(doc: unknown, map: string): CatalogLineup[] {
  if (!doc || typeof doc !== "object") return [];
  const list = pick(doc as Record<string, unknown>, "lineups");
  if (!Array.isArray(list)) return [];
  return list
    .filter((e): e is Record<string, unknown> => !!e && typeof e === "object")
    .filter((e) => pick(e, "map") === map && typeof pick(e, "id") === "string" && pick(e, "id") !== "")
    .map((e) => ({ id: text(pick(e, "id")), kind: text(pick(e, "kind")), setup: text(pick(e, "setup")), aim: text(pick(e, "aimnote")) }));
}

// Fetches and reads the catalog; a missing or unreadable one offers nothing.
export async function loadCatalog(source: LineupSource, map: string, mapAssets: Record<string, string[]> | undefined): Promise<CatalogLineup[]> {
  const url = catalogUrl(source, map, mapAssets);
  if (!url) return [];
  try {
    const res = await fetch(url, { credentials: "same-origin" });
    if (!res.ok) return [];
    return catalogLineups(await res.json(), map);
  } catch {
    return [];
  }
}
