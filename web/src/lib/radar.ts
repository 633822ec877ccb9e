// Map overview images, when the site serves map assets: the index file
// radar-calibrations.json maps a map name to its calibration,
//   { "de_mirage": { "posX": -3230, "posY": 1713, "scale": 5, "image": "de_mirage_radar.png" } }
// (image relative to the index file; snake-case pos_x/pos_y are accepted too).
// Maps of several floors add "levels": [{ "name", "altitudeMin", "altitudeMax",
// "image" }], one picture per floor over the same calibration.
import type { RadarLayer } from "../draw/draw";
import type { MapLevel } from "../draw/levels";
import { radarRect, type RadarCalibration } from "../draw/projection";
import { mapLabel } from "./format";
import type { PublicConfig } from "./types";

export interface Radar {
  calibration: RadarCalibration;
  layer: RadarLayer;
  levels: MapLevel[]; // the floors with their pictures; one for most maps
}

async function picture(src: string): Promise<HTMLImageElement> {
  const img = new Image();
  img.src = src;
  await img.decode();
  return img;
}

interface LevelEntry {
  name?: unknown;
  altitudeMin?: unknown;
  altitudeMax?: unknown;
  image?: unknown;
}

export async function loadRadar(cfg: PublicConfig, map: string): Promise<Radar | null> {
  const urls = cfg.mapAssets?.["radar-calibrations.json"] ?? [];
  const name = mapLabel(map);
  for (const url of urls) {
    const res = await fetch(url, { credentials: "same-origin" });
    if (!res.ok) continue;
    const all = (await res.json()) as Record<string, Record<string, unknown>>;
    const c = all[name];
    if (!c) continue;
    const num = (a: string, b: string) => Number(c[a] ?? c[b]);
    const cal: RadarCalibration = {
      posX: num("posX", "pos_x"),
      posY: num("posY", "pos_y"),
      scale: num("scale", "scale"),
      image: new URL(String(c.image ?? `${name}_radar.png`), new URL(url, location.href)).pathname,
      size: c.size ? Number(c.size) : undefined,
    };
    if (![cal.posX, cal.posY, cal.scale].every(Number.isFinite) || cal.scale <= 0) continue;
    const img = await picture(cal.image);
    if (!cal.size) cal.size = img.naturalWidth || 1024;
    const rect = radarRect(cal);
    const layer = { image: img, ...rect };
    const levels: MapLevel[] = [];
    const base = new URL(url, location.href);
    for (const l of Array.isArray(c.levels) ? (c.levels as LevelEntry[]) : []) {
      const lo = Number(l.altitudeMin);
      const hi = Number(l.altitudeMax);
      if (!Number.isFinite(lo) || !Number.isFinite(hi) || typeof l.image !== "string") continue;
      const src = new URL(l.image, base).pathname;
      try {
        const limg = src === cal.image ? img : await picture(src);
        levels.push({ name: String(l.name ?? ""), altitudeMin: lo, altitudeMax: hi, layer: { image: limg, ...rect } });
      } catch {
        // A floor whose picture does not load is left out.
      }
    }
    if (levels.length < 2) levels.splice(0, levels.length, { name: "default", altitudeMin: -1e6, altitudeMax: 1e6, layer });
    return { calibration: cal, layer, levels };
  }
  return null;
}
