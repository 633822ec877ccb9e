import { useEffect, useRef, useState } from "preact/hooks";
import { api, errorText } from "../lib/api";
import { openedDemo } from "../lib/context";
import { formatClock, mapLabel } from "../lib/format";
import { replayLink } from "../lib/router";
import { ensureVisuals } from "../lib/refresh";
import { teamsOf } from "../lib/teams";
import type { Advice, Findings, Match, PlayerPerformance } from "../lib/types";
import { EconomyChart } from "./review/EconomyChart";
import { HeatPanel } from "./review/Heat";
import { Scoreboard } from "./review/Scoreboard";
import { WorkOnList } from "./review/WorkOnList";

export const AXES = ["击杀", "伤害", "存活", "补枪与助攻", "道具", "决策", "枪法", "身法", "基本功"];
// What each axis score measures (0–100).
export const AXIS_TIPS = [
  "每回合击杀数：每回合 1 杀为 100",
  "每回合对敌伤害：ADR 110 为 100",
  "存活率：存活 70% 的回合为 100",
  "补枪与伤害助攻：每两回合一次为 100",
  "道具：投掷被判为有效、有害或待复看的比例（至少 3 次）",
  "决策：决策类建议中做得好与需改进之比（至少 2 条）",
  "枪法：命中率（30% 为满分）与爆头命中（35% 为满分），至少 20 发",
  "身法：首发前稳住的比例、急停与调整站位（至少 5 次首发）",
  "基本功：枪法、稳定首发与身法的加权；不计入综合评分",
];
const VERDICT: Record<string, string> = { positive: "做得好", negative: "需改进", review: "值得回看" };
const STATUS: Record<string, string> = {
  ready: "复盘建议已是最新",
  stale: "复盘规则已更新，当前建议已过期",
  updating: "正在重新生成复盘建议…",
  failed: "重新生成复盘建议失败",
};
const PALETTE = ["#5aa2ff", "#f2b038", "#3ddc84", "#ff6b9a"];

const score = (v: number | null | undefined) => (v === null || v === undefined ? "—" : String(v));

function RadarChart({ players, nameOf }: { players: PlayerPerformance[]; nameOf: (id: string) => string }) {
  const ref = useRef<HTMLCanvasElement>(null);
  const chart = useRef<{ destroy(): void } | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    let live = true;
    import("../lib/charts").then(
      ({ Chart }) => {
        if (!live || !ref.current) return;
        chart.current?.destroy();
        chart.current = new Chart(ref.current, {
          type: "radar",
          data: {
            labels: AXES,
            datasets: players.map((p, i) => ({
              label: nameOf(p.player),
              data: p.axes.map((v) => v ?? 0),
              borderColor: PALETTE[i % PALETTE.length],
              backgroundColor: PALETTE[i % PALETTE.length] + "33",
              pointRadius: 3,
              fill: true,
            })),
          },
          options: {
            animation: false,
            responsive: true,
            maintainAspectRatio: false,
            scales: { r: { min: 0, max: 100, ticks: { stepSize: 25, backdropColor: "transparent" }, grid: { color: "rgba(255,255,255,0.1)" }, angleLines: { color: "rgba(255,255,255,0.1)" } } },
          },
        });
      },
      () => setFailed(true),
    );
    return () => {
      live = false;
    };
  }, [players]);
  useEffect(() => () => chart.current?.destroy(), []);
  return (
    <div class="chart-box">
      {failed ? <p class="error">图表加载失败，请刷新页面</p> : <canvas ref={ref} data-testid="radar-chart" aria-label="能力雷达图" />}
    </div>
  );
}

function Finding({ a, demoId, nameOf, round }: { a: Advice; demoId: string; nameOf: (id: string) => string; round?: { live: number } }) {
  return (
    <li class={`finding v-${a.verdict}`} data-testid="finding">
      <div class="finding-head">
        <span class={`verdict v-${a.verdict}`}>{VERDICT[a.verdict] ?? a.verdict}</span>
        <b>{a.title}</b>
        <span class="muted">
          {nameOf(a.player)} · {round ? formatClock(a.ms - round.live) : ""}
        </span>
        <a class="btn small" href={replayLink(demoId, a.round, a.ms, a.player)} data-testid="open-finding">
          在回放中查看
        </a>
      </div>
      <p>{a.evidence}</p>
      {a.action && <p class="action">建议：{a.action}</p>}
      <p class="muted small-text">
        置信度：{a.confidence}
        {a.note ? ` · ${a.note}` : ""}
      </p>
    </li>
  );
}

