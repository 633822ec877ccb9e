// A round's team economy as the round header carries it: team money at the
// end of the freeze time, equipment value and the kind of buy. Missing values
// stay undefined; the page shows nothing for a round without them.
import type { RawRoundEconomy, RawTeamEconomy } from "./types";

export type BuyType = "pistol" | "eco" | "force" | "full" | "";

export interface TeamEconomy {
  money?: number;
  equipment?: number;
  buy: BuyType;
}

export const BUY_TEXT: Record<string, string> = { pistol: "手枪局", eco: "经济局", force: "强起", full: "全起" };

function team(raw: RawTeamEconomy | undefined): TeamEconomy | undefined {
  if (!raw || typeof raw !== "object") return undefined;
  const money = typeof raw.money === "number" ? raw.money : undefined;
  const eq = typeof raw.equipment === "number" ? raw.equipment : undefined;
  const b = (raw.buy ?? "").toLowerCase();
  if (money === undefined && eq === undefined && !b) return undefined;
  return { money, equipment: eq, buy: (b as BuyType) || "" };
}

// Takes the economy as stored, each part possibly missing (older or partial records).
export function roundEconomy(r: { economy?: RawRoundEconomy }): { ct?: TeamEconomy; t?: TeamEconomy } | undefined {
  const e = r.economy;
  if (!e || typeof e !== "object") return undefined;
  const ct = team(e.ct);
  const t = team(e.t);
  return ct || t ? { ct, t } : undefined;
}

export function money(n: number | undefined): string {
  if (n === undefined || n < 0) return "";
  return "$" + n.toLocaleString("en-US");
}
