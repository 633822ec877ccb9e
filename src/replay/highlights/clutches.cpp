#include "replay/highlights/clutches.h"

#include <algorithm>
#include <map>
#include <string>

#include "replay/review/ops.h"
#include "replay/highlights/ticks.h"

namespace korvane::replay {
namespace {


// A clutch snapshot may be at most this old when the last teammate dies.
constexpr std::int64_t kSnapshotMaxAgeMs = 200;

struct Decision {
  std::int64_t end = 0;
  std::string outcome;
};

// When the round was decided: the winning bomb event when there is one, else
// the round-end event when it lies inside the live round, else the round's end.
Decision DecisionOf(const RoundData& round) {
  Decision d{round.end, kClutchWonOtherwise};
  if (round.live < round.resolved_at && round.resolved_at <= round.end) d.end = round.resolved_at;
  const char* bomb_kind = round.winner == "CT" ? "c4_defused" : "c4_exploded";
  for (const Event& e : round.events) {
    if (e.ms < round.live || e.ms > round.end || e.kind != bomb_kind) continue;
    d.end = e.ms;
    d.outcome = round.winner == "CT" ? kClutchWonByDefuse : kClutchWonByExplosion;
    break;
  }
  return d;
}

struct Standoff {
  std::string player;  // the lone survivor of the winning side
  int opponents = 0;
};

// Who is left when the kill at `index` happens, judged from the last frame
// before it (at most 200 ms old) minus the players killed since that frame.
// A standoff only when exactly one winning-side player and at least one
// opponent remain.
std::optional<Standoff> StandoffAt(const RoundData& round, std::size_t index) {
  const Event& k = round.events[index];
  auto after = std::lower_bound(round.frames.begin(), round.frames.end(), k.ms,
                                [](const Frame& f, std::int64_t ms) { return f.ms < ms; });
  if (after == round.frames.begin()) return std::nullopt;
  const Frame& snapshot = *std::prev(after);
  if (k.ms - snapshot.ms > kSnapshotMaxAgeMs) return std::nullopt;

  std::map<std::string, std::string> alive;  // id -> side
  for (const State& s : snapshot.players) {
    if (s.alive && !s.id.empty() && KnownSide(s.side)) alive.emplace(s.id, s.side);
  }
  for (std::size_t i = index; i-- > 0 && round.events[i].ms > snapshot.ms;) {
    if (round.events[i].kind == "kill") alive.erase(round.events[i].target);
  }
  auto victim = alive.find(k.target);
  if (victim == alive.end() || victim->second != round.winner) return std::nullopt;
  alive.erase(victim);

  Standoff out;
  int allies = 0;
  for (const auto& [id, side] : alive) {
    if (side == round.winner) {
      ++allies;
      out.player = id;
    } else {
      ++out.opponents;
    }
  }
  if (allies != 1 || out.opponents < 1) return std::nullopt;
  return out;
}

// The lone survivor died in the same moment as the teammate: no clutch.
bool DiesWith(const RoundData& round, std::size_t index, const std::string& player) {
  const std::int64_t ms = round.events[index].ms;
  for (std::size_t i = index + 1; i < round.events.size() && round.events[i].ms == ms; ++i) {
    if (round.events[i].kind == "kill" && round.events[i].target == player) return true;
  }
  return false;
}

Highlight MakeClutch(const RoundData& round, std::size_t index, const Standoff& standoff,
                     const Decision& decision) {
  const Event& k = round.events[index];
  Highlight h;
  h.id = std::string(kClutchType) + "-" + k.id;
  h.player = standoff.player;
  h.round = round.number;
  h.type = kClutchType;
  h.label = "1v" + std::to_string(standoff.opponents) + " 残局获胜";
  h.evidence.push_back(k.id);
  for (std::size_t i = index + 1; i < round.events.size() && round.events[i].ms <= decision.end; ++i) {
    const Event& e = round.events[i];
    if (IsEnemyKill(e) && e.actor == standoff.player) {
      h.kills.push_back(e);
      h.evidence.push_back(e.id);
    }
    if (e.ms == decision.end && (e.kind == "c4_defused" || e.kind == "c4_exploded")) h.evidence.push_back(e.id);
  }
  h.window = ClutchWindow{k.ms, decision.end, k.tick, standoff.opponents, decision.outcome};
  return h;
}

}  // namespace

std::vector<Highlight> Clutches(const RoundData& round) {
  if (!KnownSide(round.winner)) return {};
  const Decision decision = DecisionOf(round);
  const std::int64_t live_start = std::max(round.start, round.live);
  for (std::size_t i = 0; i < round.events.size(); ++i) {
    const Event& k = round.events[i];
    if (k.kind != "kill" || k.target_side != round.winner || k.target.empty()) continue;
    if (k.ms < live_start || k.ms >= decision.end) continue;
    std::optional<Standoff> standoff = StandoffAt(round, i);
    if (!standoff || DiesWith(round, i, standoff->player)) continue;
    return {MakeClutch(round, i, *standoff, decision)};
  }
  return {};
}

std::vector<Highlight> ClutchHighlights(const std::vector<Highlight>& highlights) {
  std::vector<Highlight> out;
  for (const Highlight& h : highlights) {
    if (h.type == kClutchType) out.push_back(h);
  }
  return out;
}

std::optional<Clip> ClutchClip(const Round& round, double tick_rate, const Highlight& h, std::int64_t before_ms,
                               std::int64_t after_ms) {
  if (!h.window || h.round != round.number) return std::nullopt;
  const ClutchWindow& w = *h.window;
  if (round.start > w.start || w.start >= w.end || w.end > round.end) return std::nullopt;
  if (!Finite(tick_rate) || tick_rate <= 0) return std::nullopt;

  Clip clip;
  clip.player = h.player;
  clip.round = h.round;
  clip.start = std::max(round.start, w.start - before_ms);
  clip.end = std::min(w.end + after_ms, round.end);
  clip.start_tick = std::max<std::int64_t>(0, analysis::TicksFloor(clip.start - w.start, tick_rate) + w.start_tick);
  clip.end_tick = analysis::TicksCeil(clip.end - w.start, tick_rate) + w.start_tick;
  for (const Event& k : h.kills) clip.kill_ids.push_back(k.id);
  return clip;
}

}  // namespace korvane::replay
