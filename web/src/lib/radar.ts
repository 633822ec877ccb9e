// Map overview images, when the site serves map assets: the index file
// radar-calibrations.json maps a map name to its calibration,
//   { "de_mirage": { "posX": -3230, "posY": 1713, "scale": 5, "image": "de_mirage_radar.png" } }
// (image relative to the index file; snake-case pos_x/pos_y are accepted too).
import type { RadarLayer } from "../draw/draw";
import { radarRect, type RadarCalibration } from "../draw/projection";
import { mapLabel } from "./format";
import type { PublicConfig } from "./types";

export interface Radar {
  calibration: RadarCalibration;
  layer: RadarLayer;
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
    const img = new Image();
    img.src = cal.image;
    await img.decode();
    if (!cal.size) cal.size = img.naturalWidth || 1024;
    return { calibration: cal, layer: { image: img, ...radarRect(cal) } };
  }
  return null;
}
