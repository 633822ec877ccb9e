import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { api, errorText } from "../lib/api";
import { openedDemo } from "../lib/context";
import { formatClock } from "../lib/format";
import { mapName } from "../lib/names";
import { usePageTitle } from "../lib/title";
import { loadRadar, type Radar } from "../lib/radar";
import { ensureVisuals } from "../lib/refresh";
import { HeatLayer } from "./review/Heat";
import { emptyLoaded, mergeWindow, nextWindow, type Loaded } from "../lib/rounds";
import { config } from "../lib/session";
import type { Advice, GameEvent, Match, Round } from "../lib/types";
import { type View } from "../draw/draw";
import { heightsOf, sampleHeights } from "../draw/heights";
import { drawLevels, type MapLevel } from "../draw/levels";
import { gatherWalkable } from "../lib/walkable";
import { centerOn, fitBounds, fitRadar, panBy, zoomAt, type Projection } from "../draw/projection";
import { eventMarks, FRAME_MS, nextSpeed, SPEEDS, timeToX, xToTime } from "../draw/timeline";
import { buildTrack, createScene, ensureCapacity, sampleKills, sampleScene, type Scene, type Track } from "../draw/track";
import { GameLink } from "../lib/game";
import { GamePanel } from "./GamePanel";
import { PlayerCard, ReplaySide } from "./ReplaySide";
import { clockText, emptyStatus, roundStatus, type RoundStatus } from "../draw/roundstate";
import { playerRadius } from "../draw/draw";
import { Legend, RoundList } from "./ReplayRounds";
import { screenX, screenY } from "../draw/projection";

const UI_REFRESH_MS = 200;
const RETRY_MS = 3000;

interface RoundCache {
  loaded: Loaded;
  track: Track | null;
  events: GameEvent[] | null;
  kills: GameEvent[];
  pending: boolean;
  retryAt: number; // after a failed read, the next attempt waits until then (performance.now())
}

