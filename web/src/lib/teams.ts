// The two teams across the sides they play, as a player reads them: team A
// starts on CT, team B on T; they keep their names across halftime, and the
// score is told as team A : team B.
//
// teamRounds works from the round headers alone: they carry the score by side
// (after the round), so each round's sides follow from which way the scores
// continue; when both ways fit (a tied score), the side swap rules decide:
// after round 12 of regulation and after every third round of overtime.
// teamsOf also knows the players: who stood on which side at each round's
// freeze-time end, when the round's economy says so.
import type { Match, Round } from "./types";

export const HALF = 12;
export const OT_HALF = 3;

function swapsAfter(n: number): boolean {
  return n === HALF || (n > 2 * HALF && (n - 2 * HALF) % OT_HALF === 0);
}

export interface TeamRound {
  number: number;
  aCT: boolean; // team A plays CT in this round
  a: number; // team A's score after the round
  b: number;
}

export function teamRounds(rounds: readonly Round[]): TeamRound[] {
  const out: TeamRound[] = [];
  let aCT = true;
  let a = 0;
  let b = 0;
  for (let i = 0; i < rounds.length; i++) {
    const r = rounds[i];
    if (i > 0) {
      const fits = (x: number, y: number) => x >= a && y >= b && x - a + (y - b) <= 1;
      const same = aCT ? fits(r.ct, r.t) : fits(r.t, r.ct);
      const other = aCT ? fits(r.t, r.ct) : fits(r.ct, r.t);
      const rule = swapsAfter(rounds[i - 1].number);
      if (other && (!same || rule)) aCT = !aCT;
      else if (!same && !other && rule) aCT = !aCT;
    }
    a = aCT ? r.ct : r.t;
    b = aCT ? r.t : r.ct;
    out.push({ number: r.number, aCT, a, b });
  }
  return out;
}

export interface Teams {
  a: string[]; // player ids, match order
  b: string[];
  // Per round (by number): the side team A played.
  sideOfA: Map<number, "CT" | "T">;
  score: [number, number]; // final, team A : team B
}

// True when the round's scores are the previous round's with the columns
// swapped (the game moves the team scores with the teams at a side switch).
function swappedScores(prev: Round, r: Round): boolean {
  const played = prev.ct + prev.t;
  if (r.ct + r.t !== played + 1 || prev.ct === prev.t) return false;
  const straight = (r.ct === prev.ct + 1 && r.t === prev.t) || (r.t === prev.t + 1 && r.ct === prev.ct);
  const crossed = (r.ct === prev.t + 1 && r.t === prev.ct) || (r.t === prev.ct + 1 && r.ct === prev.t);
  return crossed && !straight;
}

export function teamsOf(match: Pick<Match, "players" | "rounds">): Teams {
  const players = match.players ?? [];
  const a = players.filter((p) => p.side === "CT").map((p) => p.id);
  const b = players.filter((p) => p.side !== "CT").map((p) => p.id);
  const inA = new Set(a);
  const sideOfA = new Map<number, "CT" | "T">();
  let side: "CT" | "T" = "CT";
  let prev: Round | undefined;
  for (const r of match.rounds) {
    if (r.economy && (r.economy.ct.players.length || r.economy.t.players.length)) {
      // Who stood where at the freeze-time end.
      const ct = r.economy.ct.players.filter((id) => inA.has(id)).length;
      const t = r.economy.t.players.filter((id) => inA.has(id)).length;
      if (ct !== t) side = ct > t ? "CT" : "T";
    } else if (prev && swappedScores(prev, r)) {
      side = side === "CT" ? "T" : "CT";
    }
    sideOfA.set(r.number, side);
    prev = r;
  }
  const last = match.rounds[match.rounds.length - 1];
  const lastSide = last ? sideOfA.get(last.number) : "CT";
  const score: [number, number] = !last ? [0, 0] : lastSide === "CT" ? [last.ct, last.t] : [last.t, last.ct];
  return { a, b, sideOfA, score };
}
