// Turning what the player picked on a page into an export request's
// selections. Pure; the exports page and its unit test use it.
import type { Advice, Clip, ExportSelection, GameEvent, Highlight } from "./types";

export type ExportSource = "highlights" | "finding" | "rounds" | "player";

// The output sizes and rates each mode accepts, the first being the default.
export const SPEC_LIMITS: Record<"tactical" | "native", { widths: readonly number[]; fps: readonly number[] }> = {
  tactical: { widths: [1280, 1920], fps: [30, 60] },
  native: { widths: [1920, 1280, 2560, 3840], fps: [60, 30, 120, 240] },
};

// Where the highlights page keeps its selection (highlight ids) per demo.
export function selectionKey(demoId: string): string {
  return `korvane.selection:${demoId}`;
}

// Every enemy kill of the demo by event id: each has its own "kill" highlight.
export function killIndex(highlights: readonly Highlight[]): Map<string, GameEvent> {
  const out = new Map<string, GameEvent>();
  for (const h of highlights) for (const k of h.kills) if (!out.has(k.id)) out.set(k.id, k);
  return new Map([...out.entries()].sort((a, b) => a[1].round - b[1].round || a[1].ms - b[1].ms || Number(a[0]) - Number(b[0])));
}

// A clip length as the plan shows it: 4.5 秒, or 1:05.0 from a minute on.
export function clipSeconds(ms: number): string {
  const s = ms / 1000;
  return s >= 60 ? `${Math.floor(s / 60)}:${(s % 60).toFixed(1).padStart(4, "0")}` : `${s.toFixed(1)} 秒`;
}

export function planLength(clips: readonly Clip[]): number {
  return clips.reduce((a, c) => a + Math.max(0, c.end - c.start), 0);
}

export interface SelectionInput {
  source: ExportSource;
  highlights: readonly Highlight[];
  stored: readonly string[]; // highlight ids ticked on the highlights page
  kills: ReadonlyMap<string, GameEvent>;
  finding?: Advice;
  rounds: readonly number[];
  player: string;
  weapon: string;
  unticked: ReadonlySet<string>;
  perspective: "killer" | "victim";
}

export interface BuiltSelection {
  selections: ExportSelection[];
  player?: string;
  rounds?: number[];
  weapon?: string;
}

export function buildSelections(i: SelectionInput): BuiltSelection {
  const out: ExportSelection[] = [];
  const seen = new Set<string>();
  const add = (id: string, perspective: "killer" | "victim") => {
    const key = id + "/" + perspective;
    if (seen.has(key)) return;
    seen.add(key);
    out.push({ id, perspective });
  };
  switch (i.source) {
    case "highlights": {
      // A clutch is exported whole; any other highlight is its kills. The
      // clips follow the match's time.
      const picked = new Set(i.stored);
      const items: { id: string; round: number; ms: number }[] = [];
      for (const h of i.highlights) {
        if (!picked.has(h.id)) continue;
        if (h.type === "clutch") items.push({ id: h.id, round: h.round, ms: h.window?.start ?? h.kills[0]?.ms ?? 0 });
        else for (const k of h.kills) items.push({ id: k.id, round: k.round, ms: k.ms });
      }
      items.sort((a, b) => a.round - b.round || a.ms - b.ms);
      for (const it of items) add(it.id, "killer");
      return { selections: out };
    }
    case "finding": {
      // The kills the finding rests on, each seen by the finding's player:
      // a death from the victim's view, a kill from the killer's.
      const f = i.finding;
      if (!f) return { selections: out };
      for (const id of f.eventIds) {
        const k = i.kills.get(id);
        if (k) add(k.id, k.target === f.player && k.actor !== f.player ? "victim" : "killer");
      }
      return { selections: out };
    }
    case "rounds": {
      const want = new Set(i.rounds);
      for (const k of i.kills.values()) if (want.has(k.round)) add(k.id, i.perspective);
      return { selections: out, rounds: out.length ? [...want].sort((a, b) => a - b) : undefined };
    }
    case "player": {
      if (!i.player) return { selections: out };
      for (const k of i.kills.values())
        if (k.actor === i.player && (!i.weapon || k.weapon === i.weapon) && !i.unticked.has(k.id)) add(k.id, i.perspective);
      return { selections: out, player: i.player, weapon: i.weapon || undefined };
    }
  }
}
