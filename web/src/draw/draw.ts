// Draws one Scene onto a 2D canvas. Pure with respect to the page: it reads the
// scene and the view and touches nothing but `ctx`, so the viewer, the render
// page and tests all draw with it.
import type { Trail, UtilityEffect } from "../lib/types";
import { weaponName } from "../lib/names";
import { createLabels, placeLabels, type Labels } from "./labels";
import { screenX, screenY, type Projection } from "./projection";
import { clockText, type RoundStatus } from "./roundstate";
import { SIDE_CT, SIDE_NONE, SIDE_T, type Scene } from "./track";

export interface RadarLayer {
  image: CanvasImageSource;
  minX: number;
  maxX: number;
  minY: number;
  maxY: number;
}

export interface View {
  width: number; // CSS pixels
  height: number;
  dpr: number; // device pixels per CSS pixel (the canvas is width*dpr wide)
  proj: Projection;
  radar?: RadarLayer;
  bounds?: { minX: number; maxX: number; minY: number; maxY: number };
  names: boolean; // draw player names
  hud: boolean; // draw score, clock and kill feed on the canvas
  clock?: string; // text shown by the HUD (when there is no status)
  status?: RoundStatus; // the round's clock, bomb, defuse and result
  round?: number; // round number shown beside the score
  banner?: boolean; // the round-end banner once the round is decided
  followName?: boolean; // the followed player's name in a corner (video)
  titleCard?: TitleCard; // a card over the map (video: each clip's start)
}

export interface TitleCard {
  title: string; // map
  lines: string[]; // teams and score, round
  alpha: number; // 0..1
}

export const COLORS = {
  background: "#0d1117",
  grid: "rgba(255,255,255,0.045)",
  bounds: "rgba(255,255,255,0.12)",
  ct: "#5aa2ff",
  t: "#f2b038",
  dead: "rgba(200,200,200,0.45)",
  text: "#e8edf4",
  smoke: "rgba(196,204,214,0.55)",
  fire: "rgba(255,110,30,0.55)",
  bomb: "#ff3b3b",
};

const SMOKE_RADIUS = 144; // world units, as the game draws a smoke
const FIRE_RADIUS = 36;
const BURST_MS = 600;
const TRAIL_LINGER_MS = 1500;
const TWO_PI = Math.PI * 2;

export function sideColor(side: number): string {
  return side === SIDE_CT ? COLORS.ct : side === SIDE_T ? COLORS.t : COLORS.dead;
}

function trailColor(weapon: string): string {
  switch (weapon) {
    case "smoke":
      return "rgba(220,226,235,0.85)";
    case "flash":
      return "rgba(255,250,190,0.9)";
    case "hegrenade":
      return "rgba(255,90,80,0.9)";
    case "molotov":
    case "incendiary":
      return "rgba(255,140,40,0.9)";
    default:
      return "rgba(140,220,140,0.85)";
  }
}

export function draw(ctx: CanvasRenderingContext2D, scene: Scene, view: View): void {
  const { proj: p, dpr } = view;
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  ctx.fillStyle = COLORS.background;
  ctx.fillRect(0, 0, view.width, view.height);
  drawBackdrop(ctx, view);
  const t = scene.t;
  for (let i = 0; i < scene.effects.length; i++) drawEffect(ctx, p, scene.effects[i], t);
  ctx.fillStyle = COLORS.fire;
  const fr = Math.max(3, FIRE_RADIUS * p.k);
  for (let i = 0; i < scene.fires.length; i++) {
    const f = scene.fires[i];
    ctx.beginPath();
    ctx.arc(screenX(p, f.x), screenY(p, f.y), fr, 0, TWO_PI);
    ctx.fill();
  }
  for (let i = 0; i < scene.trails.length; i++) drawTrail(ctx, p, scene.trails[i], t);
  drawPlayers(ctx, scene, view);
  drawBomb(ctx, scene, p, t);
  if (view.hud) drawHud(ctx, scene, view);
  if (view.titleCard && view.titleCard.alpha > 0) drawTitleCard(ctx, view, view.titleCard);
}

