// Per player, the three things to work on, each with links to its moments.
import { formatClock } from "../../lib/format";
import { replayLink } from "../../lib/router";
import type { Advice, Round } from "../../lib/types";
import { workOn } from "../../lib/workon";

export function WorkOnList({ demoId, advice, players, rounds, nameOf }: { demoId: string; advice: Advice[]; players: string[]; rounds: Round[]; nameOf: (id: string) => string }) {
  const live = (n: number) => rounds.find((r) => r.number === n)?.live ?? 0;
  return (
    <div class="work-on-grid">
      {players.map((id) => {
        const items = workOn(advice, id);
        return (
          <div key={id} class="work-on" data-testid="work-on" data-player={id}>
            <h3>{nameOf(id)}</h3>
            {items.length === 0 ? (
              <p class="muted">没有需要改进的记录</p>
            ) : (
              <ol>
                {items.map((w) => (
                  <li key={w.kind}>
                    <b>{w.title}</b> <span class="muted">×{w.moments.length}</span>
                    {w.action && <p class="small-text">{w.action}</p>}
                    <div class="moments">
                      {w.moments.map((m) => (
                        <a key={m.id} class="btn small" href={replayLink(demoId, m.round, m.ms, m.player)} data-testid="work-on-moment">
                          第 {m.round} 回合 {formatClock(m.ms - live(m.round))}
                        </a>
                      ))}
                    </div>
                  </li>
                ))}
              </ol>
            )}
          </div>
        );
      })}
    </div>
  );
}
