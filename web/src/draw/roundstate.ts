// What the game's HUD says about a round at one moment: the clock as it counts
// down (freeze time, then the round time, then the bomb's 40 s once planted),
// the plant's site, a running defuse with its progress, and once the round is
// decided its winner and why. Pure; the viewer and the tactical video use it.
import type { GameEvent, Round } from "../lib/types";
import { plantSite } from "../lib/sites";

export const ROUND_TIME_MS = 115_000; // competitive round time, 1:55
export const BOMB_TIME_MS = 40_000;
export const DEFUSE_MS = 10_000;
export const DEFUSE_KIT_MS = 5_000;

export type Phase = "freeze" | "live" | "planted" | "over";

export interface RoundStatus {
  phase: Phase;
  clockMs: number; // what the clock shows, counting down, never negative
  plantedAt: number; // ms of the plant, or -1
  site: "" | "A" | "B";
  defuse: { progress: number; kit: boolean; actor: string } | null;
  winner: string; // "CT", "T" or "" while undecided
  reason: string; // why the round ended, in the interface's words
}

export function emptyStatus(): RoundStatus {
  return { phase: "live", clockMs: 0, plantedAt: -1, site: "", defuse: null, winner: "", reason: "" };
}

// m:ss, as the game's clock (rounded up to the next second, so 0:01 shows
// until the last moment).
export function clockText(ms: number): string {
  const s = Math.max(0, Math.ceil(ms / 1000 - 1e-6));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

// Why a decided round ended. `aliveCT`/`aliveT` count the living players of
// each side when the round was decided (-1 when unknown).
export function endReason(winner: string, exploded: boolean, defused: boolean, planted: boolean, aliveCT: number, aliveT: number): string {
  if (winner === "T") {
    if (exploded) return "炸弹爆炸";
    if (aliveCT === 0) return "CT 全部阵亡";
    return "T 获胜";
  }
  if (winner === "CT") {
    if (defused) return "炸弹已拆除";
    if (aliveT === 0 && !planted) return "T 全部阵亡";
    if (!planted) return "时间耗尽";
    return "CT 获胜";
  }
  return "";
}

// The round's state at `t`. `events` are the round's events in time order.
// `aliveCT`/`aliveT` (from the scene at `t`) name the reason of an
// elimination. `out` is refilled and returned.
export function roundStatus(
  r: Round,
  events: readonly GameEvent[],
  t: number,
  map: string,
  aliveCT = -1,
  aliveT = -1,
  out: RoundStatus = emptyStatus(),
): RoundStatus {
  let plantedAt = -1;
  let plantPos: GameEvent["position"];
  let defuseBegin: GameEvent | null = null;
  let defused = false;
  let exploded = false;
  let endAt = r.resolvedAt && r.resolvedAt > 0 ? r.resolvedAt : Infinity;
  for (const e of events) {
    if (e.ms > t) break;
    switch (e.kind) {
      case "c4_planted":
        plantedAt = e.ms;
        plantPos = e.position;
        break;
      case "c4_defuse_begin":
        defuseBegin = e;
        break;
      case "c4_defuse_abort":
        defuseBegin = null;
        break;
      case "c4_defused":
        defused = true;
        defuseBegin = null;
        endAt = Math.min(endAt, e.ms);
        break;
      case "c4_exploded":
        exploded = true;
        endAt = Math.min(endAt, e.ms);
        break;
    }
  }
  out.plantedAt = plantedAt;
  out.site = plantedAt >= 0 ? plantSite(map, plantPos) : "";
  out.defuse = null;
  out.winner = "";
  out.reason = "";
  // The clock stops when the round is decided.
  const at = Math.min(t, endAt);
  if (at < r.live) {
    out.phase = "freeze";
    out.clockMs = r.live - at;
  } else if (plantedAt >= 0) {
    out.phase = "planted";
    out.clockMs = Math.max(0, BOMB_TIME_MS - (at - plantedAt));
  } else {
    out.phase = "live";
    out.clockMs = Math.max(0, ROUND_TIME_MS - (at - r.live));
  }
  if (defuseBegin && t < endAt) {
    const need = defuseBegin.defuseTiming?.requiredMs ?? DEFUSE_MS;
    out.defuse = {
      progress: Math.max(0, Math.min(1, (t - defuseBegin.ms) / Math.max(1, need))),
      kit: need < (DEFUSE_MS + DEFUSE_KIT_MS) / 2,
      actor: defuseBegin.actor ?? "",
    };
  }
  if (t >= endAt && (r.winner === "CT" || r.winner === "T")) {
    out.phase = "over";
    out.winner = r.winner;
    out.reason = endReason(r.winner, exploded, defused, plantedAt >= 0, aliveCT, aliveT);
  }
  return out;
}
