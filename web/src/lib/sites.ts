// Which bomb site (A or B) a plant was made at. The game's overview files
// mark each site on the 1024-pixel overview as a fraction of the image; with
// the overview's calibration (world x, y of its top-left corner and world
// units per pixel) that gives a world point per site, and a plant belongs to
// the nearer one. On maps whose sites lie on top of each other (Nuke) the
// height decides.
import { mapKey } from "./names";

interface SiteMarks {
  posX: number;
  posY: number;
  scale: number;
  a: [number, number]; // fractions of the image
  b: [number, number];
  lowerB?: number; // world height below which a plant is at B
}

const SITES: Record<string, SiteMarks> = {
  de_dust2: { posX: -2476, posY: 3239, scale: 4.4, a: [0.8, 0.16], b: [0.21, 0.12] },
  de_mirage: { posX: -3230, posY: 1713, scale: 5, a: [0.54, 0.76], b: [0.23, 0.28] },
  de_ancient: { posX: -2953, posY: 2164, scale: 5, a: [0.31, 0.25], b: [0.8, 0.4] },
  de_nuke: { posX: -3453, posY: 2887, scale: 7, a: [0.58, 0.48], b: [0.58, 0.58], lowerB: -495 },
  de_train: { posX: -2308, posY: 2078, scale: 4.082077, a: [0.63, 0.49], b: [0.52, 0.76] },
  de_vertigo: { posX: -3168, posY: 1762, scale: 4, a: [0.705, 0.585], b: [0.222, 0.223] },
};

export function siteWorld(m: SiteMarks, f: [number, number]): { x: number; y: number } {
  return { x: m.posX + f[0] * 1024 * m.scale, y: m.posY - f[1] * 1024 * m.scale };
}

// "A", "B", or "" when the map's sites are not known or no position was given.
export function plantSite(map: string | undefined, pos: { x: number; y: number; z?: number } | undefined): "A" | "B" | "" {
  const m = SITES[mapKey(map)];
  if (!m || !pos || !Number.isFinite(pos.x) || !Number.isFinite(pos.y)) return "";
  if (m.lowerB !== undefined && pos.z !== undefined && Number.isFinite(pos.z)) return pos.z < m.lowerB ? "B" : "A";
  const a = siteWorld(m, m.a);
  const b = siteWorld(m, m.b);
  const da = (pos.x - a.x) ** 2 + (pos.y - a.y) ** 2;
  const db = (pos.x - b.x) ** 2 + (pos.y - b.y) ** 2;
  return da <= db ? "A" : "B";
}
