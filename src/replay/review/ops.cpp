/*
 * Small lookups and predicates that the review rules share. Time lookups use binary search and
 * therefore depend on events and frames being ordered by ms. Position lookups build on each other:
 * PositionBefore picks a frame with FrameBefore, PlayerPosition finds the player through
 * AliveEntry, and a failure at any step comes back as an absent value. The point builders and
 * Format produce the evidence parts of a finding.
 */
#include "replay/review/ops.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace korvane::replay {

bool KnownSide(std::string_view side) { return side == "CT" || side == "T"; }

bool OpposingPlayers(const Event& e) {
  return !e.actor.empty() && !e.target.empty() && e.actor != e.target && KnownSide(e.side) &&
         KnownSide(e.target_side) && e.side != e.target_side;
}

bool Teammates(const Event& e) {
  return !e.actor.empty() && !e.target.empty() && e.actor != e.target && KnownSide(e.side) && e.side == e.target_side;
}

bool IsFirearm(std::string_view weapon) {
  static constexpr std::string_view kNotFirearms[] = {"c4",    "knife",   "smoke",   "world",     "decoy",
                                                      "flash", "molotov", "unknown", "hegrenade", "incendiary"};
  if (weapon.empty()) return false;
  // Matching is exact, so any name not listed counts as a firearm. A new weapon that is not one
  // has to be added to the list.
  return std::find(std::begin(kNotFirearms), std::end(kNotFirearms), weapon) == std::end(kNotFirearms);
}

bool IsEnemyKill(const Event& e) {
  return e.kind == "kill" && !e.actor.empty() && !e.target.empty() && e.actor != e.target && !e.side.empty() &&
         !e.target_side.empty() && e.side != e.target_side;
}

bool Finite(double x) { return std::isfinite(x); }

AdvicePoint EvidencePoint(const Event& e, std::string label) {
  return AdvicePoint{.event_id = e.id, .ms = e.ms, .label = std::move(label)};
}

AdvicePoint OtherPlayerPoint(const Event& e, std::string label, std::string player) {
  AdvicePoint p = EvidencePoint(e, std::move(label));
  p.player = std::move(player);
  return p;
}

AdvicePoint MomentPoint(std::int64_t ms, std::string label, std::string player) {
  return AdvicePoint{.ms = ms, .label = std::move(label), .player = std::move(player)};
}

const State* AliveEntry(const Frame& frame, std::string_view player) {
  for (const State& s : frame.players) {
    // A dead entry with the same id doesn't end the search, so a later living entry can still be
    // found.
    if (s.id == player && s.alive) return &s;
  }
  return nullptr;
}

std::optional<Point> PlayerPosition(const Frame& frame, std::string_view player) {
  const State* s = AliveEntry(frame, player);
  if (s == nullptr) return std::nullopt;
  return s->position;
}

double Distance(const Point& a, const Point& b) {
  double dx = a.x - b.x;
  double dy = a.y - b.y;
  return std::sqrt(dx * dx + dy * dy);
}

bool AllPresent(const Frame& frame, std::string_view side) {
  // Dead players and the other side can't fail the test, so a side with nobody alive gives true.
  return std::all_of(frame.players.begin(), frame.players.end(),
                     [&](const State& s) { return !s.alive || s.side != side || s.position.has_value(); });
}

std::int64_t ReviewStart(const Round& round) { return std::max(round.start, round.live); }

std::int64_t ReviewEnd(const Round& round) {
  // With a review start of 15000 and an end of 90000, a resolved_at of 80000 is used, while 10000
  // or 95000 falls back to 90000.
  if (round.resolved_at != 0 && round.resolved_at >= ReviewStart(round) && round.resolved_at <= round.end) {
    return round.resolved_at;
  }
  return round.end;
}

std::size_t FirstEventAtOrAfter(const std::vector<Event>& events, std::int64_t ms) {
  // Among events with equal ms this finds the first, so a forward walk from here misses none of
  // them.
  auto it = std::partition_point(events.begin(), events.end(), [ms](const Event& e) { return e.ms < ms; });
  return static_cast<std::size_t>(it - events.begin());
}

std::size_t FirstFrameAtOrAfter(const std::vector<Frame>& frames, std::int64_t ms) {
  auto it = std::partition_point(frames.begin(), frames.end(), [ms](const Frame& f) { return f.ms < ms; });
  return static_cast<std::size_t>(it - frames.begin());
}

const Frame* FrameBefore(const std::vector<Frame>& frames, std::int64_t ms, std::int64_t max_gap) {
  // The predicate includes equality, so the iterator lands just past the wanted frame. With frames
  // at 100, 200 and 300 and ms 250 it points to 300, and stepping back gives 200 with a gap of 50.
  auto it = std::partition_point(frames.begin(), frames.end(), [ms](const Frame& f) { return f.ms <= ms; });
  // Covers an empty list as well as a moment before the first frame, where stepping back would be
  // invalid.
  if (it == frames.begin()) return nullptr;
  const Frame& f = *(it - 1);
  if (ms - f.ms > max_gap) return nullptr;
  return &f;
}

std::optional<Point> PositionBefore(const std::vector<Frame>& frames, std::string_view player, std::int64_t ms) {
  const Frame* f = FrameBefore(frames, ms, 150);
  if (f == nullptr) return std::nullopt;
  return PlayerPosition(*f, player);
}

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The measuring call consumes its argument list, so it works on a copy and leaves args for the
  // call that writes.
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out;
  // A formatting error gives a negative n and leads to an empty string, just as empty output does.
  if (n > 0) {
    out.resize(static_cast<std::size_t>(n));
    // The size includes the terminator, which lands on the null the string already keeps after its
    // last character. For "1.5" n is 3 and the limit passed is 4.
    std::vsnprintf(out.data(), out.size() + 1, format, args);
  }
  va_end(args);
  return out;
}

}  // namespace korvane::replay
