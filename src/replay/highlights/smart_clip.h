// Smart padding of a kill clip: instead of fixed margins, the clip opens on
// the duel that led to the first kill and closes on the fight that followed
// the last one.
//
// Pure function of its arguments; safe to call from any thread.
#pragma once

#include <cstdint>
#include <span>

#include "replay/model/event.h"

namespace korvane::replay {

struct ClipBounds {
  std::int64_t start = 0;
  std::int64_t end = 0;

  bool operator==(const ClipBounds&) const = default;
};

// The (start, end) of a clip for the run of kills `first` .. `last` of one
// round. `events` are that round's events ordered by `ms`; the clip stays
// within [lower, upper]. The clip begins at least 1250 ms before the first
// kill and 650 ms before the earliest shot or hit of the duel reachable in
// steps of at most 1100 ms (a grenade kill begins at its throw), never more
// than 6 s before the kill; it ends 1600 ms after the last related hit, at
// most 4 s after the last kill. The result may be empty or inverted when the
// bounds allow nothing; the caller rejects that.
ClipBounds SmartClipBounds(std::span<const Event> events, std::int64_t lower, std::int64_t upper,
                           const Event& first, const Event& last);

}  // namespace korvane::replay
