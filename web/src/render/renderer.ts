// Draws the frames of a tactical export with the viewer's drawing module.
// The render script (scripts/render.mjs) opens /render in headless Chromium,
// calls window.__korvaneRender.load() once, then asks for frames in batches;
// each frame comes back as a JPEG (base64) that the script pipes to FFmpeg.
import { type View } from "../draw/draw";
import { heightsOf, sampleHeights } from "../draw/heights";
import { drawLevels, type MapLevel } from "../draw/levels";
import { centerOn, fitBounds, fitRadar, type Projection } from "../draw/projection";
import { addFrames, createLevels, decodeLevels, walkableLevels } from "../draw/walkable";
import { mapLabel } from "../lib/format";
import { loadRadar, type Radar } from "../lib/radar";
import type { PublicConfig } from "../lib/types";
import { buildTrack, createScene, ensureCapacity, sampleKills, sampleScene, type Scene, type Track } from "../draw/track";
import { emptyStatus, roundStatus } from "../draw/roundstate";
import { mapName } from "../lib/names";
import { teamsOf } from "../lib/teams";
import type { GameEvent } from "../lib/types";
import { clipFrames, frameTime, videoHeight, type RenderClip, type RenderPlan } from "./plan";

// The follow view zooms in as the viewer does when a player is followed.
const FOLLOW_ZOOM = 2.2;
// Each clip opens with a title card (map, teams and score, round) that fades out.
const CARD_MS = 1200;
const CARD_FADE_MS = 400;

interface Prepared {
  clip: RenderClip;
  track: Track;
  events: GameEvent[];
  card: string[];
  kills: GameEvent[];
  index: Map<string, number>;
  follow: number;
  frames: number;
}

export interface RenderApi {
  load(url: string): Promise<{ width: number; height: number; fps: number; frames: number[] }>;
  frames(clip: number, from: number, count: number, quality: number): Promise<string[]>;
}

