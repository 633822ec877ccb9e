// Flat, typed form of a round's frames, built once when frames arrive, and the
// sampling of it at any moment into a preallocated Scene (no allocation per
// animation frame). Frames are ~90 ms apart; positions and view angles are
// interpolated between the two frames around the moment.
import type { Frame, GameEvent, Player, Point, Trail, UtilityEffect } from "../lib/types";

export const SIDE_NONE = 0;
export const SIDE_CT = 1;
export const SIDE_T = 2;

// Frames further apart than this are not interpolated (a gap in the data).
export const MAX_INTERP_GAP_MS = 500;

export interface Track {
  ids: string[]; // player index → id
  names: string[]; // player index → display name
  frameCount: number;
  playerCount: number;
  ms: Float64Array; // frame → time
  // frame-major per-player columns: index f * playerCount + p
  x: Float32Array; // NaN when the player has no position
  y: Float32Array;
  yaw: Float32Array; // NaN when unknown
  hp: Int16Array;
  alive: Uint8Array;
  side: Uint8Array; // SIDE_* (SIDE_NONE: not in this frame)
  weapon: (string | undefined)[];
  // Gear, each unknown (-1, or undefined) when the data has none.
  money: Int32Array;
  armor: Int16Array;
  helmet: Int8Array; // 1 yes, 0 no, -1 unknown
  kit: Int8Array;
  items: (readonly string[] | undefined)[];
  bombX: Float32Array; // NaN when not shown
  bombY: Float32Array;
  bombStatus: (string | undefined)[];
  bombCarrier: Int16Array; // player index or -1
  fires: (Point[] | undefined)[];
  scoreCT: Int16Array; // -1 when unknown
  scoreT: Int16Array;
  trails: Trail[];
  effects: UtilityEffect[];
}

function sideCode(s: string | undefined): number {
  return s === "CT" ? SIDE_CT : s === "T" ? SIDE_T : SIDE_NONE;
}

// Builds the track. `players` fixes the player order (the match's list);
// ids seen only in frames are appended.
export function buildTrack(players: readonly Player[], frames: readonly Frame[], trails: Trail[] = [], effects: UtilityEffect[] = []): Track {
  const ids = players.map((p) => p.id);
  const names = players.map((p) => p.name || p.id);
  const index = new Map<string, number>();
  ids.forEach((id, i) => index.set(id, i));
  for (const f of frames)
    for (const s of f.players)
      if (!index.has(s.id)) {
        index.set(s.id, ids.length);
        ids.push(s.id);
        names.push(s.id);
      }
  const fc = frames.length;
  const pc = ids.length;
  const n = fc * pc;
  const t: Track = {
    ids,
    names,
    frameCount: fc,
    playerCount: pc,
    ms: new Float64Array(fc),
    x: new Float32Array(n).fill(NaN),
    y: new Float32Array(n).fill(NaN),
    yaw: new Float32Array(n).fill(NaN),
    hp: new Int16Array(n),
    alive: new Uint8Array(n),
    side: new Uint8Array(n),
    weapon: new Array(n).fill(undefined),
    money: new Int32Array(n).fill(-1),
    armor: new Int16Array(n).fill(-1),
    helmet: new Int8Array(n).fill(-1),
    kit: new Int8Array(n).fill(-1),
    items: new Array(n).fill(undefined),
    bombX: new Float32Array(fc).fill(NaN),
    bombY: new Float32Array(fc).fill(NaN),
    bombStatus: new Array(fc).fill(undefined),
    bombCarrier: new Int16Array(fc).fill(-1),
    fires: new Array(fc).fill(undefined),
    scoreCT: new Int16Array(fc).fill(-1),
    scoreT: new Int16Array(fc).fill(-1),
    trails,
    effects,
  };
  frames.forEach((f, fi) => {
    t.ms[fi] = f.ms;
    for (const s of f.players) {
      const k = fi * pc + index.get(s.id)!;
      if (s.position) {
        t.x[k] = s.position.x;
        t.y[k] = s.position.y;
      }
      if (s.yaw !== undefined) t.yaw[k] = s.yaw;
      t.hp[k] = s.hp;
      t.alive[k] = s.alive ? 1 : 0;
      t.side[k] = sideCode(s.side);
      t.weapon[k] = s.weapon;
      if (typeof s.money === "number") t.money[k] = s.money;
      if (typeof s.armor === "number") t.armor[k] = s.armor;
      if (typeof s.helmet === "boolean") t.helmet[k] = s.helmet ? 1 : 0;
      if (typeof s.kit === "boolean") t.kit[k] = s.kit ? 1 : 0;
      if (Array.isArray(s.items)) t.items[k] = s.items;
    }
    if (f.bomb) {
      t.bombStatus[fi] = f.bomb.status;
      const c = f.bomb.carrier ? index.get(f.bomb.carrier) : undefined;
      t.bombCarrier[fi] = c ?? -1;
      if (f.bomb.position) {
        t.bombX[fi] = f.bomb.position.x;
        t.bombY[fi] = f.bomb.position.y;
      }
    }
    if (f.fires && f.fires.length) t.fires[fi] = f.fires;
    if (f.score) {
      t.scoreCT[fi] = f.score.ct;
      t.scoreT[fi] = f.score.t;
    }
  });
  return t;
}

