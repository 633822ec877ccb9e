// The two teams across the sides they play. Team A is the team that started
// on CT. Round headers carry the score by side (after the round), so each
// round's sides follow from which way the scores continue; when both ways fit
// (a tied score), the side swap rules decide: after round 12 of regulation and
// after every third round of overtime.
import type { Round } from "./types";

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