function drawBackdrop(ctx: CanvasRenderingContext2D, view: View) {
  const p = view.proj;
  if (view.radar) {
    const r = view.radar;
    const x0 = screenX(p, r.minX);
    const y0 = screenY(p, r.maxY);
    ctx.globalAlpha = 0.9;
    ctx.drawImage(r.image, x0, y0, screenX(p, r.maxX) - x0, screenY(p, r.minY) - y0);
    ctx.globalAlpha = 1;
    return;
  }
  // No overview image: a world grid every 512 units and the played area.
  ctx.strokeStyle = COLORS.grid;
  ctx.lineWidth = 1;
  ctx.beginPath();
  const step = 512;
  const wx0 = Math.floor(p.ox / step) * step;
  for (let x = wx0; screenX(p, x) < view.width; x += step) {
    const sx = Math.round(screenX(p, x)) + 0.5;
    ctx.moveTo(sx, 0);
    ctx.lineTo(sx, view.height);
  }
  const wy0 = Math.ceil(p.oy / step) * step;
  for (let y = wy0; screenY(p, y) < view.height; y -= step) {
    const sy = Math.round(screenY(p, y)) + 0.5;
    ctx.moveTo(0, sy);
    ctx.lineTo(view.width, sy);
  }
  ctx.stroke();
  const b = view.bounds;
  if (b && (b.maxX > b.minX || b.maxY > b.minY)) {
    ctx.strokeStyle = COLORS.bounds;
    ctx.setLineDash([6, 6]);
    ctx.strokeRect(screenX(p, b.minX), screenY(p, b.maxY), (b.maxX - b.minX) * p.k, (b.maxY - b.minY) * p.k);
    ctx.setLineDash([]);
  }
}

function drawEffect(ctx: CanvasRenderingContext2D, p: Projection, e: UtilityEffect, t: number) {
  if (t < e.start || t >= e.end) return;
  const x = screenX(p, e.position.x);
  const y = screenY(p, e.position.y);
  const age = t - e.start;
  if (e.kind === "smoke") {
    // Blooms over the first second, thins over the last two.
    const grow = Math.min(1, age / 1000);
    const fade = Math.min(1, (e.end - t) / 2000);
    ctx.globalAlpha = 0.35 + 0.65 * fade;
    ctx.fillStyle = COLORS.smoke;
    ctx.beginPath();
    ctx.arc(x, y, SMOKE_RADIUS * p.k * (0.4 + 0.6 * grow), 0, TWO_PI);
    ctx.fill();
    ctx.globalAlpha = 1;
    return;
  }
  if (age > BURST_MS) return;
  const f = age / BURST_MS;
  const r = (e.kind === "flash" ? 260 : 350) * p.k * (0.3 + 0.7 * f);
  ctx.globalAlpha = 1 - f;
  ctx.fillStyle = e.kind === "flash" ? "rgba(255,255,235,0.75)" : "rgba(255,90,50,0.6)";
  ctx.beginPath();
  ctx.arc(x, y, r, 0, TWO_PI);
  ctx.fill();
  ctx.globalAlpha = 1;
}

