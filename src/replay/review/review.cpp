// ReviewRound: one walk over the round's events within the review window,
// the rules after it, and the final sort.
#include "replay/review/review.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>

#include "replay/review/bomb_flash_clutch.h"
#include "replay/review/decisions.h"
#include "replay/review/spray_review.h"

namespace korvane::replay {

namespace {

// The state of one walk: four maps keyed by player id. Pointers point into
// the round's events, which outlive the walk.
class EventWalk {
 public:
  EventWalk(const RoundData& round, RoundReview& out)
      : round_(round), out_(out), window_start_(ReviewStart(round)), window_end_(ReviewEnd(round)) {}

  // Visits events in index order, so the maps hold what happened earlier in the window when a
  // handler runs. Skipped events keep their place in the numbering, because the handlers pass the
  // index on to rules that look into round.events.
  void Run() {
    for (std::size_t i = 0; i < round_.events.size(); ++i) {
      const Event& e = round_.events[i];
      if (e.ms < window_start_ || e.ms > window_end_ || e.id.empty()) continue;
      if (e.kind == "kill") {
        OnKill(i, e);
      } else if (e.kind == "shot") {
        OnShot(i, e);
      } else if (e.kind == "flash") {
        // A later long flash replaces the earlier one for the same target, while one shorter than
        // 700 ms leaves the earlier record in place.
        if (OpposingPlayers(e) && e.flash_ms >= 700) flashed_[e.target] = &e;
      } else if (e.kind == "damage") {
        OnDamage(e);
      } else if (e.kind == "c4_planted" || e.kind == "c4_defused" || e.kind == "c4_exploded") {
        OnBombDone(e);
      } else if (e.kind == "c4_plant_begin" || e.kind == "c4_defuse_begin") {
        OnBombBegin(e);
      } else if (e.kind == "c4_plant_abort" || e.kind == "c4_defuse_abort") {
        OnBombAbort(e);
      }
    }
  }

 private:
  void Add(Advice a) { out_.findings.push_back(std::move(a)); }
  void AddAll(std::vector<Advice> found) {
    for (Advice& a : found) Add(std::move(a));
  }

  void OnKill(std::size_t index, const Event& e) {
    // Death ends the victim's flash and unfinished bomb action whoever caused it, so this comes
    // before the tests that return early.
    flashed_.erase(e.target);
    pending_.erase(e.target);
    if (Teammates(e)) Add(TeamkillFinding(round_, e));
    if (!IsEnemyKill(e) || !OpposingPlayers(e)) return;
    if (auto reengage = RepeatDuelDecision(index, window_start_, round_)) Add(std::move(*reengage));
    // Looks up the last kill made by the player who has just died. If A kills B at 1000 and C from
    // B's side kills A at 2500, the gap of 1500 ms is within 2200 and C gets a trade.
    auto prior = last_kill_.find(e.target);
    if (prior != last_kill_.end()) {
      const Event& p = *prior->second;
      if (p.target != e.actor && e.side == p.target_side && e.ms - p.ms <= 2200) Add(TradeFinding(round_, p, e));
      // The record is dropped even when no trade was found, so a kill made before this death can't
      // be traded later.
      last_kill_.erase(prior);
    }
    // Keeps the killer's most recent kill, which is the one a later trade is measured against.
    last_kill_[e.actor] = &e;
    AddAll(EliminationDecisions(window_start_, window_end_, round_, e));
  }

  void OnShot(std::size_t index, const Event& e) {
    if (e.actor.empty() || !IsFirearm(e.weapon)) return;
    auto [previous, first] = last_shot_.try_emplace(e.actor, e.ms);
    if (!first) {
      const std::int64_t since = e.ms - previous->second;
      // The time is updated inside a burst too, so the pause is measured from the previous shot.
      // With shots at 0, 300 and 600 ms, only the first is checked, though the third comes 600 ms
      // after it.
      previous->second = e.ms;
      if (since < 500) return;  // within a burst only the first shot after a pause is checked
    }
    OpeningCheck check = EvaluateOpening(index, window_start_, round_);
    if (check.sample) out_.openings.push_back(std::move(*check.sample));
    if (check.finding) Add(std::move(*check.finding));
  }

