// evaluateUtility: find the throws, attribute the effects to them,
// judge each throw, and report the flashes no throw could be named for.
#include "replay/review/utility_review.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <utility>

#include "replay/review/bomb_flash_clutch.h"
#include "replay/review/ops.h"
#include "replay/review/rules.h"

namespace korvane::replay {

// Four names return the argument itself, so the result is valid only as long as the caller's text.
// Molotov and incendiary share one kind, which lets a throw match its damage even when the two
// events use different names.
std::string_view UtilityKind(std::string_view weapon) {
  if (weapon == "decoy" || weapon == "flash" || weapon == "smoke" || weapon == "hegrenade") return weapon;
  if (weapon == "molotov" || weapon == "incendiary") return "fire";
  return {};
}

// A throw with a known landing competes by time since landing, one without by time since the
// throw; a single landing match wins over matches by throw time. For a landing at 10000, a flash
// or HE effect matches from 9875 to 10170 and a fire effect from 9875 to 17200.
int AttributedThrow(const std::vector<UtilityUse>& uses, const std::vector<int>& candidates, std::int64_t ms) {
  int exact = -1;
  int possible = -1;
  bool ambiguous = false;
  for (int index : candidates) {
    const UtilityUse& use = uses[static_cast<std::size_t>(index)];
    // Candidates are in throw order, so the remaining ones were thrown after the effect too.
    if (use.throw_event.ms > ms) break;
    const std::int64_t since_throw = ms - use.throw_event.ms;
    if (use.landing != 0) {
      const std::int64_t limit = use.kind == "fire" ? 7200 : 170;
      const std::int64_t since_landing = ms - use.landing;
      if (since_landing >= -125 && since_landing <= limit) {
        if (exact >= 0) return -1;
        exact = index;
      }
    } else if (use.kind == "fire") {
      // A fire burns long enough to overlap others, so one with an unknown landing makes the match
      // unsure, even when another throw already matched by its landing.
      if (since_throw >= 250 && since_throw <= 10500) return -1;
    } else if (since_throw >= 250 && since_throw <= 4000) {
      if (possible >= 0) ambiguous = true;
      possible = index;
    }
  }
  if (exact >= 0) return exact;
  if (possible >= 0 && !ambiguous) return possible;
  return -1;
}

namespace {

using Profiles = std::map<std::pair<std::string, std::string>, std::vector<int>>;

std::string TrailId(const Round& round, const Event& e) { return std::to_string(round.number) + "-" + e.id; }

bool InWindow(std::int64_t ms, std::int64_t from, std::int64_t to) { return ms >= from && ms <= to; }

// Step 1: one use per throw in the window, with its landing.
void FindThrows(std::int64_t window_start, std::int64_t window_end, const RoundData& round,
                const std::unordered_map<std::string, const Trail*>& trails, std::vector<UtilityUse>& uses,
                Profiles& profiles) {
  for (const Event& e : round.events) {
    const std::string_view kind = UtilityKind(e.weapon);
    if (e.kind != "grenade" || kind.empty() || e.actor.empty() || e.id.empty() ||
        !InWindow(e.ms, window_start, window_end)) {
      continue;
    }
    // The landing stays 0 unless the trail ends after the throw, inside the window, and carries
    // the same kind of grenade. With 0, AttributedThrow falls back to throw time and SmokeUse
    // makes no finding.
    UtilityUse use{.throw_event = e, .kind = std::string(kind)};
    auto trail = trails.find(TrailId(round, e));
    if (trail != trails.end()) {
      const Trail& t = *trail->second;
      if (t.flight_end > e.ms && t.flight_end <= window_end && UtilityKind(t.weapon) == kind)
        use.landing = t.flight_end;
    }
    // Stores a position, not a pointer, because the vector may still reallocate. This must come
    // before the push below, which moves the kind out of the use.
    profiles[{e.actor, use.kind}].push_back(static_cast<int>(uses.size()));
    uses.push_back(std::move(use));
  }
}

// Step 2: attribute every blinding and grenade or fire damage; returns the
// flashes no throw could be named for, in event order.
std::vector<Event> AttributeEffects(std::int64_t window_start, std::int64_t window_end, const RoundData& round,
                                    const Profiles& profiles, std::vector<UtilityUse>& uses) {
  std::vector<Event> unattributed;
  static const std::vector<int> kNone;
  for (const Event& e : round.events) {
    if (e.id.empty() || !InWindow(e.ms, window_start, window_end) || !(OpposingPlayers(e) || Teammates(e))) continue;
    const std::string_view kind = UtilityKind(e.weapon);
    const bool flash = e.kind == "flash" && e.flash_ms >= 800;
    const bool damage = e.kind == "damage" && e.damage > 0 && (kind == "hegrenade" || kind == "fire");
    if (!flash && !damage) continue;
    // A flash event whose weapon is not a known utility gets an empty kind, finds no profile and
    // so ends up among the unattributed flashes. Damage without a matching throw is dropped.
    auto profile = profiles.find({e.actor, std::string(kind)});
    const int index = AttributedThrow(uses, profile == profiles.end() ? kNone : profile->second, e.ms);
    if (index >= 0) {
      uses[static_cast<std::size_t>(index)].touches.push_back(e);
    } else if (flash) {
      unattributed.push_back(e);
    }
  }
  return unattributed;
}

// Step 5: team flash findings for the unattributed flashes, one per thrower
// among the flashes of one moment.
void ReviewUnattributedFlashes(const std::vector<Event>& flashes, const RoundData& round,
                               std::vector<Advice>& findings) {
  // Flashes arrive in event order, so equal moments are adjacent. Flashes by A, B and A at 5000
  // and one by A at 5001 give the groups A (2) and B (1), then A (1) on its own.
  for (std::size_t i = 0; i < flashes.size();) {
    std::size_t end = i;
    while (end < flashes.size() && flashes[end].ms == flashes[i].ms) ++end;
    std::vector<std::pair<std::string, std::vector<Event>>> groups;
    for (std::size_t j = i; j < end; ++j) {
      auto group =
          std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == flashes[j].actor; });
      if (group == groups.end()) group = groups.insert(groups.end(), {flashes[j].actor, {}});
      group->second.push_back(flashes[j]);
    }
    for (const auto& [actor, group] : groups) {
      if (std::optional<Advice> finding = TeamFlashFinding(round, group)) {
        findings.push_back(FlashTimingDecision(group, round, std::move(*finding)));
      }
    }
    i = end;
  }
}

}  // namespace

