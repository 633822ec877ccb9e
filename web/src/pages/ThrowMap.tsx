// The player's own throws on the map: where each grenade left the hand, in
// its kind's colour, over the map's overview image when the site has one.
// A click on a throw opens it in the replay.
import { useEffect, useRef, useState } from "preact/hooks";
import { navigate } from "../lib/router";
import { loadRadar, type Radar } from "../lib/radar";
import { config } from "../lib/session";
import type { RecordedThrow } from "../lib/types";
import { COLORS } from "../draw/draw";
import { fitRadar, fitRect, screenX, screenY, type Projection } from "../draw/projection";

export const THROW_COLORS: Record<string, string> = {
  smoke: "#d8dee6",
  flash: "#fff6a8",
  hegrenade: "#ff5a50",
  molotov: "#ff8c28",
  incendiary: "#ff8c28",
  decoy: "#8cdc8c",
};

function throwLink(t: RecordedThrow): string {
  return `/replay/${encodeURIComponent(t.demoId)}?round=${t.round}&t=${t.ms}${t.actor ? `&player=${encodeURIComponent(t.actor)}` : ""}`;
}

export function ThrowMap({ map, rows }: { map: string; rows: RecordedThrow[] }) {
  const cfg = config.use();
  const canvas = useRef<HTMLCanvasElement>(null);
  const [radar, setRadar] = useState<Radar | null>(null);
  const proj = useRef<Projection | null>(null);
  useEffect(() => {
    setRadar(null);
    if (cfg) loadRadar(cfg, map).then(setRadar, () => setRadar(null));
  }, [cfg, map]);

  useEffect(() => {
    const cv = canvas.current;
    if (!cv) return;
    const w = cv.clientWidth || 480;
    const h = w;
    const dpr = Math.min(2, window.devicePixelRatio || 1);
    cv.width = Math.round(w * dpr);
    cv.height = Math.round(h * dpr);
    const ctx = cv.getContext("2d")!;
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.fillStyle = COLORS.background;
    ctx.fillRect(0, 0, w, h);
    const pts = rows.filter((t) => t.position && Number.isFinite(t.position.x) && Number.isFinite(t.position.y));
    let p: Projection;
    if (radar) {
      p = fitRadar(radar.calibration, w, h);
      const r = radar.layer;
      const x0 = screenX(p, r.minX);
      const y0 = screenY(p, r.maxY);
      ctx.globalAlpha = 0.85;
      ctx.drawImage(r.image, x0, y0, screenX(p, r.maxX) - x0, screenY(p, r.minY) - y0);
      ctx.globalAlpha = 1;
    } else {
      const xs = pts.map((t) => t.position!.x);
      const ys = pts.map((t) => t.position!.y);
      p = xs.length ? fitRect(Math.min(...xs) - 200, Math.max(...xs) + 200, Math.min(...ys) - 200, Math.max(...ys) + 200, w, h, 16) : { ox: 0, oy: 0, k: 1 };
    }
    proj.current = p;
    for (const t of pts) {
      const x = screenX(p, t.position!.x);
      const y = screenY(p, t.position!.y);
      ctx.fillStyle = THROW_COLORS[t.weapon ?? ""] ?? "#ccc";
      ctx.strokeStyle = t.side === "CT" ? COLORS.ct : COLORS.t;
      ctx.lineWidth = 2;
      ctx.beginPath();
      ctx.arc(x, y, 5, 0, Math.PI * 2);
      ctx.fill();
      ctx.stroke();
    }
  }, [rows, radar]);

  function click(e: MouseEvent) {
    const p = proj.current;
    if (!p) return;
    const r = canvas.current!.getBoundingClientRect();
    const mx = e.clientX - r.left;
    const my = e.clientY - r.top;
    let best: RecordedThrow | undefined;
    let bd = 100;
    for (const t of rows) {
      if (!t.position) continue;
      const d = (screenX(p, t.position.x) - mx) ** 2 + (screenY(p, t.position.y) - my) ** 2;
      if (d < bd) ((bd = d), (best = t));
    }
    if (best) navigate(throwLink(best));
  }

  return (
    <div class="throw-map">
      <canvas ref={canvas} onClick={click as never} data-testid="throw-map" aria-label="投掷位置地图" />
      <div class="legend muted">
        {Object.entries({ smoke: "烟雾弹", flash: "闪光弹", hegrenade: "手雷", molotov: "燃烧瓶/燃烧弹", decoy: "诱饵弹" }).map(([k, text]) => (
          <span key={k}>
            <i class="lg-dot" style={{ background: THROW_COLORS[k] }} />
            {text}
          </span>
        ))}
        <span>外圈：阵营 · 点击查看回放</span>
      </div>
    </div>
  );
}