  void OnDamage(const Event& e) {
    if (OpposingPlayers(e) && e.damage > 0 && IsFirearm(e.weapon)) {
      auto flash = flashed_.find(e.target);
      if (flash != flashed_.end()) {
        const std::int64_t gap = e.ms - flash->second->ms;
        // Damage outside this range leaves the flash recorded, so a later hit can still match. A
        // match erases it, which limits one flash record to one finding.
        if (gap >= 100 && gap <= flash->second->flash_ms) {
          Add(FlashedDamageFinding(round_, *flash->second, e));
          flashed_.erase(flash);
        }
      }
    }
    if (Teammates(e) && e.weapon == "hegrenade" && e.damage >= 10) Add(TeamUtilityFinding(round_, e));
  }

  void OnBombDone(const Event& e) {
    // Stands in for a missing begin event. Being static, it lets the call bind a reference without
    // copying an Event.
    static const Event kNoBegin{};
    auto begin = pending_.find(e.actor);
    AddAll(ObjectiveDecisions(window_start_, round_, e, begin == pending_.end() ? kNoBegin : *begin->second));
    // Drops the begun actions of other players too, so a later abort by one of them makes no
    // finding.
    pending_.clear();
  }

  void OnBombBegin(const Event& e) {
    if (!e.actor.empty()) pending_[e.actor] = &e;
    if (auto late = DefuseDecision(round_, e)) Add(std::move(*late));
  }

  void OnBombAbort(const Event& e) {
    auto begin = pending_.find(e.actor);
    if (begin == pending_.end()) return;
    const std::string expected = e.kind == "c4_defuse_abort" ? "c4_defuse_begin" : "c4_plant_begin";
    // An abort of the other kind is ignored and leaves the begun action pending.
    if (begin->second->kind != expected) return;
    // Refers to the event in the round, not to the map entry, so it stays valid after the erase.
    // It must be taken first, as the erase invalidates the iterator.
    const Event& b = *begin->second;
    pending_.erase(begin);
    Add(ObjectiveFinding(round_, b, e));
  }

  const RoundData& round_;
  RoundReview& out_;
  const std::int64_t window_start_;
  const std::int64_t window_end_;
  std::unordered_map<std::string, const Event*> last_kill_;  // last enemy kill made by each player
  std::unordered_map<std::string, const Event*> flashed_;    // latest enemy flash (>= 700 ms) suffered
  std::unordered_map<std::string, const Event*> pending_;    // bomb action begun and not finished
  std::unordered_map<std::string, std::int64_t> last_shot_;  // previous firearm shot
};

}  // namespace

// Collects findings from the walk, then the clutch, utility and spray rules, and sorts at the end
// because these groups overlap in time. The throws and openings bypass the sort and keep their own
// order.
RoundReview ReviewRound(const std::vector<Highlight>& clutches, const RoundData& round) {
  RoundReview out;
  EventWalk(round, out).Run();

  for (Advice& a : ClutchDecisions(clutches, round)) out.findings.push_back(std::move(a));
  UtilityReview utility = EvaluateUtility(ReviewStart(round), ReviewEnd(round), round);
  for (Advice& a : utility.findings) out.findings.push_back(std::move(a));
  out.throws = std::move(utility.uses);
  for (Advice& a : SprayReview(ReviewStart(round), round)) out.findings.push_back(std::move(a));

  // The sort is stable, so findings with equal ms and id keep the order in which the rules added
  // them.
  std::stable_sort(out.findings.begin(), out.findings.end(), [](const Advice& a, const Advice& b) {
    if (a.ms != b.ms) return a.ms < b.ms;
    return a.id < b.id;
  });
  return out;
}

}  // namespace korvane::replay
