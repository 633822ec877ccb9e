// The replay's side panel: both teams with each player's health, armour,
// money and gear and a follow button, and the round's kill feed. The player
// card is also the hover card over the map.
import { formatClock } from "../lib/format";
import { money } from "../lib/economy";
import { isGrenade, sortItems, weaponName } from "../lib/names";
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

// One player's state at the scene's moment: what the game's scoreboard and
// spectator HUD show. Gear is shown only where the replay data has it.
export function PlayerCard({ s, i }: { s: Scene; i: number }) {
  const alive = s.alive[i] === 1;
  const hp = Math.max(0, Math.min(100, s.hp[i]));
  const armor = s.armor[i];
  const items = s.items[i];
  const active = s.weapon[i];
  const gear = items ? sortItems(items) : active ? [active] : [];
  return (
    <>
      <span class="nm">{s.names[i]}</span>
      <span class="money" data-testid="money">
        {s.money[i] >= 0 ? money(s.money[i]) : ""}
      </span>
      <span class="hp" role="meter" aria-label="生命值" aria-valuenow={alive ? hp : 0} aria-valuemin={0} aria-valuemax={100}>
        <i class={hp > 50 ? "" : hp > 20 ? "mid" : "low"} style={{ width: `${alive ? hp : 0}%` }} />
        <b>{alive ? hp : "阵亡"}</b>
      </span>
      <span class="gear">
        {alive && armor > 0 && (
          <span class="armor" title={s.helmet[i] === 1 ? "护甲和头盔" : "护甲"}>
            {s.helmet[i] === 1 ? "甲+盔" : "甲"} {armor}
          </span>
        )}
        {alive && s.kit[i] === 1 && (
          <span class="kit" title="拆弹器">
            ✂ 拆弹器
          </span>
        )}
        {alive &&
          gear.map((w, k) => (
            <span key={k} class={`item ${w === active ? "active" : ""} ${isGrenade(w) ? "nade" : ""} ${w === "c4" ? "c4" : ""}`} title={w === active ? "手持" : undefined}>
              {weaponName(w)}
            </span>
          ))}
      </span>
    </>
  );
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
          <h3>
            {k === 0 ? "CT" : "T"} <span class="muted">存活 {list.filter((i) => s.alive[i]).length}</span>
          </h3>
          {list.map((i) => (
            <button
              key={s.ids[i]}
              class={`pl ${s.alive[i] ? "" : "dead"} ${follow === s.ids[i] ? "on" : ""}`}
              onClick={() => onFollow(s.ids[i])}
              title="跟随此玩家"
              data-player={s.ids[i]}
            >
              <PlayerCard s={s} i={i} />
            </button>
          ))}
        </div>
      ))}
      <div class="feed">
        <h3>击杀</h3>
        {(kills ?? []).map((k) => (
          <button key={k.id} class={`kill ${k.ms <= t ? "" : "future"}`} onClick={() => onSeek(k.ms - 2000)}>
            <span class="muted">{formatClock(k.ms - live)}</span> <b class={k.side === "CT" ? "ct" : "t"}>{nameOf(k.actor ?? "")}</b>{" "}
            <span class="muted">{weaponName(k.weapon)}</span> <b class={k.targetSide === "CT" ? "ct" : "t"}>{nameOf(k.target ?? "")}</b>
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