function drawTrail(ctx: CanvasRenderingContext2D, p: Projection, tr: Trail, t: number) {
  const pts = tr.points;
  if (pts.length < 2 || t < pts[0].ms) return;
  const last = pts[pts.length - 1];
  const end = tr.flightEnd && tr.flightEnd > 0 ? tr.flightEnd : last.ms;
  if (t > end + TRAIL_LINGER_MS) return;
  ctx.globalAlpha = t > end ? 1 - (t - end) / TRAIL_LINGER_MS : 1;
  ctx.strokeStyle = trailColor(tr.weapon);
  ctx.lineWidth = 1.5;
  ctx.beginPath();
  ctx.moveTo(screenX(p, pts[0].x), screenY(p, pts[0].y));
  let i = 1;
  for (; i < pts.length && pts[i].ms <= t; i++) ctx.lineTo(screenX(p, pts[i].x), screenY(p, pts[i].y));
  let hx = screenX(p, pts[i - 1].x);
  let hy = screenY(p, pts[i - 1].y);
  if (i < pts.length) {
    // The grenade between two samples.
    const a = pts[i - 1];
    const b = pts[i];
    const f = (t - a.ms) / Math.max(1, b.ms - a.ms);
    hx = screenX(p, a.x + (b.x - a.x) * f);
    hy = screenY(p, a.y + (b.y - a.y) * f);
    ctx.lineTo(hx, hy);
  }
  ctx.stroke();
  if (t <= end) {
    ctx.fillStyle = ctx.strokeStyle;
    ctx.beginPath();
    ctx.arc(hx, hy, 3, 0, TWO_PI);
    ctx.fill();
  }
  ctx.globalAlpha = 1;
}

// Player dot radius in CSS pixels for a projection (grows a little with zoom).
export function playerRadius(p: Projection): number {
  return Math.max(5, Math.min(12, 32 * p.k));
}

function drawPlayers(ctx: CanvasRenderingContext2D, s: Scene, view: View) {
  const p = view.proj;
  const r = playerRadius(p);
  if (labels.x.length < s.count) {
    labels = createLabels(s.count);
    labelOf = new Int16Array(s.count);
  }
  labels.n = 0;
  ctx.textAlign = "center";
  // The dead first, so the living are drawn over them.
  for (let pass = 0; pass < 2; pass++) {
    for (let i = 0; i < s.count; i++) {
      const side = s.side[i];
      const x0 = s.x[i];
      if (side === SIDE_NONE || x0 !== x0) continue;
      const alive = s.alive[i] === 1;
      if (alive !== (pass === 1)) continue;
      const x = screenX(p, x0);
      const y = screenY(p, s.y[i]);
      const color = sideColor(side);
      if (!alive) {
        ctx.strokeStyle = color;
        ctx.globalAlpha = 0.55;
        ctx.lineWidth = 2;
        const d = r * 0.6;
        ctx.beginPath();
        ctx.moveTo(x - d, y - d);
        ctx.lineTo(x + d, y + d);
        ctx.moveTo(x + d, y - d);
        ctx.lineTo(x - d, y + d);
        ctx.stroke();
        ctx.globalAlpha = 1;
        continue;
      }
      const yaw = s.yaw[i];
      if (yaw === yaw) {
        // View direction: a short wedge. World yaw turns counter-clockwise, the
        // screen's y axis points down, hence the minus.
        const a = (-yaw * Math.PI) / 180;
        ctx.fillStyle = color;
        ctx.globalAlpha = 0.35;
        ctx.beginPath();
        ctx.moveTo(x, y);
        ctx.arc(x, y, r * 4, a - 0.45, a + 0.45);
        ctx.closePath();
        ctx.fill();
        ctx.globalAlpha = 1;
        ctx.strokeStyle = color;
        ctx.lineWidth = 2;
        ctx.beginPath();
        ctx.moveTo(x + Math.cos(a) * r, y + Math.sin(a) * r);
        ctx.lineTo(x + Math.cos(a) * r * 2.1, y + Math.sin(a) * r * 2.1);
        ctx.stroke();
      }
      ctx.fillStyle = color;
      ctx.beginPath();
      ctx.arc(x, y, r, 0, TWO_PI);
      ctx.fill();
      // Health as a ring: full circle at 100.
      const hp = Math.max(0, Math.min(100, s.hp[i]));
      ctx.strokeStyle = hp > 50 ? "#3ddc84" : hp > 20 ? "#ffc542" : "#ff4d4d";
      ctx.lineWidth = 2;
      ctx.beginPath();
      ctx.arc(x, y, r + 2.5, -Math.PI / 2, -Math.PI / 2 + (TWO_PI * hp) / 100);
      ctx.stroke();
      if (i === s.follow) {
        ctx.strokeStyle = "#ffffff";
        ctx.lineWidth = 2;
        ctx.beginPath();
        ctx.arc(x, y, r + 6, 0, TWO_PI);
        ctx.stroke();
      }
      if (i === s.bombCarrier) {
        ctx.fillStyle = COLORS.bomb;
        ctx.fillRect(x + r * 0.4, y + r * 0.4, r * 0.9, r * 0.9);
      }
      // Only players on screen get a label (a label clamped to the edge would
      // name someone who is not there).
      if (view.names && labels.n < labels.x.length && x >= -r && y >= -r && x <= view.width + r && y <= view.height + r) {
        const k = labels.n++;
        labelOf[k] = i;
        labels.ax[k] = x;
        labels.ay[k] = y;
      }
    }
  }
  if (view.names) drawLabels(ctx, s, view, r);
}

