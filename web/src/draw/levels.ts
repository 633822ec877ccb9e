// Maps of several floors (de_nuke, de_vertigo, de_train): each floor has its
// own picture (the game's radar image, or the drawn walkable area) and the
// heights it covers; every player is drawn on the floor his height says.
// Both floors side by side, or only the followed player's floor.
import { draw, drawHud, type RadarLayer, type View } from "./draw";
import { fitRect, type Projection } from "./projection";
import { SIDE_NONE, createScene, type Scene } from "./track";

export interface MapLevel {
  name: string; // "default" is the main floor
  altitudeMin: number;
  altitudeMax: number;
  layer: RadarLayer;
}

// The heights that split the floors of the two-level maps, as the game's
// overview files give them (used when no calibration file is served).
export const KNOWN_SPLITS: Record<string, number> = { de_nuke: -495, de_vertigo: 11700, de_train: -50 };

// Index of the level holding z: a height on a boundary belongs to the level
// above; outside every level, the nearest; unknown z, the main level.
export function levelIndex(levels: readonly MapLevel[], z: number): number {
  if (levels.length < 2) return 0;
  let best = -1;
  for (let i = 0; i < levels.length; i++) {
    const l = levels[i];
    if (z >= l.altitudeMin && z <= l.altitudeMax && (best < 0 || l.altitudeMin > levels[best].altitudeMin)) best = i;
  }
  if (best >= 0) return best;
  if (z !== z) return Math.max(0, levels.findIndex((l) => l.name === "default"));
  let d = Infinity;
  for (let i = 0; i < levels.length; i++) {
    const l = levels[i];
    const e = z > l.altitudeMax ? z - l.altitudeMax : l.altitudeMin - z;
    if (e < d) (d = e), (best = i);
  }
  return best;
}

// Levels from the top floor down, as they are laid out left to right.
export function ordered(levels: readonly MapLevel[]): MapLevel[] {
  return [...levels].sort((a, b) => b.altitudeMax - a.altitudeMax);
}

function rectOf(l: RadarLayer) {
  return { minX: l.minX, maxX: l.maxX, minY: l.minY, maxY: l.maxY };
}

// Where each level sits when they are side by side on a w×h canvas: the
// projection that puts level i into its own column.
export function splitProjections(levels: readonly MapLevel[], w: number, h: number, pad = 8): Projection[] {
  const cw = w / levels.length;
  return levels.map((l, i) => {
    const r = rectOf(l.layer);
    const p = fitRect(r.minX, r.maxX, r.minY, r.maxY, cw, h, pad);
    return { ox: p.ox - (i * cw) / p.k, oy: p.oy, k: p.k };
  });
}

// One scene per canvas for the players of one floor, refilled every frame.
const stages = new WeakMap<CanvasRenderingContext2D, Scene>();

function stageFor(ctx: CanvasRenderingContext2D, capacity: number): Scene {
  // Only `side` is the stage's own (the rest is shared with the scene drawn),
  // so its length is the capacity.
  let s = stages.get(ctx);
  if (!s || s.side.length < capacity) stages.set(ctx, (s = createScene(capacity)));
  return s;
}

// Copies `src` into `dst` with only the players standing on `level` visible.
function onLevel(src: Scene, dst: Scene, levels: readonly MapLevel[], heights: Float32Array, level: MapLevel): void {
  const side = dst.side;
  Object.assign(dst, src);
  dst.side = side;
  side.set(src.side.subarray(0, side.length));
  for (let i = 0; i < src.count; i++) {
    if (levels[levelIndex(levels, heights[i])] !== level) dst.side[i] = SIDE_NONE;
  }
  if (src.bombCarrier >= 0 && dst.side[src.bombCarrier] === SIDE_NONE) dst.bombCarrier = -1;
}

// Draws `scene` over the floors. With `follow` (the index of the player the
// view follows, -1 for none) and his height known: only his floor, with the
// view's own projection; otherwise every floor side by side in columns. One
// level: a plain draw over its picture.
export function drawLevels(
  ctx: CanvasRenderingContext2D,
  scene: Scene,
  view: View,
  levels: readonly MapLevel[],
  heights: Float32Array,
  followed = scene.follow,
): void {
  if (levels.length === 0) return draw(ctx, scene, view);
  if (levels.length === 1) return draw(ctx, scene, { ...view, radar: levels[0].layer });
  const stage = stageFor(ctx, scene.count);
  const follow = followed >= 0 ? heights[followed] : NaN;
  if (follow === follow) {
    const level = levels[levelIndex(levels, follow)];
    onLevel(scene, stage, levels, heights, level);
    return draw(ctx, stage, { ...view, radar: level.layer });
  }
  const cols = ordered(levels);
  const projs = splitProjections(cols, view.width, view.height);
  const colW = view.width / cols.length;
  ctx.save();
  for (let i = 0; i < cols.length; i++) {
    onLevel(scene, stage, levels, heights, cols[i]);
    // Each column clears and draws only its own strip.
    ctx.save();
    ctx.setTransform(view.dpr, 0, 0, view.dpr, 0, 0);
    ctx.beginPath();
    ctx.rect(i * colW, 0, colW, view.height);
    ctx.clip();
    draw(ctx, stage, { ...view, proj: projs[i], radar: cols[i].layer, hud: false });
    ctx.restore();
  }
  ctx.restore();
  if (view.hud) drawHud(ctx, scene, view);
}
