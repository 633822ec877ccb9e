// Heatmaps of a match: the panel on the review page (its own map) and the
// layer the replay draws over its canvas. Both read the match's heat points
// once through lib/heat and paint them with draw/heatmap. Each heat canvas
// carries its projection and what it shows in data attributes (data-proj,
// data-count, data-done), which the browser tests read.
import { useEffect, useRef, useState } from "preact/hooks";
import type { View } from "../../draw/draw";
import { paintHeat, type HeatFilter, type HeatKind } from "../../draw/heatmap";
import { fitBounds, fitRadar, screenX, screenY, type Projection } from "../../draw/projection";
import { watchHeat, type HeatReading } from "../../lib/heat";
import { loadRadar, type Radar } from "../../lib/radar";
import { config } from "../../lib/session";
import type { Match } from "../../lib/types";

const KINDS: [HeatKind, string][] = [
  ["position", "站位"],
  ["kill", "击杀"],
  ["death", "阵亡"],
];

function useHeat(demoId: string, match: Match, on = true): HeatReading | null {
  const [reading, setReading] = useState<HeatReading | null>(null);
  useEffect(() => (on ? watchHeat(demoId, match, setReading) : undefined), [demoId, match, on]);
  return reading;
}

export function HeatControls({ filter, onChange, match, nameOf }: { filter: HeatFilter; onChange: (f: HeatFilter) => void; match: Match; nameOf: (id: string) => string }) {
  return (
    <div class="heat-controls">
      <select aria-label="热力图内容" value={filter.kind} onChange={(e) => onChange({ ...filter, kind: e.currentTarget.value as HeatKind })}>
        {KINDS.map(([k, l]) => (
          <option key={k} value={k}>
            {l}
          </option>
        ))}
      </select>
      <select aria-label="热力图阵营" value={filter.side} onChange={(e) => onChange({ ...filter, side: e.currentTarget.value as HeatFilter["side"] })}>
        <option value="">双方</option>
        <option value="CT">CT</option>
        <option value="T">T</option>
      </select>
      <select aria-label="热力图玩家" value={filter.player} onChange={(e) => onChange({ ...filter, player: e.currentTarget.value })}>
        <option value="">全部玩家</option>
        {(match.players ?? []).map((p) => (
          <option key={p.id} value={p.id}>
            {nameOf(p.id)}
          </option>
        ))}
      </select>
    </div>
  );
}

function progress(r: HeatReading | null): string {
  if (!r) return "";
  if (r.error) return "热力图数据读取失败，请刷新页面";
  return r.done < r.total ? `正在读取回合 ${r.done}/${r.total}…` : "";
}

function mark(cv: HTMLCanvasElement, proj: Projection, count: number, r: HeatReading | null) {
  cv.dataset.proj = JSON.stringify(proj);
  cv.dataset.count = String(count);
  cv.dataset.done = r && r.done >= r.total && !r.error ? "1" : "0";
}

