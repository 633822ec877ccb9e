// Utility review: links every blinding and every grenade or
// fire damage of a round to the throw that caused it, gives every throw a
// verdict, and makes the findings for effective flashes, flashes that blinded
// teammates, damaging grenades and fires, and smokes that protected or shaped
// a fight.
//
// Preconditions everywhere: the round's events and frames are ordered by
// `ms`. Pure; safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "replay/model/model.h"

namespace korvane::replay {

// "decoy", "flash" and "smoke" map to themselves, "molotov" and "incendiary"
// to "fire", "hegrenade" to itself; every other name to the empty text.
std::string_view UtilityKind(std::string_view weapon);

// One thrown grenade under review; never stored. The performance builder
// counts these by thrower (`throw_event.actor`), kind and verdict.
struct UtilityUse {
  Event throw_event{};           // the "grenade" event of the throw
  std::string kind{};            // UtilityKind of the throw's weapon
  std::string verdict{};         // empty while not judged; else "positive", "negative" or "review"
  std::int64_t enemy_damage = 0;          // damage throws: health damage to opponents
  std::int64_t team_damage = 0;           // damage throws: health damage to the thrower's teammates
  int enemy_flashes = 0;         // flash throws: distinct opponents blinded
  int team_flashes = 0;          // flash throws: distinct teammates blinded
  int follow_ups = 0;            // flash throws: 1 when a blinded opponent was then shot
  std::int64_t landing = 0;      // detonation moment when known and consistent, else 0
  std::vector<Event> touches{};  // flash and damage events attributed to it, in event order

  bool operator==(const UtilityUse&) const = default;
};

struct UtilityReview {
  std::vector<UtilityUse> uses;  // one per reviewed throw, in throw order
  std::vector<Advice> findings;
};

// Reviews every throw made within [window_start, window_end].
UtilityReview EvaluateUtility(std::int64_t window_start, std::int64_t window_end, const RoundData& round);

// The position in `uses` of the throw that caused an effect at `ms`, among the
// `candidates` (positions of one player's throws of one kind, in throw
// order); -1 when none or when the match is ambiguous.
int AttributedThrow(const std::vector<UtilityUse>& uses, const std::vector<int>& candidates, std::int64_t ms);

// Judge one use, setting its counters and verdict, and return its findings.
std::vector<Advice> FlashUse(UtilityUse& use, std::int64_t window_end, const RoundData& round);
std::vector<Advice> DamageUse(const RoundData& round, UtilityUse& use);
// `trail` is the throw's trail, or nullptr.
std::vector<Advice> SmokeUse(UtilityUse& use, const Trail* trail, const RoundData& round, std::int64_t window_start,
                             std::int64_t window_end);
std::vector<Advice> SmokeMovementCue(UtilityUse& use, const UtilityEffect& smoke, std::int64_t cue_end,
                                     const RoundData& round);

// The line between two player positions passes through a smoke at `center`.
bool CrossesSmoke(const Point& from, const Point& to, const Point& center);

}  // namespace korvane::replay
