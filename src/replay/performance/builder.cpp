#include "replay/performance/builder.h"

#include <algorithm>
#include <set>
#include <utility>

#include "replay/performance/scores.h"
#include "replay/review/ops.h"

namespace korvane::replay {
namespace {

// A kill at most this long after the victim killed the killer's teammate is
// a trade.
constexpr std::int64_t kTradeMs = 2200;
// Damage at most this long before a teammate's kill of the same enemy
// supported that kill.
constexpr std::int64_t kSupportMs = 5000;
// A damage at most this long after a shot with the same weapon was a hit of it.
constexpr std::int64_t kHitAfterShotMs = 120;
// Blindings shorter than this are not counted.
constexpr std::int64_t kFlashCountMs = 800;

using Records = std::map<std::string, PlayerPerformance>;

PlayerPerformance& Record(Records& records, const std::string& player) {
  auto [it, inserted] = records.try_emplace(player);
  if (inserted) it->second.player = player;
  return it->second;
}

bool UtilityWeapon(const std::string& weapon) {
  return weapon == "molotov" || weapon == "hegrenade" || weapon == "incendiary";
}

struct FiledShot {
  std::int64_t ms = 0;
  bool hit = false;
  bool head_hit = false;
};

// One decided round's walk over its live window.
class RoundWalk {
 public:
  RoundWalk(Records& records, const RoundData& round) : records_(records), round_(round) {
    from_ = std::max(round.start, round.live);
    to_ = round.resolved_at != 0 && round.resolved_at >= from_ && round.resolved_at <= round.end ? round.resolved_at
                                                                                                  : round.end;
  }

  void Run(bool& kills_seen, bool& damage_seen) {
    ReadFrames();
    FileShots();
    for (const Event& e : round_.events) {
      if (!Inside(e.ms)) continue;
      if (!e.actor.empty() && KnownSide(e.side)) present_.insert(e.actor);
      if (!e.target.empty() && KnownSide(e.target_side)) present_.insert(e.target);
      if (e.kind == "kill") {
        kills_seen = true;
        OnKill(e);
      } else if (e.kind == "flash") {
        OnFlash(e);
      } else if (e.kind == "damage") {
        damage_seen = true;
        OnDamage(e);
      } else if ((e.kind == "c4_defused" || e.kind == "c4_planted") && !e.actor.empty() && KnownSide(e.side)) {
        ++Record(records_, e.actor).objectives;
      }
    }
    CountPresence();
  }

 private:
  bool Inside(std::int64_t ms) const { return ms >= from_ && ms <= to_; }

  void ReadFrames() {
    for (const Frame& f : round_.frames) {
      if (!Inside(f.ms)) continue;
      for (const State& s : f.players) {
        if (s.id.empty() || !KnownSide(s.side)) continue;
        last_alive_[s.id] = s.alive;
        if (s.alive) present_.insert(s.id);
      }
    }
  }

  void FileShots() {
    for (const Event& e : round_.events) {
      if (!Inside(e.ms) || e.kind != "shot" || e.id.empty() || e.actor.empty() || !KnownSide(e.side) ||
          !IsFirearm(e.weapon)) {
        continue;
      }
      shots_[{e.actor, e.weapon}].push_back(FiledShot{e.ms});
      ++Record(records_, e.actor).mechanics.shots;
    }
  }

  void OnKill(const Event& e) {
    if (!e.target.empty() && KnownSide(e.target_side)) {
      died_.insert(e.target);
      ++Record(records_, e.target).deaths;
    }
    if (!OpposingPlayers(e)) return;
    PlayerPerformance& killer = Record(records_, e.actor);
    ++killer.kills;
    Scoreboard& board = Board(killer);
    if (e.headshot) ++board.headshot_kills;
    ++kills_[e.actor];
    if (!opened_) {
      opened_ = true;
      ++board.opening_kills;
      ++Board(Record(records_, e.target)).opening_deaths;
    }
    if (!e.assister.empty() && e.assister != e.actor && e.assister != e.target) {
      ++Board(Record(records_, e.assister)).assists;
      assisted_.insert(e.assister);
    }
    auto prior = last_kill_.find(e.target);
    if (prior != last_kill_.end() && prior->second->target_side == e.side && e.ms - prior->second->ms <= kTradeMs) {
      ++killer.trade_kills;
      ++Board(Record(records_, prior->second->target)).traded_deaths;
      traded_.insert(prior->second->target);
    }
    last_kill_[e.actor] = &e;
    auto hits = last_damage_.find(e.target);
    if (hits == last_damage_.end()) return;
    for (const auto& [attacker, d] : hits->second) {
      if (attacker != e.actor && d->side == e.side && e.ms - d->ms <= kSupportMs) {
        ++Record(records_, attacker).damage_support;
      }
    }
    last_damage_.erase(hits);
  }

  void OnFlash(const Event& e) {
    if (e.flash_ms < kFlashCountMs) return;
    if (OpposingPlayers(e)) {
      ++Record(records_, e.actor).enemy_flashes;
    } else if (!e.actor.empty() && !e.target.empty() && e.actor != e.target && KnownSide(e.side) &&
               e.side == e.target_side) {
      ++Record(records_, e.actor).friendly_flashes;
    }
  }

  void OnDamage(const Event& e) {
    if (!OpposingPlayers(e) || e.damage <= 0) return;
    PlayerPerformance& p = Record(records_, e.actor);
    p.damage += e.damage;
    CountHit(p, e);
    if (UtilityWeapon(e.weapon)) p.utility_damage += e.damage;
    last_damage_[e.target][e.actor] = &e;
  }