// Name labels, placed so that they do not pile up where players stand
// together. The followed player's label is placed first.
let labels: Labels = createLabels(16);
let labelOf = new Int16Array(16);
const widths = new Map<string, number>();

function textWidth(ctx: CanvasRenderingContext2D, font: string, text: string): number {
  const key = font + "\u0000" + text;
  let w = widths.get(key);
  if (w === undefined) {
    if (widths.size > 512) widths.clear();
    ctx.font = font;
    w = ctx.measureText(text).width;
    widths.set(key, w);
  }
  return w;
}

const NAME_FONT = "600 11px system-ui, sans-serif";
const WEAPON_FONT = "10px system-ui, sans-serif";

function drawLabels(ctx: CanvasRenderingContext2D, s: Scene, view: View, r: number) {
  const L = labels;
  // The followed player first: its label keeps the spot above its dot.
  for (let k = 1; k < L.n; k++) {
    if (labelOf[k] !== s.follow) continue;
    const ax = L.ax[0];
    const ay = L.ay[0];
    const o = labelOf[0];
    L.ax[0] = L.ax[k];
    L.ay[0] = L.ay[k];
    labelOf[0] = labelOf[k];
    L.ax[k] = ax;
    L.ay[k] = ay;
    labelOf[k] = o;
    break;
  }
  for (let k = 0; k < L.n; k++) {
    const i = labelOf[k];
    const w = s.weapon[i];
    L.w[k] = Math.max(textWidth(ctx, NAME_FONT, s.names[i] ?? ""), w ? textWidth(ctx, WEAPON_FONT, weaponName(w)) : 0) + 6;
    L.h[k] = w ? 25 : 14;
  }
  // The score and clock at the top centre stay readable.
  L.blocks = 0;
  if (view.hud) {
    const u = hudScale(view);
    L.block[0] = view.width / 2 - 130 * u;
    L.block[1] = 0;
    L.block[2] = 260 * u;
    L.block[3] = 56 * u;
    L.blocks = 1;
  }
  placeLabels(L, r + 2.5, view.width, view.height);
  ctx.textAlign = "center";
  ctx.textBaseline = "alphabetic";
  for (let k = 0; k < L.n; k++) {
    const i = labelOf[k];
    const x = L.x[k];
    const y = L.y[k];
    const cx = x + L.w[k] / 2;
    if (L.lead[k]) {
      ctx.strokeStyle = "rgba(232,237,244,0.35)";
      ctx.lineWidth = 1;
      ctx.beginPath();
      ctx.moveTo(L.ax[k], L.ay[k]);
      ctx.lineTo(cx, y + L.h[k]);
      ctx.stroke();
    }
    ctx.fillStyle = "rgba(13,17,23,0.55)";
    ctx.fillRect(x, y, L.w[k], L.h[k]);
    ctx.font = NAME_FONT;
    ctx.fillStyle = i === s.follow ? "#ffffff" : COLORS.text;
    ctx.fillText(s.names[i] ?? "", cx, y + 11);
    const w = s.weapon[i];
    if (w) {
      ctx.font = WEAPON_FONT;
      ctx.fillStyle = "rgba(232,237,244,0.7)";
      ctx.fillText(weaponName(w), cx, y + 22);
    }
  }
  L.n = 0;
}

