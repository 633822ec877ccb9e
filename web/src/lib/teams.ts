// The two teams of a match as a player reads them: team A starts on the side
// its players were first seen on as CT, team B on T; they keep their names
// across halftime, and the score is told as team A : team B.
import type { Match, Round } from "./types";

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