  // A shot is hit at most once and head-hit at most once, however many
  // damage events (pellets, wall-bangs on two players) follow it.
  void CountHit(PlayerPerformance& p, const Event& e) {
    auto filed = shots_.find({e.actor, e.weapon});
    if (filed == shots_.end()) return;
    std::vector<FiledShot>& shots = filed->second;
    auto after = std::upper_bound(shots.begin(), shots.end(), e.ms,
                                  [](std::int64_t ms, const FiledShot& s) { return ms < s.ms; });
    if (after == shots.begin()) return;
    FiledShot& shot = *std::prev(after);
    if (e.ms - shot.ms > kHitAfterShotMs) return;
    if (!shot.hit) {
      shot.hit = true;
      ++p.mechanics.hit_shots;
    }
    if (e.headshot && !shot.head_hit) {
      shot.head_hit = true;
      ++p.mechanics.head_hit_shots;
    }
  }

  void CountPresence() {
    for (const std::string& id : present_) {
      PlayerPerformance& p = Record(records_, id);
      ++p.rounds;
      auto alive = last_alive_.find(id);
      const bool died = died_.count(id) > 0;
      if (alive != last_alive_.end() || died) ++p.survival_observed;
      const bool survived = alive != last_alive_.end() && alive->second && !died;
      if (survived) ++p.survived;
      auto kills = kills_.find(id);
      const int k = kills == kills_.end() ? 0 : kills->second;
      Scoreboard& board = Board(p);
      if (k > 0 || assisted_.count(id) || survived || traded_.count(id)) ++board.kast_rounds;
      if (k >= 2) ++board.multi_kills[static_cast<size_t>(std::min(k, 5) - 2)];
    }
  }

  static Scoreboard& Board(PlayerPerformance& p) {
    if (!p.scoreboard) p.scoreboard.emplace();
    return *p.scoreboard;
  }

  Records& records_;
  const RoundData& round_;
  std::int64_t from_ = 0;
  std::int64_t to_ = 0;
  std::set<std::string> present_;
  std::set<std::string> died_;
  bool opened_ = false;                 // the round's first hostile kill was seen
  std::map<std::string, int> kills_;    // hostile kills by killer
  std::set<std::string> assisted_;      // credited with an assist
  std::set<std::string> traded_;        // died and were traded
  std::map<std::string, bool> last_alive_;
  std::map<std::pair<std::string, std::string>, std::vector<FiledShot>> shots_;  // by (shooter, weapon)
  std::map<std::string, const Event*> last_kill_;                               // last hostile kill by killer
  std::map<std::string, std::map<std::string, const Event*>> last_damage_;      // victim -> attacker -> damage
};

}  // namespace

PlayerPerformance& PerformanceBuilder::Of(const std::string& player) { return Record(players_, player); }

void PerformanceBuilder::Add(const std::vector<Highlight>& clutches, const RoundData& round,
                             const std::vector<Advice>& findings, const std::vector<UtilityUse>& throws,
                             const std::vector<OpeningSample>& openings) {
  if (round.winner != "CT" && round.winner != "T") return;
  ++rounds_;
  ++(round.winner == "CT" ? ct_wins_ : t_wins_);
  RoundWalk(players_, round).Run(kills_seen_, damage_seen_);
  AddReview(clutches, findings, throws, openings);
}

void PerformanceBuilder::AddReview(const std::vector<Highlight>& clutches, const std::vector<Advice>& findings,
                                   const std::vector<UtilityUse>& throws,
                                   const std::vector<OpeningSample>& openings) {
  for (const Highlight& h : clutches) {
    if (h.type == "clutch") ++Of(h.player).clutches;
  }
  for (const OpeningSample& o : openings) {
    Mechanics& m = Of(o.player).mechanics;
    ++m.openings;
    if (o.steady) ++m.steady;
    if (o.brake) ++m.brake_chances;
    if (o.brake && o.steady) ++m.braked;
  }
  for (const Advice& a : findings) {
    PlayerPerformance& p = Of(a.player);
    if (a.kind == "spray") ++p.mechanics.spray_reviews;
    if (a.kind == "decision_reset") ++p.mechanics.repositions;
    if (!a.decision) continue;
    ++(a.verdict == "negative" ? p.decisions.negative
       : a.verdict == "positive" ? p.decisions.positive
                                 : p.decisions.review);
  }
  for (const UtilityUse& use : throws) {
    UtilityPerformance& u = Of(use.throw_event.actor).utility[use.kind];
    ++u.throws;
    u.enemy_damage += use.enemy_damage;
    u.team_damage += use.team_damage;
    u.enemy_flashes += use.enemy_flashes;
    u.team_flashes += use.team_flashes;
    u.follow_ups += use.follow_ups;
    if (use.landing != 0) ++u.landings;
    ++(use.verdict == "positive"   ? u.effective
       : use.verdict == "negative" ? u.harmful
       : use.verdict == "review"   ? u.review
                                   : u.unknown);
  }
}

MatchPerformance PerformanceBuilder::Summary(const std::vector<Player>& players) const {
  MatchPerformance out{rounds_, ct_wins_, t_wins_, {}};
  for (const Player& player : players) {
    auto it = players_.find(player.id);
    PlayerPerformance p = it != players_.end() ? it->second : PlayerPerformance{.player = player.id};
    if (!p.scoreboard) p.scoreboard.emplace();
    ScorePlayer(kills_seen_, damage_seen_, p);
    out.players.push_back(std::move(p));
  }
  std::stable_sort(out.players.begin(), out.players.end(), [](const PlayerPerformance& a, const PlayerPerformance& b) {
    if (!a.score || !b.score) return a.score.has_value() && !b.score.has_value();
    return *a.score > *b.score;
  });
  return out;
}

}  // namespace korvane::replay