function drawBomb(ctx: CanvasRenderingContext2D, s: Scene, p: Projection, t: number) {
  if (s.bombX !== s.bombX) return;
  const x = screenX(p, s.bombX);
  const y = screenY(p, s.bombY);
  const st = s.bombStatus;
  if (st === "planted" || st === "defusing") {
    const pulse = 0.5 + 0.5 * Math.sin(t / 160);
    ctx.strokeStyle = COLORS.bomb;
    ctx.globalAlpha = 0.4 + 0.6 * pulse;
    ctx.lineWidth = 2;
    ctx.beginPath();
    ctx.arc(x, y, 10 + 4 * pulse, 0, TWO_PI);
    ctx.stroke();
    ctx.globalAlpha = 1;
  }
  ctx.fillStyle = st === "defused" ? COLORS.ct : st === "exploded" ? "#ff8a00" : COLORS.bomb;
  ctx.fillRect(x - 5, y - 4, 10, 8);
  ctx.strokeStyle = "#000";
  ctx.lineWidth = 1;
  ctx.strokeRect(x - 5, y - 4, 10, 8);
}

// HUD sizes grow with the picture, so a 1920-pixel video reads as well as the viewer.
function hudScale(view: View): number {
  return Math.max(1, Math.min(1.8, view.width / 1280));
}

function roundRect(ctx: CanvasRenderingContext2D, x: number, y: number, w: number, h: number, r: number) {
  ctx.beginPath();
  ctx.moveTo(x + r, y);
  ctx.arcTo(x + w, y, x + w, y + h, r);
  ctx.arcTo(x + w, y + h, x, y + h, r);
  ctx.arcTo(x, y + h, x, y, r);
  ctx.arcTo(x, y, x + w, y, r);
  ctx.closePath();
}

const HUD_BG = "rgba(13,17,23,0.82)";

