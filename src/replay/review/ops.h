// Shared review operations of the round review: event
// predicates, advice point builders, frame and event lookups by time. Used by
// the review rules (review_*.cpp, utility_review*, spray_review*) and by any
// analysis that needs the same predicates.
//
// Pure functions of their arguments; safe to call from any thread. Views and
// pointers they return point into the caller's records and stay valid while
// those records are neither changed nor destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "replay/model/model.h"

namespace korvane::replay {

// The side is exactly "CT" or "T".
bool KnownSide(std::string_view side);

// Actor and target are two different players on the two known sides.
bool OpposingPlayers(const Event& e);

// Actor and target are two different players, the actor's side is known and
// equals the target's side.
bool Teammates(const Event& e);

// False for the empty name and "c4", "knife", "smoke", "world", "decoy",
// "flash", "molotov", "unknown", "hegrenade", "incendiary"; true otherwise.
bool IsFirearm(std::string_view weapon);

// A "kill" between two different players whose sides are both non-empty and
// differ (deliberately not checked to be "CT"/"T").
bool IsEnemyKill(const Event& e);

// x is neither NaN nor infinite.
bool Finite(double x);

// The point of an event: its id and moment, the label, no player.
AdvicePoint EvidencePoint(const Event& e, std::string label);

// EvidencePoint with the player set.
AdvicePoint OtherPlayerPoint(const Event& e, std::string label, std::string player);

// A point with no event (a frame moment), optionally about a player.
AdvicePoint MomentPoint(std::int64_t ms, std::string label, std::string player = {});

// The first alive entry of `frame.players` with this id, or nullptr.
const State* AliveEntry(const Frame& frame, std::string_view player);

// The position of the first alive entry with this id; absent when there is no
// such entry or it has no position.
std::optional<Point> PlayerPosition(const Frame& frame, std::string_view player);

// Horizontal distance; height is ignored.
double Distance(const Point& a, const Point& b);

// Every alive entry of `frame.players` on `side` has a position.
bool AllPresent(const Frame& frame, std::string_view side);

// `round.resolved_at` when it is non-zero and within [max(start, live), end];
// otherwise `round.end`.
std::int64_t ReviewEnd(const Round& round);

// The start of the review window: max(start, live).
std::int64_t ReviewStart(const Round& round);

// The last frame with `ms` <= the moment, provided the moment minus its `ms`
// is <= max_gap; otherwise nullptr. Precondition: frames ordered by `ms`.
const Frame* FrameBefore(const std::vector<Frame>& frames, std::int64_t ms, std::int64_t max_gap);

// PlayerPosition(FrameBefore(frames, ms, 150), player); absent without frame.
std::optional<Point> PositionBefore(const std::vector<Frame>& frames, std::string_view player, std::int64_t ms);

// Index of the first event with `ms` >= the moment (events.size() when none).
// Precondition: events ordered by `ms`.
std::size_t FirstEventAtOrAfter(const std::vector<Event>& events, std::int64_t ms);

// Index of the first frame with `ms` >= the moment (frames.size() when none).
std::size_t FirstFrameAtOrAfter(const std::vector<Frame>& frames, std::int64_t ms);

// `ms` as seconds, for the "%.1f" texts of the findings.
inline double Seconds(std::int64_t ms) { return static_cast<double>(ms) / 1000.0; }

// printf-style formatting into a std::string ("%d", "%.1f", "%.0f", "%s").
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace korvane::replay
