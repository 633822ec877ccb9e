// The replay's side panel: both teams with health, weapon and follow buttons,
// and the round's kill feed.
import { formatClock } from "../lib/format";
import { navigate } from "../lib/router";
import type { GameEvent } from "../lib/types";
import { SIDE_CT, SIDE_T, type Scene } from "../draw/track";

interface Props {
  scene: Scene;
  follow: string;
  onFollow: (id: string) => void;
  kills: GameEvent[] | undefined;
  t: number;
  live: number;
  nameOf: (id: string) => string;
  onSeek: (t: number) => void;
  reviewHref: string;
}

export function ReplaySide({ scene: s, follow, onFollow, kills, t, live, nameOf, onSeek, reviewHref }: Props) {
  const roster = [SIDE_CT, SIDE_T].map((side) => {
    const list: number[] = [];
    for (let i = 0; i < s.count; i++) if (s.side[i] === side) list.push(i);
    return list;
  });
  return (
    <aside class="side">
      {roster.map((list, k) => (
        <div key={k} class={`team ${k === 0 ? "ct" : "t"}`}>
          <h3>{k === 0 ? "CT" : "T"}</h3>
          {list.map((i) => (
            <button
              key={s.ids[i]}
              class={`pl ${s.alive[i] ? "" : "dead"} ${follow === s.ids[i] ? "on" : ""}`}
              onClick={() => onFollow(s.ids[i])}
              title="跟随此玩家"
              data-player={s.ids[i]}
            >
              <span class="nm">{s.names[i]}</span>
              <span class="wp">{s.alive[i] ? s.weapon[i] ?? "" : "阵亡"}</span>
              <span class="hp">
                <i style={{ width: `${Math.max(0, Math.min(100, s.hp[i]))}%` }} />
              </span>
            </button>
          ))}
        </div>
      ))}
      <div class="feed">
        <h3>击杀</h3>
        {(kills ?? []).map((k) => (
          <button key={k.id} class={`kill ${k.ms <= t ? "" : "future"}`} onClick={() => onSeek(k.ms - 2000)}>
            <span class="muted">{formatClock(k.ms - live)}</span> <b class={k.side === "CT" ? "ct" : "t"}>{nameOf(k.actor ?? "")}</b>{" "}
            <span class="muted">{k.weapon}</span> <b class={k.targetSide === "CT" ? "ct" : "t"}>{nameOf(k.target ?? "")}</b>
            {k.headshot && <span class="hs"> ⊙</span>}
          </button>
        ))}
        {kills?.length === 0 && <p class="muted">本回合无击杀</p>}
      </div>
      <button class="small ghost" onClick={() => navigate(reviewHref)}>
        查看本场复盘 →
      </button>
    </aside>
  );
}