export function drawHud(ctx: CanvasRenderingContext2D, s: Scene, view: View) {
  const u = hudScale(view);
  const st = view.status;
  const clock = st ? clockText(st.clockMs) : view.clock ?? "";
  const bomb = st?.phase === "planted";
  // Score, clock, score: each in its own box, so the digits never touch.
  const scoreFont = `700 ${Math.round(17 * u)}px system-ui, sans-serif`;
  const clockFont = `700 ${Math.round(16 * u)}px ui-monospace, monospace`;
  const h = Math.round(28 * u);
  const top = Math.round(6 * u);
  const pad = Math.round(10 * u);
  const cx = view.width / 2;
  const clockW = Math.max(textWidth(ctx, clockFont, "0:00"), textWidth(ctx, clockFont, clock)) + 2 * pad + (bomb ? Math.round(24 * u) : 0);
  const scoreW = textWidth(ctx, scoreFont, "00") + 2 * pad;
  const gap = Math.round(4 * u);
  ctx.textBaseline = "middle";
  ctx.textAlign = "center";
  ctx.fillStyle = bomb ? "rgba(80,12,12,0.9)" : HUD_BG;
  roundRect(ctx, cx - clockW / 2, top, clockW, h, 5 * u);
  ctx.fill();
  ctx.font = clockFont;
  ctx.fillStyle = bomb ? "#ff6b6b" : st?.phase === "freeze" ? "#9fb4cc" : COLORS.text;
  ctx.fillText(clock, cx + (bomb ? 10 * u : 0), top + h / 2 + 1);
  if (bomb) {
    ctx.fillStyle = COLORS.bomb;
    ctx.fillRect(cx - clockW / 2 + pad * 0.8, top + h / 2 - 5 * u, 12 * u, 10 * u);
  }
  if (s.scoreCT >= 0) {
    ctx.font = scoreFont;
    const lx = cx - clockW / 2 - gap - scoreW;
    const rx = cx + clockW / 2 + gap;
    ctx.fillStyle = HUD_BG;
    roundRect(ctx, lx, top, scoreW, h, 5 * u);
    ctx.fill();
    roundRect(ctx, rx, top, scoreW, h, 5 * u);
    ctx.fill();
    ctx.fillStyle = COLORS.ct;
    ctx.fillText(String(s.scoreCT), lx + scoreW / 2, top + h / 2 + 1);
    ctx.fillStyle = COLORS.t;
    ctx.fillText(String(s.scoreT), rx + scoreW / 2, top + h / 2 + 1);
  }
  let below = top + h + 4 * u;
  if (view.round) {
    ctx.font = `600 ${Math.round(11 * u)}px system-ui, sans-serif`;
    ctx.fillStyle = "rgba(232,237,244,0.75)";
    ctx.fillText(`第 ${view.round} 回合${st?.site ? ` · 炸弹在 ${st.site} 点` : ""}`, cx, below + 7 * u);
    below += 16 * u;
  }
  if (st?.defuse) {
    const w = 180 * u;
    const x = cx - w / 2;
    const y = below + 2 * u;
    ctx.fillStyle = HUD_BG;
    roundRect(ctx, x - 6 * u, y - 3 * u, w + 12 * u, 24 * u, 4 * u);
    ctx.fill();
    ctx.fillStyle = "#222a36";
    ctx.fillRect(x, y + 12 * u, w, 6 * u);
    ctx.fillStyle = COLORS.ct;
    ctx.fillRect(x, y + 12 * u, w * st.defuse.progress, 6 * u);
    ctx.font = `600 ${Math.round(10 * u)}px system-ui, sans-serif`;
    ctx.fillStyle = COLORS.text;
    ctx.fillText(st.defuse.kit ? "拆弹中（拆弹器 5 秒）" : "拆弹中（无拆弹器 10 秒）", cx, y + 5 * u);
    below = y + 24 * u;
  }
  if (view.banner && st?.phase === "over" && st.winner) {
    const w = 260 * u;
    const bh = 44 * u;
    const y = view.height * 0.22;
    ctx.fillStyle = st.winner === "CT" ? "rgba(26,60,110,0.88)" : "rgba(110,72,10,0.88)";
    roundRect(ctx, cx - w / 2, y, w, bh, 8 * u);
    ctx.fill();
    ctx.font = `800 ${Math.round(17 * u)}px system-ui, sans-serif`;
    ctx.fillStyle = "#fff";
    ctx.fillText(st.winner === "CT" ? "CT 胜利" : "T 胜利", cx, y + 15 * u);
    ctx.font = `${Math.round(11 * u)}px system-ui, sans-serif`;
    ctx.fillStyle = "rgba(255,255,255,0.85)";
    ctx.fillText(st.reason, cx, y + 33 * u);
  }
  if (view.followName && s.follow >= 0 && s.follow < s.count) {
    const name = s.names[s.follow] ?? "";
    const font = `700 ${Math.round(15 * u)}px system-ui, sans-serif`;
    const w = textWidth(ctx, font, name) + 30 * u;
    const y = view.height - 40 * u;
    ctx.fillStyle = HUD_BG;
    roundRect(ctx, 12 * u, y, w, 28 * u, 5 * u);
    ctx.fill();
    ctx.fillStyle = sideColor(s.side[s.follow]);
    ctx.beginPath();
    ctx.arc(22 * u, y + 14 * u, 5 * u, 0, TWO_PI);
    ctx.fill();
    ctx.font = font;
    ctx.textAlign = "left";
    ctx.fillStyle = COLORS.text;
    ctx.fillText(name, 32 * u, y + 15 * u);
    ctx.textAlign = "center";
  }
  drawKillFeed(ctx, s, view, u);
  ctx.textAlign = "left";
  ctx.textBaseline = "alphabetic";
}

