// The review's scoreboard: the players of each team under the final score
// (team A : team B), with the counts a player compares after a match, and a
// tooltip on every column and score saying what it means.
import type { Teams } from "../../lib/teams";
import type { PlayerPerformance } from "../../lib/types";

const pct = (n: number, d: number) => (d > 0 ? `${Math.round((n * 100) / d)}%` : "—");

interface Column {
  key: string;
  label: string;
  tip: string;
  value: (p: PlayerPerformance) => string | number;
}

const dash = "—";
const board = (p: PlayerPerformance) => p.scoreboard;

export const COLUMNS: Column[] = [
  { key: "score", label: "评分", tip: "综合评分（0–100）：击杀、伤害、存活、补枪与助攻、道具、决策、枪法、身法八项的平均", value: (p) => (p.score ?? dash) },
  { key: "k", label: "K", tip: "击杀敌人数", value: (p) => p.kills },
  { key: "d", label: "D", tip: "阵亡数（含被队友击杀）", value: (p) => p.deaths },
  { key: "a", label: "A", tip: "助攻：游戏记给你的助攻（含闪光助攻）", value: (p) => board(p)?.assists ?? dash },
  { key: "adr", label: "ADR", tip: "每回合平均对敌伤害", value: (p) => (p.rounds ? Math.round(p.damage / p.rounds) : dash) },
  { key: "hs", label: "HS%", tip: "爆头击杀占击杀的比例", value: (p) => (board(p) ? pct(board(p)!.headshotKills, p.kills) : dash) },
  { key: "kast", label: "KAST", tip: "有击杀、助攻、存活或阵亡后被队友 2.2 秒内补枪的回合占比", value: (p) => (board(p) ? pct(board(p)!.kastRounds, p.rounds) : dash) },
  { key: "open", label: "首杀", tip: "首杀对决：回合第一个击杀由你完成 / 你是回合第一个阵亡", value: (p) => (board(p) ? `${board(p)!.openingKills}/${board(p)!.openingDeaths}` : dash) },
  { key: "2k", label: "2K", tip: "一回合击杀 2 人的回合数", value: (p) => board(p)?.multiKills[0] ?? dash },
  { key: "3k", label: "3K", tip: "一回合击杀 3 人的回合数", value: (p) => board(p)?.multiKills[1] ?? dash },
  { key: "4k", label: "4K", tip: "一回合击杀 4 人的回合数", value: (p) => board(p)?.multiKills[2] ?? dash },
  { key: "5k", label: "5K", tip: "一回合击杀 5 人及以上的回合数", value: (p) => board(p)?.multiKills[3] ?? dash },
  { key: "ud", label: "道具伤害", tip: "高爆手雷、燃烧瓶和燃烧弹对敌人造成的伤害", value: (p) => p.utilityDamage },
  { key: "ef", label: "闪到敌人", tip: "致盲敌人至少 0.8 秒的次数", value: (p) => p.enemyFlashes },
  { key: "tr", label: "补枪", tip: "击杀刚在 2.2 秒内击杀你队友的敌人", value: (p) => p.tradeKills },
  { key: "cl", label: "残局", tip: "赢下的残局", value: (p) => p.clutches },
];

function TeamTable({ title, ids, players, nameOf, pick }: { title: string; ids: string[]; players: PlayerPerformance[]; nameOf: (id: string) => string; pick: string[] }) {
  const rows = players.filter((p) => ids.includes(p.player));
  return (
    <div class="table-scroll">
      <table class="perf scoreboard" data-testid="scoreboard">
        <thead>
          <tr>
            <th>{title}</th>
            {COLUMNS.map((c) => (
              <th key={c.key} title={c.tip} data-col={c.key}>
                {c.label}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {rows.map((p) => (
            <tr key={p.player} class={pick.includes(p.player) ? "picked" : ""} data-player={p.player}>
              <td>{nameOf(p.player)}</td>
              {COLUMNS.map((c) => (
                <td key={c.key} data-col={c.key} title={c.tip}>
                  {c.key === "score" ? <b>{c.value(p)}</b> : c.value(p)}
                </td>
              ))}
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

export function Scoreboard({ teams, players, nameOf, pick }: { teams: Teams; players: PlayerPerformance[]; nameOf: (id: string) => string; pick: string[] }) {
  const other = players.filter((p) => !teams.a.includes(p.player) && !teams.b.includes(p.player)).map((p) => p.player);
  return (
    <div class="scoreboards">
      <div class="final-score" data-testid="final-score" title="最终比分：队伍 A（CT 开局）: 队伍 B（T 开局），换边后仍按队伍计">
        <span class="team-a">队伍 A</span> <b>{teams.score[0]}</b> : <b>{teams.score[1]}</b> <span class="team-b">队伍 B</span>
      </div>
      {players.some((p) => !p.scoreboard) && (
        <p class="muted small-text" data-testid="scoreboard-old">
          这份复盘生成于较早的版本，没有助攻、HS%、KAST、首杀和多杀的统计（显示为“—”）。
        </p>
      )}
      <TeamTable title="队伍 A · CT 开局" ids={teams.a} players={players} nameOf={nameOf} pick={pick} />
      <TeamTable title="队伍 B · T 开局" ids={[...teams.b, ...other]} players={players} nameOf={nameOf} pick={pick} />
    </div>
  );
}