export function ReviewPage({ demoId }: { demoId: string }) {
  const [match, setMatch] = useState<Match | null>(null);
  const [data, setData] = useState<Findings | null>(null);
  const [error, setError] = useState("");
  const [notice, setNotice] = useState("");
  const [pick, setPick] = useState<[string, string]>(["", ""]);
  const [player, setPlayer] = useState("");
  const [verdict, setVerdict] = useState("");

  async function load() {
    try {
      const [m, f] = await Promise.all([api.match(demoId), api.findings(demoId)]);
      setMatch(m);
      setData(f);
      ensureVisuals(demoId, m);
      const ps = f.performance?.players ?? [];
      setPick((cur) => (cur[0] ? cur : [ps[0]?.player ?? "", ps[1]?.player ?? ""]));
    } catch (e) {
      setError(errorText(e));
    }
  }
  useEffect(() => {
    openedDemo(demoId);
    load();
  }, [demoId]);
  useEffect(() => {
    if (data?.reviewStatus !== "updating") return;
    const t = setInterval(load, 3000);
    return () => clearInterval(t);
  }, [data?.reviewStatus]);

  if (error)
    return (
      <div class="page">
        <h1>复盘</h1>
        <p class="error">{error}</p>
      </div>
    );
  if (!match || !data) return <div class="loading">正在读取复盘…</div>;

  const nameOf = (id: string) => match.players?.find((p) => p.id === id)?.name || id;
  const perf = data.performance;
  const teams = teamsOf(match);
  // Nothing to score: no round of the demo was decided.
  const scored = (perf?.rounds ?? 0) > 0;
  const compared = (perf?.players ?? []).filter((p) => p.player === pick[0] || p.player === pick[1]);
  const advice = data.advice.filter((a) => (!player || a.player === player) && (!verdict || a.verdict === verdict));
  const byRound = new Map<number, Advice[]>();
  for (const a of advice) byRound.set(a.round, [...(byRound.get(a.round) ?? []), a]);

  async function refresh() {
    setNotice("");
    try {
      await api.refreshReview(demoId);
      setNotice("已请求重新生成复盘建议");
      await load();
    } catch (e) {
      setNotice(errorText(e));
    }
  }

  return (
    <div class="page wide">
      <div class="replay-head">
        <h1>
          复盘 <span class="muted">{mapLabel(match.map)}</span>
        </h1>
        <div class="tabs-inline">
          <a href={`/replay/${demoId}`}>回放</a>
          <a class="active" href={`/review/${demoId}`}>
            复盘
          </a>
          <a href={`/highlights/${demoId}`}>高光</a>
        </div>
      </div>
      <div class={`review-status st-${data.reviewStatus}`} data-testid="review-status">
        {STATUS[data.reviewStatus] ?? data.reviewStatus}
        {(data.reviewStatus === "stale" || data.reviewStatus === "failed") && (
          <button class="small" onClick={refresh}>
            重新生成复盘建议
          </button>
        )}
        {notice && <span class="muted"> {notice}</span>}
      </div>

      {!scored && data.reviewStatus === "ready" && (
        <section class="card empty-state" data-testid="review-empty">
          <h2>没有可以评分的回合</h2>
          <p>这个 Demo 中没有一个打完的回合（没有回合结束事件），所以无法计算表现评分和复盘建议。请上传包含完整回合的比赛 Demo。</p>
        </section>
      )}

      {scored && perf && perf.players.length > 0 && (
        <section class="card">
          <h2>
            本场表现 <span class="muted small-text" title="计分回合：有胜负结果的回合">计分回合 {perf.rounds} · CT 胜 {perf.ctWins} · T 胜 {perf.tWins}</span>
          </h2>
          <div class="perf-grid">
            <Scoreboard teams={teams} players={perf.players} nameOf={nameOf} pick={pick} />
            <div>
              <div class="compare">
                对比
                {[0, 1].map((i) => (
                  <select
                    key={i}
                    aria-label={`对比玩家 ${i + 1}`}
                    value={pick[i]}
                    onChange={(e) => {
                      const v = e.currentTarget.value;
                      setPick((cur) => (i === 0 ? [v, cur[1]] : [cur[0], v]));
                    }}
                  >
                    <option value="">—</option>
                    {perf.players.map((p) => (
                      <option key={p.player} value={p.player}>
                        {nameOf(p.player)}
                      </option>
                    ))}
                  </select>
                ))}
              </div>
              <RadarChart players={compared} nameOf={nameOf} />
              <ul class="axis-tips" data-testid="axis-tips">
                {AXES.map((label, i) => (
                  <li key={label} title={AXIS_TIPS[i]}>
                    <b>{label}</b> {AXIS_TIPS[i]}
                  </li>
                ))}
              </ul>
              {compared.length === 2 && (
                <table class="versus">
                  <tbody>
                    {AXES.map((label, i) => {
                      const a = compared[0].axes[i];
                      const b = compared[1].axes[i];
                      return (
                        <tr key={label}>
                          <td class={a !== null && b !== null && a > b ? "win" : ""}>{score(a)}</td>
                          <th title={AXIS_TIPS[i]}>{label}</th>
                          <td class={a !== null && b !== null && b > a ? "win" : ""}>{score(b)}</td>
                        </tr>
                      );
                    })}
                  </tbody>
                </table>
              )}
            </div>
          </div>
        </section>
      )}

      {scored && (
        <section class="card">
          <h2>经济走势</h2>
          <EconomyChart teams={teams} rounds={match.rounds} />
        </section>
      )}

      {scored && data.reviewStatus === "ready" && perf && (
        <section class="card">
          <h2>每人三件可以改进的事</h2>
          <WorkOnList demoId={demoId} advice={data.advice} players={perf.players.map((p) => p.player)} rounds={match.rounds} nameOf={nameOf} />
        </section>
      )}

      <section class="card">
        <h2>热力图</h2>
        <HeatPanel demoId={demoId} match={match} nameOf={nameOf} />
      </section>

      <section>
        <div class="page-head">
          <h2>逐回合建议（{advice.length}）</h2>
          <div class="tools">
            <select aria-label="筛选玩家" value={player} onChange={(e) => setPlayer(e.currentTarget.value)}>
              <option value="">全部玩家</option>
              {(match.players ?? []).map((p) => (
                <option key={p.id} value={p.id}>
                  {p.name || p.id}
                </option>
              ))}
            </select>
            <select aria-label="筛选结论" value={verdict} onChange={(e) => setVerdict(e.currentTarget.value)}>
              <option value="">全部结论</option>
              <option value="positive">做得好</option>
              <option value="negative">需改进</option>
              <option value="review">值得回看</option>
            </select>
          </div>
        </div>
        {data.reviewStatus !== "ready" && <p class="muted">复盘建议更新后会显示在这里。</p>}
        {data.reviewStatus === "ready" && scored && advice.length === 0 && <p class="muted">没有符合条件的建议。</p>}
        {data.reviewStatus === "ready" && !scored && <p class="muted">没有完整的回合，因此没有建议。</p>}
        {[...byRound.entries()].map(([n, list]) => {
          const r = match.rounds.find((x) => x.number === n);
          return (
            <div key={n} class="round-findings">
              <h3>
                第 {n} 回合{" "}
                {r?.winner && <span class={`win-${r.winner}`}>{r.winner} 胜</span>}{" "}
                <span class="muted">
                  {r ? `${r.ct}:${r.t}` : ""}
                </span>
              </h3>
              <ul class="findings">
                {list.map((a) => (
                  <Finding key={a.id} a={a} demoId={demoId} nameOf={nameOf} round={r} />
                ))}
              </ul>
            </div>
          );
        })}
      </section>
    </div>
  );
}