UtilityReview EvaluateUtility(std::int64_t window_start, std::int64_t window_end, const RoundData& round) {
  std::unordered_map<std::string, const Trail*> trails;
  for (const Trail& t : round.trails) trails[t.id] = &t;

  UtilityReview review;
  Profiles profiles;
  // The order is fixed: effects need the positions recorded for the throws, and the judging below
  // reads the touches that attribution collected.
  FindThrows(window_start, window_end, round, trails, review.uses, profiles);
  const std::vector<Event> unattributed = AttributeEffects(window_start, window_end, round, profiles, review.uses);

  // Each use is judged in place, since the judges write its verdict and counters. Decoys match no
  // branch and keep an empty verdict.
  for (UtilityUse& use : review.uses) {
    std::vector<Advice> found;
    if (use.kind == "flash") {
      found = FlashUse(use, window_end, round);
    } else if (use.kind == "smoke") {
      auto trail = trails.find(TrailId(round, use.throw_event));
      found = SmokeUse(use, trail == trails.end() ? nullptr : trail->second, round, window_start, window_end);
    } else if (use.kind == "hegrenade" || use.kind == "fire") {
      found = DamageUse(round, use);
    }
    for (Advice& a : found) review.findings.push_back(std::move(a));
  }
  ReviewUnattributedFlashes(unattributed, round, review.findings);
  return review;
}

}  // namespace korvane::replay