// The kill feed, newest at the top as in the game: killer, weapon, victim,
// each line on its own plate; headshots marked.
function drawKillFeed(ctx: CanvasRenderingContext2D, s: Scene, view: View, u: number) {
  const font = `600 ${Math.round(12 * u)}px system-ui, sans-serif`;
  const wfont = `${Math.round(11 * u)}px system-ui, sans-serif`;
  const lh = Math.round(22 * u);
  const pad = 7 * u;
  let y = 8 * u;
  ctx.textBaseline = "middle";
  ctx.textAlign = "left";
  for (let i = s.killCount - 1; i >= 0; i--) {
    const k = s.kills[i];
    const an = k.actor >= 0 ? s.names[k.actor] ?? "" : "";
    const tn = k.target >= 0 ? s.names[k.target] ?? "?" : "?";
    const wn = weaponName(k.weapon) + (k.headshot ? " ⊙" : "");
    const aw = an ? textWidth(ctx, font, an) : 0;
    const ww = textWidth(ctx, wfont, wn);
    const tw = textWidth(ctx, font, tn);
    const total = aw + ww + tw + pad * 2 + (an ? 16 * u : 8 * u);
    let x = view.width - 10 * u - total;
    const follow = s.follow >= 0 && (k.actor === s.follow || k.target === s.follow);
    ctx.fillStyle = follow ? "rgba(60,20,20,0.88)" : HUD_BG;
    roundRect(ctx, x, y, total, lh - 3 * u, 4 * u);
    ctx.fill();
    if (follow) {
      ctx.strokeStyle = "rgba(255,90,90,0.8)";
      ctx.lineWidth = 1;
      ctx.stroke();
    }
    const my = y + (lh - 3 * u) / 2 + 1;
    x += pad;
    if (an) {
      ctx.font = font;
      ctx.fillStyle = sideColor(k.actorSide);
      ctx.fillText(an, x, my);
      x += aw + 8 * u;
    }
    ctx.font = wfont;
    ctx.fillStyle = k.headshot ? "#ff8a8a" : "rgba(232,237,244,0.85)";
    ctx.fillText(wn, x, my);
    x += ww + 8 * u;
    ctx.font = font;
    ctx.fillStyle = sideColor(k.targetSide);
    ctx.fillText(tn, x, my);
    y += lh;
  }
}

function drawTitleCard(ctx: CanvasRenderingContext2D, view: View, c: TitleCard) {
  const u = hudScale(view);
  ctx.globalAlpha = Math.max(0, Math.min(1, c.alpha));
  ctx.fillStyle = "rgba(8,10,14,0.78)";
  ctx.fillRect(0, 0, view.width, view.height);
  ctx.textAlign = "center";
  ctx.textBaseline = "middle";
  ctx.fillStyle = "#fff";
  ctx.font = `800 ${Math.round(40 * u)}px system-ui, sans-serif`;
  let y = view.height / 2 - (c.lines.length * 26 * u) / 2 - 10 * u;
  ctx.fillText(c.title, view.width / 2, y);
  y += 46 * u;
  ctx.font = `600 ${Math.round(20 * u)}px system-ui, sans-serif`;
  ctx.fillStyle = "rgba(232,237,244,0.9)";
  for (const line of c.lines) {
    ctx.fillText(line, view.width / 2, y);
    y += 30 * u;
  }
  ctx.globalAlpha = 1;
  ctx.textAlign = "left";
  ctx.textBaseline = "alphabetic";
}
