// The round state machine: a round is current from its start to
// its finish, then pending until the parse loop hands it over. A start that
// meets a pending round is ignored; a start that meets a current round
// finishes it and raises the trailing-start flag, so the new round is
// created by the loop once the finished one has been handed over.
#include <algorithm>

#include "replay/parse/economy.h"
#include "replay/parse/names.h"
#include "replay/parse/run.h"

namespace korvane::replay::parse_internal {

bool ParseRun::CanStartRound() const { return !state_.warmup() && state_.match_started() && !pending_; }

void ParseRun::StartRound(std::int64_t now) {
  if (!CanStartRound()) return;
  if (current_) FinishRound(now);
  if (pending_) {
    trailing_start_ = true;
    return;
  }
  CreateRound(now);
}

void ParseRun::CreateRound(std::int64_t now) {
  current_.emplace();
  current_->number = static_cast<int>(match_.rounds.size()) + 1;
  current_->start = now;
  current_->live = now;
  trails_.clear();
  trails_by_unique_.clear();
  trails_by_entity_.clear();
  open_smokes_.clear();
  samples_.clear();
  reload_start_.clear();
  motion_.clear();
  bomb_status_.clear();
  trail_points_ = 0;
  fire_patches_ = 0;
  last_sample_ = now - 100;
}

void ParseRun::FinishRound(std::int64_t t) {
  if (!current_) return;
  RoundData& r = *current_;
  r.end = std::max(r.start, t);
  r.live = std::max(r.live, r.start);
  for (const auto& [unique_id, index] : trails_by_unique_) {
    Trail& trail = trails_[index];
    if (trail.points.size() > 1) r.trails.push_back(std::move(trail));
  }
  for (UtilityEffect& e : r.effects) {
    if (e.end == 0) {
      e.end = e.start + kSmokeEstimateMs;
      e.estimated_end = true;
    }
    e.end = std::min(e.end, r.end);
  }
  std::stable_sort(r.trails.begin(), r.trails.end(), [](const Trail& a, const Trail& b) { return a.id < b.id; });
  if (!r.frames.empty() && r.start < r.end) {
    match_.rounds.push_back(static_cast<const Round&>(r));
    pending_ = std::move(current_);
  }
  current_.reset();
  trails_.clear();
  trails_by_unique_.clear();
  trails_by_entity_.clear();
  open_smokes_.clear();
}

void ParseRun::OnRoundStart(const game::RoundStart&) { StartRound(Now()); }

void ParseRun::OnRoundFreezeEnd(const game::RoundFreezeEnd&) {
  std::int64_t now = Now();
  if (!current_) StartRound(now);
  if (!current_) return;
  current_->live = now;
  current_->economy = ReadEconomy();
}

RoundEconomy ParseRun::ReadEconomy() {
  RoundEconomy e;
  for (const game::Player* p : state_.playing()) {
    const std::string& id = IdOf(*p);
    std::string side = Side(p);
    if (id.empty() || side.empty()) continue;
    TeamEconomy& team = side == "CT" ? e.ct : e.t;
    team.players.push_back(id);
    team.money += p->money().value_or(0);
    team.equipment += p->equipment_value().value_or(0);
  }
  for (TeamEconomy* team : {&e.ct, &e.t}) std::sort(team->players.begin(), team->players.end());
  ClassifyEconomy(last_economy_ ? &*last_economy_ : nullptr, &e);
  last_economy_ = e;
  return e;
}

void ParseRun::OnRoundEnd(const game::RoundEnd& e) {
  if (!current_ || !current_->winner.empty()) return;
  current_->winner = SideOfTeam(e.winner);
  current_->resolved_at = Now();
}

void ParseRun::OnRoundOfficiallyEnded(const game::RoundOfficiallyEnded&) { FinishRound(Now()); }

}  // namespace korvane::replay::parse_internal
