// Pure helpers for a round's timeline: time ↔ position and the marks drawn on it.
import type { GameEvent, Round } from "../lib/types";

export function timeToX(t: number, start: number, end: number, width: number): number {
  if (!(end > start)) return 0;
  return (Math.max(start, Math.min(end, t)) - start) / (end - start) * width;
}

export function xToTime(x: number, start: number, end: number, width: number): number {
  if (!(width > 0)) return start;
  return start + Math.max(0, Math.min(1, x / width)) * (end - start);
}

export type MarkKind = "kill" | "plant" | "defuse" | "explode";

export interface Mark {
  ms: number;
  kind: MarkKind;
  side: string; // acting side ("CT", "T" or "")
  label: string;
}

const MARK_OF: Record<string, MarkKind> = {
  kill: "kill",
  c4_planted: "plant",
  c4_defused: "defuse",
  c4_exploded: "explode",
};

// The events worth a mark on the timeline, in time order.
export function eventMarks(events: readonly GameEvent[], nameOf: (id: string) => string): Mark[] {
  const marks: Mark[] = [];
  for (const e of events) {
    const kind = MARK_OF[e.kind];
    if (!kind) continue;
    let label = "";
    if (kind === "kill") label = `${e.actor ? nameOf(e.actor) : "?"} → ${e.target ? nameOf(e.target) : "?"}（${e.weapon ?? ""}${e.headshot ? "，爆头" : ""}）`;
    else if (kind === "plant") label = `${e.actor ? nameOf(e.actor) : ""} 安放炸弹`;
    else if (kind === "defuse") label = `${e.actor ? nameOf(e.actor) : ""} 拆除炸弹`;
    else label = "炸弹爆炸";
    marks.push({ ms: e.ms, kind, side: e.side ?? "", label });
  }
  return marks.sort((a, b) => a.ms - b.ms);
}

// The round a demo-clock moment falls in: the round whose [start, end) holds
// it, else the nearest one before it, else the first.
export function roundAt(rounds: readonly Round[], ms: number): Round | undefined {
  let best: Round | undefined;
  for (const r of rounds) {
    if (ms >= r.start && ms < r.end) return r;
    if (r.start <= ms) best = r;
  }
  return best ?? rounds[0];
}

// The time shown on the round clock: time since the freeze time ended
// (negative during the freeze time counts up to 0).
export function roundClock(r: Round, t: number): number {
  return t - r.live;
}

export const SPEEDS = [0.25, 0.5, 1, 2, 4, 8] as const;

export function nextSpeed(current: number, dir: 1 | -1): number {
  const i = SPEEDS.indexOf(current as (typeof SPEEDS)[number]);
  const j = Math.max(0, Math.min(SPEEDS.length - 1, (i < 0 ? 2 : i) + dir));
  return SPEEDS[j];
}

// The nominal sampling interval of replay frames; `,` and `.` step by it.
export const FRAME_MS = 90;