// The review page's heatmap: the map (overview image or the played area)
// with the chosen heat over it.
export function HeatPanel({ demoId, match, nameOf }: { demoId: string; match: Match; nameOf: (id: string) => string }) {
  const cfg = config.use();
  const [radar, setRadar] = useState<Radar | null>(null);
  const [filter, setFilter] = useState<HeatFilter>({ kind: "position", side: "", player: "" });
  // Every round is read for the heat: only once the panel comes into view.
  const [seen, setSeen] = useState(false);
  const reading = useHeat(demoId, match, seen);
  const ref = useRef<HTMLCanvasElement>(null);
  const [width, setWidth] = useState(0);
  useEffect(() => {
    const el = ref.current?.parentElement;
    if (!el || seen) return;
    const io = new IntersectionObserver((entries) => entries.some((e) => e.isIntersecting) && setSeen(true));
    io.observe(el);
    return () => io.disconnect();
  }, [seen]);
  useEffect(() => {
    if (cfg) loadRadar(cfg, match.map).then(setRadar, () => setRadar(null));
  }, [cfg, match.map]);
  useEffect(() => {
    const cv = ref.current;
    if (!cv) return;
    const ro = new ResizeObserver(() => setWidth(Math.round(cv.parentElement?.clientWidth ?? 0)));
    ro.observe(cv.parentElement!);
    return () => ro.disconnect();
  }, []);
  useEffect(() => {
    const cv = ref.current;
    if (!cv || width <= 0) return;
    const size = Math.min(width, 640);
    const dpr = window.devicePixelRatio || 1;
    cv.width = Math.round(size * dpr);
    cv.height = Math.round(size * dpr);
    cv.style.width = `${size}px`;
    cv.style.height = `${size}px`;
    const ctx = cv.getContext("2d")!;
    const proj = radar ? fitRadar(radar.calibration, size, size) : fitBounds(match.bounds, size, size);
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.fillStyle = "#0d1117";
    ctx.fillRect(0, 0, size, size);
    if (radar) {
      const l = radar.layer;
      const x0 = screenX(proj, l.minX);
      const y0 = screenY(proj, l.maxY);
      ctx.globalAlpha = 0.75;
      ctx.drawImage(l.image, x0, y0, screenX(proj, l.maxX) - x0, screenY(proj, l.minY) - y0);
      ctx.globalAlpha = 1;
    } else {
      const b = match.bounds;
      ctx.strokeStyle = "rgba(255,255,255,0.12)";
      ctx.strokeRect(screenX(proj, b.minX), screenY(proj, b.maxY), (b.maxX - b.minX) * proj.k, (b.maxY - b.minY) * proj.k);
    }
    const count = paintHeat(ctx, reading?.points ?? [], filter, proj, size, size, dpr);
    mark(cv, proj, count, reading);
  }, [width, radar, reading, filter, match]);
  const busy = progress(reading);
  return (
    <div class="heat-panel">
      <HeatControls filter={filter} onChange={setFilter} match={match} nameOf={nameOf} />
      <div class="heat-map">
        <canvas ref={ref} data-testid="heat-canvas" aria-label="热力图" />
        {busy && <div class="overlay">{busy}</div>}
      </div>
    </div>
  );
}

// The replay's heat layer: a switch over the canvas and, when on, the heat
// drawn in the replay's own projection (read from `view` every frame, so it
// follows zoom and pan).
export function HeatLayer({ demoId, match, nameOf, view }: { demoId: string; match: Match; nameOf: (id: string) => string; view: () => View | undefined }) {
  const [on, setOn] = useState(false);
  const [filter, setFilter] = useState<HeatFilter>({ kind: "position", side: "", player: "" });
  const reading = useHeat(demoId, match, on);
  const ref = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    if (!on) return;
    let raf = 0;
    let drawn = "";
    const tick = () => {
      raf = requestAnimationFrame(tick);
      const cv = ref.current;
      const v = view();
      if (!cv || !v || v.width <= 0) return;
      const key = `${v.width}|${v.height}|${v.dpr}|${v.proj.ox}|${v.proj.oy}|${v.proj.k}`;
      if (key === drawn) return;
      drawn = key;
      cv.width = Math.round(v.width * v.dpr);
      cv.height = Math.round(v.height * v.dpr);
      const ctx = cv.getContext("2d")!;
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      ctx.clearRect(0, 0, cv.width, cv.height);
      const count = paintHeat(ctx, reading?.points ?? [], filter, v.proj, v.width, v.height, v.dpr);
      mark(cv, { ...v.proj }, count, reading);
    };
    raf = requestAnimationFrame(tick);
    return () => cancelAnimationFrame(raf);
  }, [on, reading, filter]);
  const busy = on ? progress(reading) : "";
  return (
    <>
      {on && <canvas ref={ref} class="heat-layer" data-testid="heat-layer" aria-hidden="true" />}
      <div class="heat-toggle">
        <button class={`small ${on ? "on" : ""}`} aria-pressed={on} onClick={() => setOn(!on)} data-testid="heat-toggle">
          热力图
        </button>
        {on && <HeatControls filter={filter} onChange={setFilter} match={match} nameOf={nameOf} />}
        {busy && <span class="muted small-text">{busy}</span>}
      </div>
    </>
  );
}
