// The two teams' economy over the rounds: what each team carried at the
// freeze-time end (bars), with its money and kind of buy in the tooltip.
import { useEffect, useRef, useState } from "preact/hooks";
import type { Teams } from "../../lib/teams";
import type { Round, TeamEconomy } from "../../lib/types";

export const BUY_LABEL: Record<string, string> = { pistol: "手枪局", eco: "经济局", force: "强起", full: "全起" };
const COLORS = ["#5aa2ff", "#f2b038"];

// Team A's and team B's economy in a round (by the side team A played).
export function teamEconomy(teams: Teams, r: Round): [TeamEconomy, TeamEconomy] | null {
  if (!r.economy) return null;
  return teams.sideOfA.get(r.number) === "T" ? [r.economy.t, r.economy.ct] : [r.economy.ct, r.economy.t];
}

export function EconomyChart({ teams, rounds }: { teams: Teams; rounds: Round[] }) {
  const ref = useRef<HTMLCanvasElement>(null);
  const chart = useRef<{ destroy(): void } | null>(null);
  const [failed, setFailed] = useState(false);
  const known = rounds.filter((r) => r.economy);
  useEffect(() => {
    if (known.length === 0) return;
    let live = true;
    import("../../lib/charts").then(
      ({ Chart }) => {
        if (!live || !ref.current) return;
        chart.current?.destroy();
        const per = known.map((r) => teamEconomy(teams, r)!);
        chart.current = new Chart(ref.current, {
          type: "bar",
          data: {
            labels: known.map((r) => String(r.number)),
            datasets: [0, 1].map((i) => ({
              label: i === 0 ? "队伍 A 装备价值" : "队伍 B 装备价值",
              data: per.map((e) => e[i].equipment),
              backgroundColor: COLORS[i] + "cc",
            })),
          },
          options: {
            animation: false,
            responsive: true,
            maintainAspectRatio: false,
            scales: { y: { beginAtZero: true, title: { display: true, text: "$" } }, x: { title: { display: true, text: "回合" } } },
            plugins: {
              tooltip: {
                callbacks: {
                  afterLabel: (item) => {
                    const e = per[item.dataIndex][item.datasetIndex];
                    return `现金 $${e.money} · ${BUY_LABEL[e.buy] ?? e.buy}`;
                  },
                },
              },
            },
          },
        });
      },
      () => setFailed(true),
    );
    return () => {
      live = false;
    };
  }, [teams, rounds]);
  useEffect(() => () => chart.current?.destroy(), []);
  if (known.length === 0) return <p class="muted">此回放没有经济数据（较早解析的回放在升级后显示）。</p>;
  return (
    <div>
      <div class="chart-box economy-chart">
        {failed ? <p class="error">图表加载失败，请刷新页面</p> : <canvas ref={ref} data-testid="economy-chart" aria-label="经济走势图" />}
      </div>
      <table class="economy-rows" data-testid="economy-table">
        <tbody>
          {[0, 1].map((i) => (
            <tr key={i}>
              <th>{i === 0 ? "队伍 A" : "队伍 B"}</th>
              {known.map((r) => {
                const e = teamEconomy(teams, r)![i];
                return (
                  <td key={r.number} class={`buy-${e.buy}`} title={`第 ${r.number} 回合：装备 $${e.equipment} · 现金 $${e.money}`} data-round={r.number}>
                    {BUY_LABEL[e.buy] ?? "—"}
                  </td>
                );
              })}
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}