export function installRenderer(canvas: HTMLCanvasElement): RenderApi {
  let plan: RenderPlan | null = null;
  let prepared: Prepared[] = [];
  let scene: Scene = createScene(12);
  const ctx = canvas.getContext("2d", { alpha: false })!;
  const view: View = { width: 0, height: 0, dpr: 1, proj: { ox: 0, oy: 0, k: 1 }, names: true, hud: true, banner: true };
  const status = emptyStatus();
  const card = { title: "", lines: [] as string[], alpha: 0 };
  // The map under the players: the radar the render script staged beside the
  // plan, else the walkable area drawn from the clips' own positions.
  let radar: Radar | null = null;
  let levels: MapLevel[] = [];
  let heightsNow = new Float32Array(16);

  function prepare(clip: RenderClip, fps: number): Prepared {
    const r = clip.replay;
    const track = buildTrack(plan!.match.players ?? [], r.frames ?? [], r.trails ?? [], r.effects ?? []);
    const index = new Map(track.ids.map((id, i) => [id, i]));
    const events = [...(r.events ?? [])].sort((a, b) => a.ms - b.ms || Number(a.id) - Number(b.id));
    const kills = events.filter((e) => e.kind === "kill");
    const follow = clip.player ? track.ids.indexOf(clip.player) : -1;
    return { clip, track, events, card: titleLines(clip), kills, index, follow, frames: clipFrames(clip, fps) };
  }

  // The title card's lines: the teams with the score before the round (team
  // A started on CT), then the round and the player followed.
  function titleLines(clip: RenderClip): string[] {
    const rounds = plan!.match.rounds ?? [];
    const teams = teamsOf(plan!.match);
    const k = rounds.findIndex((x) => x.number === clip.round);
    const prev = k > 0 ? rounds[k - 1] : undefined;
    const prevCT = prev ? teams.sideOfA.get(prev.number) !== "T" : true;
    const before = prev ? (prevCT ? { a: prev.ct, b: prev.t } : { a: prev.t, b: prev.ct }) : { a: 0, b: 0 };
    const aCT = k >= 0 ? teams.sideOfA.get(clip.round) !== "T" : true;
    const name = plan!.match.players?.find((p) => p.id === clip.player)?.name || "";
    return [
      `A 队（${aCT ? "CT" : "T"}） ${before.a} : ${before.b} B 队（${aCT ? "T" : "CT"}）`,
      `第 ${clip.round} 回合${name ? ` · ${name}${clip.perspective === "victim" ? "（受害者视角）" : ""}` : ""}`,
    ];
  }

  function projection(p: Prepared, base: Projection): Projection {
    if (plan!.spec.view !== "follow" || p.follow < 0) return base;
    const x = scene.x[p.follow];
    const y = scene.y[p.follow];
    if (x !== x || y !== y) return base;
    return centerOn({ ...base, k: base.k * FOLLOW_ZOOM }, x, y, view.width, view.height);
  }

  function drawFrame(p: Prepared, t: number, base: Projection) {
    scene = ensureCapacity(scene, p.track.playerCount);
    sampleScene(p.track, t, scene);
    sampleKills(scene, p.kills, p.index, t);
    scene.follow = p.follow;
    let aliveCT = 0;
    let aliveT = 0;
    for (let i = 0; i < scene.count; i++) if (scene.alive[i]) scene.side[i] === 1 ? aliveCT++ : scene.side[i] === 2 && aliveT++;
    view.status = roundStatus(p.clip.replay, p.events, t, plan!.match.map, aliveCT, aliveT, status);
    view.round = p.clip.round;
    view.followName = p.follow >= 0;
    const age = t - p.clip.start;
    card.title = mapName(plan!.match.map);
    card.lines = p.card;
    card.alpha = age < CARD_MS ? 1 : age < CARD_MS + CARD_FADE_MS ? 1 - (age - CARD_MS) / CARD_FADE_MS : 0;
    view.titleCard = card.alpha > 0 ? card : undefined;
    view.proj = projection(p, base);
    if (heightsNow.length < scene.count) heightsNow = new Float32Array(scene.count);
    sampleHeights(p.track, heightsOf(p.track, p.clip.replay.frames ?? []), t, heightsNow);
    // The global view shows every floor; the follow view the followed player's.
    drawLevels(ctx, scene, view, levels, heightsNow, plan!.spec.view === "follow" ? p.follow : -1);
  }

  // The frame as base64 JPEG. toDataURL encodes at once on this thread; the
  // asynchronous toBlob plus FileReader path idles between hops and is slower
  // in a headless browser.
  function jpeg(quality: number): string {
    const url = canvas.toDataURL("image/jpeg", quality);
    return url.slice(url.indexOf(",") + 1);
  }

  return {
    async load(url) {
      const res = await fetch(url);
      if (!res.ok) throw new Error(`plan: HTTP ${res.status}`);
      plan = (await res.json()) as RenderPlan;
      const fps = plan.spec.fps;
      view.width = canvas.width = plan.spec.width;
      view.height = canvas.height = videoHeight(plan.spec.width);
      view.bounds = plan.match.bounds;
      prepared = plan.clips.map((c) => prepare(c, fps));
      const staged = { mapAssets: { "radar-calibrations.json": ["/render/radar/radar-calibrations.json"] } } as unknown as PublicConfig;
      radar = await loadRadar(staged, plan.match.map).catch(() => null);
      if (radar) {
        levels = radar.levels;
      } else {
        // The service stages the whole match's walkable grid; without it, the clips' own positions.
        const staged = await fetch("/render/radar/walkable.json")
          .then((r) => (r.ok ? r.text() : ""))
          .catch(() => "");
        let walk = staged ? decodeLevels(staged) : null;
        if (!walk) {
          walk = createLevels(mapLabel(plan.match.map), plan.match.bounds);
          for (const c of plan.clips) addFrames(walk, c.replay.frames ?? []);
        }
        levels = walkableLevels(walk);
      }
      return { width: view.width, height: view.height, fps, frames: prepared.map((p) => p.frames) };
    },
    async frames(clip, from, count, quality) {
      const p = prepared[clip];
      const base = radar ? fitRadar(radar.calibration, view.width, view.height) : fitBounds(plan!.match.bounds, view.width, view.height);
      const out: string[] = [];
      for (let i = from; i < Math.min(from + count, p.frames); i++) {
        drawFrame(p, frameTime(p.clip, plan!.spec.fps, i), base);
        out.push(jpeg(quality));
      }
      return out;
    },
  };
}

declare global {
  interface Window {
    __korvaneRender?: RenderApi;
  }
}
