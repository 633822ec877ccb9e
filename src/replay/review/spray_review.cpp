/*
 * Groups rifle shots by shooter and weapon, cuts each group into bursts, and tests bursts of eight
 * or more shots for a hit at the start and no recorded hit afterwards. Shots, bursts and hits are
 * passed around as pointers into the round's events, so those must stay in place during the call.
 * Event order by time matters throughout: it makes neighbouring shots comparable and lets the
 * search stop at a shooter's earliest qualifying burst.
 */
#include "replay/review/spray_review.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "replay/review/findings.h"
#include "replay/review/ops.h"

namespace korvane::replay {

bool SprayWeapon(std::string_view weapon) {
  static constexpr std::string_view kRifles[] = {"ak-47", "m4a4",     "m4a1", "m4a1-s",
                                                 "famas", "galil ar", "aug",  "sg 553"};
  return std::find(std::begin(kRifles), std::end(kRifles), weapon) != std::end(kRifles);
}

namespace {

using Burst = std::vector<const Event*>;  // one shooter, one weapon, shots <= 190 ms apart

// The gap is measured from the previous shot, not from the start of the burst: shots at 1000, 1190
// and 1381 give one burst of two (gap 190) and a new one (gap 191).
std::vector<Burst> SplitBursts(const std::vector<const Event*>& shots) {
  std::vector<Burst> bursts;
  for (const Event* s : shots) {
    if (bursts.empty() || s->ms - bursts.back().back()->ms > 190) bursts.emplace_back();
    bursts.back().push_back(s);
  }
  return bursts;
}

// The opening hit of a burst that qualifies, or
// nullptr.
const Event* QualifyingOpeningHit(const Burst& burst, const RoundData& round) {
  const Event& open = *burst.front();
  const Event& tail = *burst.back();
  // Needs at least three shots, which the size check in SprayReview ensures. Hits up to the third
  // shot's moment count as opening hits.
  const std::int64_t open_end = burst[2]->ms;
  const std::int64_t last = std::min(tail.ms + 120, round.end);
  std::set<std::string> dead;
  const Event* early = nullptr;
  for (std::size_t i = FirstEventAtOrAfter(round.events, open.ms);
       i < round.events.size() && round.events[i].ms <= last; ++i) {
    const Event& e = round.events[i];
    if (e.kind == "kill") dead.insert(e.target);
    if (e.kind == "damage" && e.actor == open.actor && e.weapon == open.weapon && OpposingPlayers(e) && e.damage > 0) {
      if (e.ms > open_end) return nullptr;  // a late hit clears the burst
      // A later opening hit replaces an earlier one, so with two opponents hit, the survival
      // checks below look at the one hit last.
      early = &e;
    }
  }
  if (early == nullptr || dead.count(early->target) > 0 || dead.count(open.actor) > 0) return nullptr;
  if (!PositionBefore(round.frames, early->target, tail.ms)) return nullptr;
  return early;
}

Advice SprayFinding(const Round& round, const Event& open, const Event& early, const Event& tail) {
  return ReviewFinding(
      round, open, open.actor, "spray",
      {.title = "压枪复看 · 连射后段无命中记录",
       .evidence =
           "近间隔的同枪连射中，起手记录了对敌伤害，后段至少五发未记录到对敌伤害，起手命中的对手在末段仍有存活快照。",
       .confidence = kConfidenceMedium,
       .action = "切到选手视角检查后半段的准星、跟枪和可见目标。目标收回掩体时可比较停枪重置与继续压枪。",
       .note = "回放记录了开火和伤害的时间；弹着点、鼠标输入以及目标是否被挡住需要结合画面核对。"},
      {EvidencePoint(open, "开始连射"), EvidencePoint(early, "起手命中"), EvidencePoint(tail, "连射末段")});
}

}  // namespace

std::vector<Advice> SprayReview(std::int64_t window_start, const RoundData& round) {
  // Groups by (shooter, weapon), each in event order; shooters in order of
  // their first reviewed shot.
  std::vector<std::string> shooters;
  std::map<std::pair<std::string, std::string>, std::vector<const Event*>> groups;
  for (const Event& e : round.events) {
    if (e.kind != "shot" || e.ms < window_start || e.ms > round.end || e.actor.empty() || !SprayWeapon(e.weapon)) {
      continue;
    }
    if (std::find(shooters.begin(), shooters.end(), e.actor) == shooters.end()) shooters.push_back(e.actor);
    groups[{e.actor, e.weapon}].push_back(&e);
  }

  std::map<std::string, Advice> held;
  for (const auto& [key, shots] : groups) {
    for (const Burst& burst : SplitBursts(shots)) {
      // Three opening shots leave five later ones, the number the finding's evidence text
      // promises; a lower limit would make that text untrue.
      if (burst.size() < 8) continue;
      const Event& open = *burst.front();
      auto previous = held.find(open.actor);
      // A shooter with two rifles has two groups. A burst can replace the held finding only by
      // starting earlier, and later bursts in this group start later still.
      if (previous != held.end() && open.ms >= previous->second.ms) break;
      const Event* early = QualifyingOpeningHit(burst, round);
      if (early == nullptr) continue;
      held.insert_or_assign(open.actor, SprayFinding(round, open, *early, *burst.back()));
      break;
    }
  }

  std::vector<Advice> out;
  for (const std::string& shooter : shooters) {
    auto finding = held.find(shooter);
    if (finding != held.end()) out.push_back(std::move(finding->second));
  }
  return out;
}

}  // namespace korvane::replay