export function ReplayPage({ demoId }: { demoId: string }) {
  const cfg = config.use();
  const [match, setMatch] = useState<Match | null>(null);
  const [error, setError] = useState("");
  const [roundNo, setRoundNo] = useState(0);
  const [, setUi] = useState(0);
  const [radar, setRadar] = useState<Radar | null>(null);
  const [walkable, setWalkable] = useState<MapLevel[]>([]);
  const [advice, setAdvice] = useState<Advice[]>([]);

  const canvas = useRef<HTMLCanvasElement>(null);
  const wrap = useRef<HTMLDivElement>(null);
  const knob = useRef<HTMLDivElement>(null);
  const fill = useRef<HTMLDivElement>(null);
  const clockEl = useRef<HTMLSpanElement>(null);
  const bombEl = useRef<HTMLSpanElement>(null);
  const statusRef = useRef<RoundStatus>(emptyStatus());
  const [hover, setHover] = useState<{ i: number; x: number; y: number } | null>(null);

  // Playback state lives in refs: the animation loop reads and writes it
  // without re-rendering the page on every frame.
  const st = useRef({
    t: 0,
    playing: false,
    speed: 1,
    follow: "",
    userProj: null as Projection | null,
    size: { w: 800, h: 600, dpr: 1 },
    rounds: new Map<number, RoundCache>(),
    loadError: "",
  }).current;
  // Refilled in place every frame; replaced only when a match has more players.
  const sceneRef = useRef<Scene>(createScene(12));
  // CS2 on this PC, when the service offers it; follows the viewer once open.
  const gameRef = useRef<GameLink | null>(null);
  if (cfg?.localPlayback && (!gameRef.current || gameRef.current.demoId !== demoId)) {
    gameRef.current = new GameLink(demoId, () => setUi((n) => n + 1));
  }
  const game = cfg?.localPlayback ? gameRef.current : null;

  useEffect(() => {
    openedDemo(demoId);
    setMatch(null);
    setError("");
    st.rounds.clear();
    setAdvice([]);
    // The coaching findings are marked on the timeline; the replay works without them.
    api.findings(demoId).then(
      (f) => setAdvice(f.advice),
      () => setAdvice([]),
    );
    api.match(demoId).then(
      (m) => {
        setMatch(m);
        const q = new URLSearchParams(location.search);
        const want = Number(q.get("round")) || 0;
        const r = m.rounds.find((x) => x.number === want) ?? m.rounds[0];
        const t = Number(q.get("t"));
        st.follow = q.get("player") ?? "";
        st.t = q.has("t") && Number.isFinite(t) ? Math.max(r.start, Math.min(r.end, t)) : r.live;
        setRoundNo(r.number);
      },
      (e) => setError(errorText(e)),
    );
  }, [demoId]);

  // The map under the players: the radar image when served, else the
  // walkable area drawn from the match's own positions.
  useEffect(() => {
    if (match) ensureVisuals(demoId, match);
    if (!match || !cfg) return;
    let stop = () => {};
    let live = true;
    setWalkable([]);
    const fallback = () => {
      setRadar(null);
      if (live) stop = gatherWalkable(demoId, match, setWalkable);
    };
    loadRadar(cfg, match.map).then((r) => (r ? setRadar(r) : fallback()), fallback);
    return () => {
      live = false;
      stop();
    };
  }, [match, cfg]);

  const round: Round | undefined = match?.rounds.find((r) => r.number === roundNo);
  const players = match?.players ?? [];
  const index = useMemo(() => new Map(players.map((p, i) => [p.id, i])), [match]);
  const nameOf = (id: string) => players.find((p) => p.id === id)?.name || id;

  function cache(n: number): RoundCache {
    let c = st.rounds.get(n);
    if (!c) {
      c = { loaded: emptyLoaded(), track: null, events: null, kills: [], pending: false, retryAt: 0 };
      st.rounds.set(n, c);
    }
    return c;
  }

  // Fetches the next window ahead of the play head, and the round's events.
  // A failed read is tried again after RETRY_MS, not on every animation frame.
  function feed(r: Round) {
    const c = cache(r.number);
    if (performance.now() < c.retryAt) return;
    const failed = (e: unknown) => {
      st.loadError = errorText(e);
      c.retryAt = performance.now() + RETRY_MS;
      setUi((n) => n + 1);
    };
    if (!c.events) {
      c.events = [];
      api.roundEvents(demoId, r.number).then(
        (ev) => {
          c.events = ev;
          c.kills = ev.filter((e) => e.kind === "kill");
          setUi((n) => n + 1);
        },
        (e) => ((c.events = null), failed(e)),
      );
    }
    if (c.pending) return;
    const w = nextWindow(c.loaded.ranges, st.t, r.start, r.end);
    if (!w) return;
    c.pending = true;
    api.round(demoId, r.number, w[0], w[1]).then(
      (data) => {
        c.loaded = mergeWindow(c.loaded, data, w[0], w[1]);
        c.track = buildTrack(players, c.loaded.frames, c.loaded.trails, c.loaded.effects);
        c.pending = false;
        st.loadError = "";
      },
      (e) => {
        c.pending = false;
        failed(e);
      },
    );
  }

  function projection(w: number, h: number, track: Track | null): Projection {
    let p = st.userProj ?? (radar ? fitRadar(radar.calibration, w, h) : fitBounds(match!.bounds, w, h));
    const fi = st.follow && track ? track.ids.indexOf(st.follow) : -1;
    const scene = sceneRef.current;
    if (fi >= 0 && scene.x[fi] === scene.x[fi]) {
      if (!st.userProj) p = { ...p, k: p.k * 2.2 };
      p = centerOn(p, scene.x[fi], scene.y[fi], w, h);
    }
    return p;
  }

  // The animation loop: advance the clock, sample, draw.
  useEffect(() => {
    if (!match || !round) return;
    const cv = canvas.current!;
    const ctx = cv.getContext("2d", { alpha: false })!;
    const drawMs: number[] = [];
    window.__replay = { t: st.t, round: round.number, playing: st.playing, loading: true, drawMs, status: statusRef.current };
    let raf = 0;
    let last = performance.now();
    let lastUi = 0;
    let heightsNow = new Float32Array(16);
    const levels = radar ? radar.levels : walkable;
    // Published with the first frame drawn over it.
    const mapInfo: NonNullable<Window["__map"]> = {
      kind: radar ? "radar" : walkable.length ? "walkable" : "none",
      levels: levels.map((l) => ({ name: l.name, altitudeMin: l.altitudeMin, altitudeMax: l.altitudeMax })),
    };
    const view: View = { width: 0, height: 0, dpr: 1, proj: { ox: 0, oy: 0, k: 1 }, names: true, hud: true, bounds: match.bounds };
    const frame = (now: number) => {
      raf = requestAnimationFrame(frame);
      const dt = Math.min(100, now - last);
      last = now;
      const c = cache(round.number);
      const loadedHere = c.loaded.ranges.some((r) => r[0] <= st.t && st.t <= r[1]) && c.track && c.track.frameCount > 0;
      if (st.playing && loadedHere) {
        st.t += dt * st.speed;
        if (st.t >= round.end) {
          st.t = round.end;
          const next = match.rounds.find((r) => r.number === round.number + 1);
          if (next) {
            st.t = next.start;
            setRoundNo(next.number);
          } else st.playing = false;
        }
      }
      feed(round);
      const { w, h, dpr } = st.size;
      view.width = w;
      view.height = h;
      view.dpr = dpr;
      view.radar = radar?.layer;
      let s = sceneRef.current;
      if (c.track) {
        s = sceneRef.current = ensureCapacity(s, c.track.playerCount);
        sampleScene(c.track, st.t, s);
        sampleKills(s, c.kills, index, st.t);
        s.follow = st.follow ? c.track.ids.indexOf(st.follow) : -1;
      } else s.count = 0;
      let aliveCT = 0;
      let aliveT = 0;
      for (let i = 0; i < s.count; i++) if (s.alive[i]) s.side[i] === 1 ? aliveCT++ : s.side[i] === 2 && aliveT++;
      const status = roundStatus(round, c.events ?? [], st.t, match.map, c.track ? aliveCT : -1, c.track ? aliveT : -1, statusRef.current);
      view.status = status;
      view.round = round.number;
      view.banner = true;
      view.clock = clockText(status.clockMs);
      view.proj = projection(w, h, c.track);
      if (heightsNow.length < s.count) heightsNow = new Float32Array(s.count);
      if (c.track) sampleHeights(c.track, heightsOf(c.track, c.loaded.frames), st.t, heightsNow);
      const t0 = performance.now();
      drawLevels(ctx, s, view, levels, heightsNow);
      drawMs.push(performance.now() - t0);
      if (drawMs.length > 600) drawMs.shift();
      window.__scene = s;
      window.__view = view;
      window.__map = mapInfo;
      const rep = window.__replay!;
      rep.t = st.t;
      rep.round = round.number;
      rep.playing = st.playing;
      rep.loading = !loadedHere;
      const x = timeToX(st.t, round.start, round.end, 100);
      if (knob.current) knob.current.style.left = `${x}%`;
      if (fill.current) fill.current.style.width = `${x}%`;
      if (clockEl.current) {
        clockEl.current.textContent = view.clock;
        clockEl.current.className = `clock ph-${status.phase}`;
      }
      rep.status = status;
      if (bombEl.current) {
        const site = status.site ? ` · ${status.site} 点` : "";
        const defuse = status.defuse ? ` · 拆弹 ${Math.round(status.defuse.progress * 100)}%（${status.defuse.kit ? "有" : "无"}拆弹器）` : "";
        const end = status.phase === "over" ? `${status.winner} 胜：${status.reason}` : "";
        const txt = status.phase === "planted" ? `C4 ${view.clock}${site}${defuse}` : end || (status.plantedAt >= 0 ? site.slice(3) : "");
        if (bombEl.current.textContent !== txt) bombEl.current.textContent = txt;
      }
      if (now - lastUi > UI_REFRESH_MS) {
        lastUi = now;
        setUi((n) => n + 1);
      }
    };
    raf = requestAnimationFrame(frame);
    return () => cancelAnimationFrame(raf);
  }, [match, round, radar, walkable]);

  // Canvas size follows its box, at the screen's pixel density.
  useEffect(() => {
    if (!match) return;
    const el = wrap.current;
    const cv = canvas.current;
    if (!el || !cv) return;
    // The observer may report once more after the page has moved on and the
    // canvas is gone; then there is nothing to size.
    const ro = new ResizeObserver(() => {
      if (!cv.isConnected || !el.isConnected) return;
      const r = el.getBoundingClientRect();
      const dpr = Math.min(2, window.devicePixelRatio || 1);
      st.size = { w: Math.max(200, r.width), h: Math.max(200, r.height), dpr };
      cv.width = Math.round(st.size.w * dpr);
      cv.height = Math.round(st.size.h * dpr);
      st.userProj = null;
    });
    ro.observe(el);
    return () => ro.disconnect();
  }, [match, !!round]);

  function gamePosition(n = round?.number ?? 0) {
    return { round: n, ms: Math.round(st.t), player: st.follow };
  }
  function seek(t: number) {
    if (!round) return;
    st.t = Math.max(round.start, Math.min(round.end, t));
    if (window.__replay) window.__replay.t = st.t;
    game?.moved(gamePosition());
    setUi((n) => n + 1);
  }
  function goRound(n: number, t?: number) {
    const r = match?.rounds.find((x) => x.number === n);
    if (!r) return;
    st.t = t ?? r.live;
    setRoundNo(n);
    game?.moved(gamePosition(n));
    history.replaceState(null, "", `/replay/${demoId}?round=${n}`);
  }
  function togglePlay() {
    if (round && !st.playing && st.t >= round.end) st.t = round.start;
    st.playing = !st.playing;
    if (window.__replay) window.__replay.playing = st.playing;
    game?.playing(st.playing);
    setUi((n) => n + 1);
  }
  function setFollow(id: string) {
    st.follow = st.follow === id ? "" : id;
    st.userProj = null;
    setUi((n) => n + 1);
  }

  // Keyboard: space play/pause, ←/→ 5 s, ↑/↓ speed, , and . one frame.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const tag = (e.target as HTMLElement)?.tagName;
      if (tag === "INPUT" || tag === "SELECT" || tag === "TEXTAREA" || e.ctrlKey || e.metaKey || e.altKey) return;
      if (e.key === " ") togglePlay();
      else if (e.key === "ArrowLeft") seek(st.t - 5000);
      else if (e.key === "ArrowRight") seek(st.t + 5000);
      else if (e.key === "ArrowUp") ((st.speed = nextSpeed(st.speed, 1)), game?.speed(st.speed));
      else if (e.key === "ArrowDown") ((st.speed = nextSpeed(st.speed, -1)), game?.speed(st.speed));
      else if (e.key === "," || e.key === ".") {
        if (st.playing) game?.playing(false);
        st.playing = false;
        seek(st.t + (e.key === "," ? -FRAME_MS : FRAME_MS));
      }
      else if (e.key === "PageUp" && round) goRound(round.number - 1);
      else if (e.key === "PageDown" && round) goRound(round.number + 1);
      else return;
      e.preventDefault();
      setUi((n) => n + 1);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [round, match, game]);

  // Timeline dragging.
  const bar = useRef<HTMLDivElement>(null);
  function timelinePointer(e: PointerEvent) {
    if (!round || !bar.current) return;
    const el = bar.current;
    const at = (ev: PointerEvent) => {
      const r = el.getBoundingClientRect();
      seek(xToTime(ev.clientX - r.left, round.start, round.end, r.width));
    };
    el.setPointerCapture(e.pointerId);
    at(e);
    const move = (ev: PointerEvent) => at(ev);
    const up = () => {
      el.removeEventListener("pointermove", move);
      el.removeEventListener("pointerup", up);
    };
    el.addEventListener("pointermove", move);
    el.addEventListener("pointerup", up);
  }

  // Map panning and zooming.
  function canvasPointer(e: PointerEvent) {
    const cv = canvas.current!;
    cv.setPointerCapture(e.pointerId);
    let lx = e.clientX;
    let ly = e.clientY;
    const move = (ev: PointerEvent) => {
      const base = st.userProj ?? window.__view?.proj;
      if (!base) return;
      st.follow = "";
      st.userProj = panBy(base, ev.clientX - lx, ev.clientY - ly);
      lx = ev.clientX;
      ly = ev.clientY;
    };
    const up = () => {
      cv.removeEventListener("pointermove", move);
      cv.removeEventListener("pointerup", up);
    };
    cv.addEventListener("pointermove", move);
    cv.addEventListener("pointerup", up);
  }
  // The player under the pointer gets the side panel's card beside it.
  function canvasHover(e: PointerEvent) {
    if (e.buttons) return setHover(null);
    const v = window.__view;
    const s = sceneRef.current;
    if (!v) return;
    const r = canvas.current!.getBoundingClientRect();
    const mx = e.clientX - r.left;
    const my = e.clientY - r.top;
    const reach = playerRadius(v.proj) + 4;
    let best = -1;
    let bd = reach * reach;
    for (let i = 0; i < s.count; i++) {
      if (s.side[i] === 0 || s.x[i] !== s.x[i]) continue;
      const d = (screenX(v.proj, s.x[i]) - mx) ** 2 + (screenY(v.proj, s.y[i]) - my) ** 2;
      if (d <= bd) ((bd = d), (best = i));
    }
    if (best < 0) return hover && setHover(null);
    setHover({ i: best, x: mx, y: my });
  }
  function wheel(e: WheelEvent) {
    e.preventDefault();
    const base = st.userProj ?? window.__view?.proj;
    if (!base) return;
    const r = canvas.current!.getBoundingClientRect();
    st.userProj = zoomAt(base, e.clientX - r.left, e.clientY - r.top, e.deltaY < 0 ? 1.15 : 1 / 1.15);
  }

  usePageTitle("回放", match ? mapName(match.map) : undefined, round ? `第 ${round.number} 回合` : undefined);
  if (error)
    return (
      <div class="page">
        <h1>回放</h1>
        <p class="error">{error}</p>
        <a href="/library">返回 Demo 库</a>
      </div>
    );
  if (!match || !round) return <div class="loading">正在读取比赛…</div>;

  const c = st.rounds.get(round.number);
  const marks = eventMarks(c?.events ?? [], nameOf);
  const s = sceneRef.current;
  const loading = window.__replay?.loading ?? true;
  const roundAdvice = advice.filter((a) => a.round === round.number);
  // The finding whose moment was passed last, within 4 s.
  const current = roundAdvice.filter((a) => a.ms <= st.t && st.t - a.ms < 4000).pop();

  return (
    <div class="replay">
      <div class="replay-head">
        <h1>
          {mapName(match.map)} <span class="muted">第 {round.number} 回合</span>
        </h1>
        <div class="tabs-inline">
          <a class="active" href={`/replay/${demoId}`}>
            回放
          </a>
          <a href={`/review/${demoId}`}>复盘</a>
          <a href={`/highlights/${demoId}`}>高光</a>
          <a href={`/exports/${demoId}?source=rounds&round=${round.number}`} title="把本回合的击杀导出为视频">
            导出
          </a>
        </div>
      </div>
      <div class="replay-body">
        <aside class="rounds" aria-label="回合列表">
          <RoundList match={match} current={round.number} onPick={goRound} />
        </aside>
        <div class="stage">
          <div class="canvas-wrap" ref={wrap}>
            <canvas
              ref={canvas}
              data-testid="replay-canvas"
              onPointerDown={((e: PointerEvent) => (setHover(null), canvasPointer(e))) as never}
              onPointerMove={canvasHover as never}
              onPointerLeave={() => setHover(null)}
              onWheel={wheel as never}
              onDblClick={() => ((st.userProj = null), (st.follow = ""))}
            />
            {hover && hover.i < s.count && (
              <div
                class={`hover-card pl ${s.alive[hover.i] ? "" : "dead"}`}
                data-testid="hover-card"
                style={{ left: `${Math.min(hover.x + 14, (st.size.w || 800) - 230)}px`, top: `${Math.max(4, hover.y - 20)}px` }}
              >
                <PlayerCard s={s} i={hover.i} />
              </div>
            )}
            <HeatLayer demoId={demoId} match={match} nameOf={nameOf} view={() => window.__view} />
            {loading && <div class="overlay">{st.loadError || "正在加载回合数据…"}</div>}
            {current && (
              <div class={`advice-pop v-${current.verdict}`} data-testid="advice-pop">
                <b>{current.title}</b> <span class="muted">{nameOf(current.player)}</span>
                <p>{current.evidence}</p>
              </div>
            )}
          </div>
          <div class="controls">
            <button class="play" onClick={(e) => (togglePlay(), e.currentTarget.blur())} aria-label={st.playing ? "暂停" : "播放"} data-testid="play">
              {st.playing ? "❚❚" : "▶"}
            </button>
            <span class="clock" ref={clockEl} data-testid="round-clock" title="回合时间（安放后为炸弹倒计时）">
              0:00
            </span>
            <span class="bomb-state" ref={bombEl} data-testid="bomb-timer" />
            <div class="timeline" ref={bar} onPointerDown={timelinePointer as never} data-testid="timeline">
              <div class="live" style={{ left: `${timeToX(round.live, round.start, round.end, 100)}%` }} title="冻结时间结束" />
              <div class="fill" ref={fill} />
              {marks.map((m, i) => (
                <div
                  key={i}
                  class={`mark m-${m.kind} s-${m.side}`}
                  style={{ left: `${timeToX(m.ms, round.start, round.end, 100)}%` }}
                  title={`${formatClock(m.ms - round.live)} ${m.label}`}
                  onPointerDown={(e) => (e.stopPropagation(), seek(m.ms - 2000))}
                />
              ))}
              {roundAdvice.map((a) => (
                <div
                  key={a.id}
                  class={`advice-mark v-${a.verdict}`}
                  style={{ left: `${timeToX(a.ms, round.start, round.end, 100)}%` }}
                  title={`${formatClock(a.ms - round.live)} ${nameOf(a.player)}：${a.title}`}
                  onPointerDown={(e) => (e.stopPropagation(), seek(a.ms))}
                />
              ))}
              <div class="knob" ref={knob} />
            </div>
            <select
              aria-label="播放速度"
              value={String(st.speed)}
              onChange={(e) => ((st.speed = Number(e.currentTarget.value)), game?.speed(st.speed), setUi((n) => n + 1))}
              data-testid="speed"
            >
              {SPEEDS.map((v) => (
                <option key={v} value={String(v)}>
                  {v}×
                </option>
              ))}
            </select>
          </div>
          {game && round && (
            <GamePanel link={game} onOpen={() => void game.open(gamePosition(), st.playing, st.speed)} />
          )}
          <Legend />
          <p class="hint muted">空格 播放/暂停 · ←/→ 5 秒 · ↑/↓ 速度 · , . 逐帧 · PgUp/PgDn 换回合 · 滚轮缩放，拖动平移，双击复位</p>
        </div>
        <ReplaySide
          scene={s}
          follow={st.follow}
          onFollow={setFollow}
          kills={c?.kills}
          t={st.t}
          live={round.live}
          nameOf={nameOf}
          onSeek={seek}
          reviewHref={`/review/${demoId}`}
        />
      </div>
    </div>
  );
}