// Index of the last frame at or before `t`, or -1 when `t` is before the first.
export function frameAt(ms: Float64Array, count: number, t: number): number {
  let lo = 0;
  let hi = count - 1;
  if (count === 0 || t < ms[0]) return -1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (ms[mid] <= t) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

export function lerp(a: number, b: number, f: number): number {
  return a + (b - a) * f;
}

// Interpolates angles in degrees along the shorter way round.
export function lerpAngle(a: number, b: number, f: number): number {
  let d = (((b - a) % 360) + 540) % 360 - 180;
  if (d === -180) d = 180;
  return a + d * f;
}

export interface KillLine {
  ms: number;
  actor: number; // player index or -1
  target: number;
  actorSide: number;
  targetSide: number;
  weapon: string;
  headshot: boolean;
}

// One moment of the replay, ready to draw. Created once with room for
// `capacity` players and refilled in place by sampleScene.
export interface Scene {
  t: number;
  count: number;
  ids: string[];
  names: string[];
  x: Float32Array;
  y: Float32Array;
  yaw: Float32Array;
  hp: Int16Array;
  alive: Uint8Array;
  side: Uint8Array;
  weapon: (string | undefined)[];
  money: Int32Array;
  armor: Int16Array;
  helmet: Int8Array;
  kit: Int8Array;
  items: (readonly string[] | undefined)[];
  bombX: number;
  bombY: number;
  bombStatus: string;
  bombCarrier: number; // player index carrying the bomb, or -1
  scoreCT: number;
  scoreT: number;
  fires: readonly Point[];
  trails: readonly Trail[];
  effects: readonly UtilityEffect[];
  kills: KillLine[];
  killCount: number;
  follow: number; // player index highlighted, or -1
}

const NO_POINTS: Point[] = [];

export function createScene(capacity = 16, feed = 6): Scene {
  return {
    t: 0,
    count: 0,
    ids: [],
    names: [],
    x: new Float32Array(capacity),
    y: new Float32Array(capacity),
    yaw: new Float32Array(capacity),
    hp: new Int16Array(capacity),
    alive: new Uint8Array(capacity),
    side: new Uint8Array(capacity),
    weapon: new Array(capacity).fill(undefined),
    money: new Int32Array(capacity).fill(-1),
    armor: new Int16Array(capacity).fill(-1),
    helmet: new Int8Array(capacity).fill(-1),
    kit: new Int8Array(capacity).fill(-1),
    items: new Array(capacity).fill(undefined),
    bombX: NaN,
    bombY: NaN,
    bombStatus: "",
    bombCarrier: -1,
    scoreCT: -1,
    scoreT: -1,
    fires: NO_POINTS,
    trails: [],
    effects: [],
    kills: Array.from({ length: feed }, () => ({ ms: 0, actor: -1, target: -1, actorSide: 0, targetSide: 0, weapon: "", headshot: false })),
    killCount: 0,
    follow: -1,
  };
}

// Grows a scene's columns when a track has more players than it has room for.
export function ensureCapacity(s: Scene, n: number): Scene {
  if (s.x.length >= n) return s;
  const g = createScene(n, s.kills.length);
  g.follow = s.follow;
  return g;
}

// Fills `s` with the state of `track` at time `t`. Players absent from the
// frame before `t` get side SIDE_NONE. Returns `s`.
export function sampleScene(track: Track, t: number, s: Scene): Scene {
  const pc = track.playerCount;
  s.t = t;
  s.ids = track.ids;
  s.names = track.names;
  s.trails = track.trails;
  s.effects = track.effects;
  s.count = Math.min(pc, s.x.length);
  const fc = track.frameCount;
  let i = frameAt(track.ms, fc, t);
  if (i < 0 && fc > 0) i = 0;
  if (i < 0) {
    s.side.fill(SIDE_NONE);
    s.bombX = NaN;
    s.bombStatus = "";
    s.bombCarrier = -1;
    s.fires = NO_POINTS;
    return s;
  }
  const j = i + 1 < fc ? i + 1 : i;
  const gap = track.ms[j] - track.ms[i];
  const f = j !== i && gap > 0 && gap <= MAX_INTERP_GAP_MS ? Math.min(1, Math.max(0, (t - track.ms[i]) / gap)) : 0;
  const a = i * pc;
  const b = j * pc;
  for (let p = 0; p < s.count; p++) {
    const ka = a + p;
    const kb = b + p;
    s.side[p] = track.side[ka];
    s.alive[p] = track.alive[ka];
    s.hp[p] = track.hp[ka];
    s.weapon[p] = track.weapon[ka];
    s.money[p] = track.money[ka];
    s.armor[p] = track.armor[ka];
    s.helmet[p] = track.helmet[ka];
    s.kit[p] = track.kit[ka];
    s.items[p] = track.items[ka];
    const xa = track.x[ka];
    const xb = track.x[kb];
    // Interpolate only between two living samples with positions.
    const both = f > 0 && track.alive[ka] && track.alive[kb] && xb === xb;
    s.x[p] = both ? lerp(xa, xb, f) : xa;
    s.y[p] = both ? lerp(track.y[ka], track.y[kb], f) : track.y[ka];
    const ya = track.yaw[ka];
    const yb = track.yaw[kb];
    s.yaw[p] = both && ya === ya && yb === yb ? lerpAngle(ya, yb, f) : ya;
  }
  const bxa = track.bombX[i];
  const bxb = track.bombX[j];
  s.bombStatus = track.bombStatus[i] ?? "";
  s.bombCarrier = s.bombStatus === "carried" ? track.bombCarrier[i] : -1;
  if (f > 0 && bxa === bxa && bxb === bxb) {
    s.bombX = lerp(bxa, bxb, f);
    s.bombY = lerp(track.bombY[i], track.bombY[j], f);
  } else {
    s.bombX = bxa;
    s.bombY = track.bombY[i];
  }
  // A carried bomb is drawn with its carrier, not on its own.
  if (s.bombStatus === "carried" && track.bombCarrier[i] >= 0) s.bombX = NaN;
  s.fires = track.fires[i] ?? NO_POINTS;
  s.scoreCT = track.scoreCT[i];
  s.scoreT = track.scoreT[i];
  return s;
}

// Fills the scene's kill feed with the kills in (t − windowMs, t], newest last.
// `kills` must be sorted by time; `index` maps player ids to track indexes.
export function sampleKills(s: Scene, kills: readonly GameEvent[], index: ReadonlyMap<string, number>, t: number, windowMs = 6000): Scene {
  let hi = kills.length;
  while (hi > 0 && kills[hi - 1].ms > t) hi--;
  let lo = hi;
  while (lo > 0 && kills[lo - 1].ms > t - windowMs && hi - lo < s.kills.length) lo--;
  s.killCount = hi - lo;
  for (let i = lo; i < hi; i++) {
    const e = kills[i];
    const k = s.kills[i - lo];
    k.ms = e.ms;
    k.actor = e.actor ? index.get(e.actor) ?? -1 : -1;
    k.target = e.target ? index.get(e.target) ?? -1 : -1;
    k.actorSide = sideCode(e.side);
    k.targetSide = sideCode(e.targetSide);
    k.weapon = e.weapon ?? "";
    k.headshot = !!e.headshot;
  }
  return s;
}
