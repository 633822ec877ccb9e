// Draws one Scene onto a 2D canvas. Pure with respect to the page: it reads the
// scene and the view and touches nothing but `ctx`, so the viewer, the render
// page and tests all draw with it.
import type { Trail, UtilityEffect } from "../lib/types";
import { screenX, screenY, type Projection } from "./projection";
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
  clock?: string; // text shown by the HUD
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
      if (view.names) {
        ctx.font = "600 11px system-ui, sans-serif";
        ctx.fillStyle = COLORS.text;
        ctx.fillText(s.names[i] ?? "", x, y - r - 6);
        const w = s.weapon[i];
        if (w) {
          ctx.font = "10px system-ui, sans-serif";
          ctx.fillStyle = "rgba(232,237,244,0.65)";
          ctx.fillText(w, x, y + r + 13);
        }
      }
    }
  }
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

export function drawHud(ctx: CanvasRenderingContext2D, s: Scene, view: View) {
  ctx.font = "700 16px system-ui, sans-serif";
  ctx.textAlign = "center";
  const cx = view.width / 2;
  ctx.fillStyle = "rgba(13,17,23,0.8)";
  ctx.fillRect(cx - 60, 6, 120, 26);
  if (s.scoreCT >= 0) {
    ctx.fillStyle = COLORS.ct;
    ctx.fillText(String(s.scoreCT), cx - 28, 24);
    ctx.fillStyle = COLORS.t;
    ctx.fillText(String(s.scoreT), cx + 28, 24);
  }
  if (view.clock) {
    ctx.fillStyle = COLORS.text;
    ctx.fillText(view.clock, cx, 24);
  }
  ctx.textAlign = "right";
  ctx.font = "12px system-ui, sans-serif";
  let y = 22;
  for (let i = s.killCount - 1; i >= 0; i--) {
    const k = s.kills[i];
    let x = view.width - 12;
    ctx.fillStyle = sideColor(k.targetSide);
    ctx.fillText(k.target >= 0 ? s.names[k.target] : "?", x, y);
    x -= ctx.measureText(k.target >= 0 ? s.names[k.target] : "?").width + 8;
    ctx.fillStyle = k.headshot ? "#ff6b6b" : "rgba(232,237,244,0.8)";
    ctx.fillText(k.weapon, x, y);
    x -= ctx.measureText(k.weapon).width + 8;
    ctx.fillStyle = sideColor(k.actorSide);
    ctx.fillText(k.actor >= 0 ? s.names[k.actor] : "", x, y);
    y += 18;
  }
  ctx.textAlign = "left";
}
