// "Three things to work on" for one player, drawn from the review's findings:
// the kinds of finding judged "negative" most often (then those worth a look),
// each with every moment it was seen at.
import type { Advice } from "./types";

export interface WorkOn {
  kind: string;
  title: string; // the first finding's title
  action: string; // its advice
  moments: Advice[]; // in round and time order
}

export function workOn(advice: Advice[], player: string, limit = 3): WorkOn[] {
  const groups = new Map<string, { rank: number; first: number; items: Advice[] }>();
  advice.forEach((a, i) => {
    if (a.player !== player || (a.verdict !== "negative" && a.verdict !== "review")) return;
    const rank = a.verdict === "negative" ? 0 : 1;
    const key = `${rank}|${a.kind}`;
    const g = groups.get(key) ?? { rank, first: i, items: [] };
    g.items.push(a);
    groups.set(key, g);
  });
  return [...groups.values()]
    .sort((x, y) => x.rank - y.rank || y.items.length - x.items.length || x.first - y.first)
    .filter((g, i, all) => all.findIndex((o) => o.items[0].kind === g.items[0].kind) === i)
    .slice(0, limit)
    .map((g) => {
      const moments = [...g.items].sort((x, y) => x.round - y.round || x.ms - y.ms);
      return { kind: moments[0].kind, title: moments[0].title, action: moments[0].action, moments };
    });
}
