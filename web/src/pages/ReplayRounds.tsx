// Beside the replay: the round list (team A : team B across halftime, with
// each side's buy when the rounds carry their economy) and the map's legend.
import { BUY_TEXT, money } from "../lib/economy";
import { teamsOf } from "../lib/teams";
import type { Match } from "../lib/types";
import { COLORS } from "../draw/draw";

export function RoundList({ match, current, onPick }: { match: Match; current: number; onPick: (n: number) => void }) {
  const teams = teamsOf(match);
  return (
    <>
      <div class="rounds-head muted" title="A 队：第 1 回合的 CT 方">
        <span>回合</span>
        <span>A : B</span>
      </div>
      {match.rounds.map((r) => {
        const tr = { aCT: teams.sideOfA.get(r.number) !== "T", a: 0, b: 0 };
        tr.a = tr.aCT ? r.ct : r.t;
        tr.b = tr.aCT ? r.t : r.ct;
        const eco = r.economy;
        const a = tr.aCT ? eco?.ct : eco?.t;
        const b = tr.aCT ? eco?.t : eco?.ct;
        const winA = r.winner ? (r.winner === "CT") === tr.aCT : undefined;
        return (
          <button
            key={r.number}
            class={`round-btn ${r.number === current ? "on" : ""} w-${r.winner ?? "none"} ${winA === undefined ? "" : winA ? "win-a" : "win-b"}`}
            onClick={() => onPick(r.number)}
            data-round={r.number}
            title={`第 ${r.number} 回合：A 队 ${tr.aCT ? "CT" : "T"} 方${r.winner ? `，${r.winner} 胜` : ""}`}
          >
            <span class="rn">{r.number}</span>
            <span class="score" data-testid="round-score">
              <i class={tr.aCT ? "ct" : "t"}>{tr.a}</i>:<i class={tr.aCT ? "t" : "ct"}>{tr.b}</i>
            </span>
            {eco && (
              <span class="eco" data-testid="round-economy">
                {[a, b].map((e, j) => (
                  <span key={j} class={`eco-team ${(j === 0) === tr.aCT ? "ct" : "t"} buy-${e?.buy || "none"}`} title={e ? `${money(e.money)}${e.equipment !== undefined ? ` · 装备 ${money(e.equipment)}` : ""}` : ""}>
                    {e?.buy ? BUY_TEXT[e.buy] ?? e.buy : money(e?.money)}
                  </span>
                ))}
              </span>
            )}
          </button>
        );
      })}
    </>
  );
}

// What the marks on the map mean.
export function Legend() {
  const dot = (color: string) => <i class="lg-dot" style={{ background: color }} />;
  return (
    <div class="legend muted" aria-label="图例">
      <span>{dot(COLORS.ct)}CT</span>
      <span>{dot(COLORS.t)}T</span>
      <span>
        <i class="lg-ring" />
        生命值
      </span>
      <span>
        <i class="lg-cross">×</i>阵亡
      </span>
      <span>
        <i class="lg-sq" style={{ background: COLORS.bomb }} />
        C4 / 携带者
      </span>
      <span>{dot("rgba(196,204,214,0.8)")}烟雾</span>
      <span>{dot("rgba(255,110,30,0.8)")}燃烧</span>
      <span>{dot("rgba(255,255,235,0.9)")}闪光</span>
      <span>{dot("rgba(255,90,50,0.8)")}手雷</span>
      <span>
        <i class="lg-line" />
        道具轨迹
      </span>
    </div>
  );
}
