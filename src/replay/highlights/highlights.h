// Highlights: the notable kills of one round (every enemy kill, sniper kills,
// headshots and one-shot kills, multi-kills, quick kill series) and its
// clutch, as Highlight records that the user later picks kills from.
//
// Pure functions of their arguments; rounds may be processed concurrently.
#pragma once

#include <string>
#include <vector>

#include "replay/model/finding.h"
#include "replay/model/round.h"

namespace korvane::replay {

// Highlight types with their labels. A multikill's label is the kill count
// (at most 5) followed by "K"; a clutch's is made by Clutches (clutches.h).
inline constexpr char kKillType[] = "kill";
inline constexpr char kKillLabel[] = "击杀";
inline constexpr char kSniperType[] = "sniper";
inline constexpr char kSniperLabel[] = "狙杀";
inline constexpr char kHeadshotType[] = "headshot";
inline constexpr char kHeadshotLabel[] = "爆头";
inline constexpr char kOneTapType[] = "one_tap";
inline constexpr char kOneTapLabel[] = "One Tap";
inline constexpr char kPossibleOneTapType[] = "possible_one_tap";
inline constexpr char kPossibleOneTapLabel[] = "疑似 One Tap";
inline constexpr char kMultikillType[] = "multikill";
inline constexpr char kRapidType[] = "rapid";
inline constexpr char kRapidLabel[] = "短时间连杀";

// "3K", "4K" or "5K" for `kills` ≥ 3 (more than five kills still read "5K").
std::string MultikillLabel(int kills);

// The highlights of `round`, ordered by AnchorMS() (highlights with equal
// anchors keep the order in which they were made: per kill in event order,
// then per player in id order, then the clutch). Every highlight's id is its
// type, "-" and the id of its first kill (of the kill that started a clutch).
// Preconditions: events ordered by `ms` (ties in recording order), frames by
// strictly increasing `ms`.
std::vector<Highlight> Highlights(const RoundData& round);

}  // namespace korvane::replay
