import { useEffect, useLayoutEffect, useState } from "preact/hooks";
import { api, errorText } from "../lib/api";
import { openedDemo } from "../lib/context";
import { formatClock } from "../lib/format";
import { mapName } from "../lib/names";
import { selectionKey } from "../lib/exports";
import { navigate } from "../lib/router";
import { replayLink } from "../lib/router";
import type { Findings, Highlight, Match } from "../lib/types";

// The anchor moment of a highlight: a clutch's window start, else its first kill.
export function anchorMs(h: Highlight): number {
  return h.window ? h.window.start : h.kills[0]?.ms ?? 0;
}

const TYPE_LABEL: Record<string, string> = {
  kill: "击杀",
  sniper: "狙杀",
  headshot: "爆头",
  one_tap: "One Tap",
  possible_one_tap: "疑似 One Tap",
  multikill: "多杀",
  rapid: "短时间连杀",
  clutch: "残局",
};
// "Picked" leaves out the plain kills, which every other kind builds on.
const PICKED = "picked";


export function HighlightsPage({ demoId }: { demoId: string }) {
  const [match, setMatch] = useState<Match | null>(null);
  const [data, setData] = useState<Findings | null>(null);
  const [error, setError] = useState("");
  const [type, setType] = useState(PICKED);
  // The selection is kept per demo across reloads; a later export turns it into a video.
  const [selected, setSelected] = useState<Set<string>>(() => {
    try {
      return new Set(JSON.parse(sessionStorage.getItem(selectionKey(demoId)) ?? "[]"));
    } catch {
      return new Set();
    }
  });

  useEffect(() => {
    openedDemo(demoId);
    Promise.all([api.match(demoId), api.findings(demoId)]).then(
      ([m, f]) => (setMatch(m), setData(f)),
      (e) => setError(errorText(e)),
    );
  }, [demoId]);
  // Saved in the same task as the render that shows it: a plain effect waits for the next frame, so a
  // reload right after a click could show a count the stored selection never had.
  useLayoutEffect(() => {
    sessionStorage.setItem(selectionKey(demoId), JSON.stringify([...selected]));
  }, [selected]);

  if (error)
    return (
      <div class="page">
        <h1>高光</h1>
        <p class="error">{error}</p>
      </div>
    );
  if (!match || !data) return <div class="loading">正在读取高光…</div>;

  const nameOf = (id: string) => match.players?.find((p) => p.id === id)?.name || id;
  const types = [...new Set(data.highlights.map((h) => h.type))];
  const list = data.highlights.filter((h) => (type === PICKED ? h.type !== "kill" : !type || h.type === type));
  const rounds = new Map<number, Highlight[]>();
  for (const h of list) rounds.set(h.round, [...(rounds.get(h.round) ?? []), h]);
  const toggle = (id: string) =>
    setSelected((cur) => {
      const n = new Set(cur);
      if (n.has(id)) n.delete(id);
      else n.add(id);
      return n;
    });

  return (
    <div class="page wide">
      <div class="replay-head">
        <h1>
          高光 <span class="muted">{mapName(match.map)}</span>
        </h1>
        <div class="tabs-inline">
          <a href={`/replay/${demoId}`}>回放</a>
          <a href={`/review/${demoId}`}>复盘</a>
          <a class="active" href={`/highlights/${demoId}`}>
            高光
          </a>
          <a href={`/exports/${demoId}`}>导出</a>
        </div>
      </div>
      <div class="page-head">
        <div class="chips">
          <button class={type === PICKED ? "on" : ""} onClick={() => setType(PICKED)}>
            精选 {data.highlights.filter((h) => h.type !== "kill").length}
          </button>
          <button class={type === "" ? "on" : ""} onClick={() => setType("")}>
            全部 {data.highlights.length}
          </button>
          {types.map((t) => (
            <button key={t} class={type === t ? "on" : ""} onClick={() => setType(t)}>
              {TYPE_LABEL[t] ?? t} {data.highlights.filter((h) => h.type === t).length}
            </button>
          ))}
        </div>
        <div class="selection" data-testid="selection">
          已选 {selected.size} 个片段
          {selected.size > 0 && (
            <>
              <button class="small ghost" onClick={() => setSelected(new Set())}>
                清空
              </button>
              <button class="small primary" onClick={() => navigate(`/exports/${encodeURIComponent(demoId)}?source=highlights`)} data-testid="export-selection">
                导出所选片段
              </button>
            </>
          )}
        </div>
      </div>
      {list.length === 0 && <p class="muted">本场没有检测到高光。</p>}
      {[...rounds.entries()].map(([n, hs]) => {
        const r = match.rounds.find((x) => x.number === n);
        return (
          <div key={n} class="round-findings">
            <h3>第 {n} 回合</h3>
            <ul class="highlights">
              {hs.map((h) => (
                <li key={h.id} class={`hl t-${h.type} ${selected.has(h.id) ? "sel" : ""}`} data-testid="highlight">
                  <label class="check">
                    <input type="checkbox" checked={selected.has(h.id)} onChange={() => toggle(h.id)} aria-label="选择片段" />
                  </label>
                  <span class="tag">{h.label}</span>
                  <b>{nameOf(h.player)}</b>
                  <span class="muted">
                    {r ? formatClock(anchorMs(h) - r.live) : ""}
                    {h.kills.length > 0 && ` · ${h.kills.length} 杀`}
                    {h.window && ` · 对手 ${h.window.opponents} 人`}
                  </span>
                  <a class="btn small" href={replayLink(demoId, h.round, Math.max(0, anchorMs(h) - 3000), h.player)}>
                    回放
                  </a>
                </li>
              ))}
            </ul>
          </div>
        );
      })}
    </div>
  );
}
