// Replay records of a round: Round (its summary), Segment (a stored stretch of
// its frames, trails and effects), SegmentView (the same over records held
// elsewhere) and RoundData (both, with the events).
//
// Plain values; JSON in json.h; conventions as in frame.h.
// Safe to share between threads when not mutated.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "replay/model/event.h"
#include "replay/model/frame.h"

namespace korvane::replay {

// One side's economy in a round, as it stood when the freeze time ended.
struct TeamEconomy {
  std::int64_t money = 0;      // cash in hand of the side's players, summed
  std::int64_t equipment = 0;  // value of what they carried, summed
  std::string buy{};           // "pistol", "eco", "force" or "full" (see parse/economy.h)
  std::vector<std::string> players{};  // the side's player ids, sorted

  bool operator==(const TeamEconomy&) const = default;
};

// Both sides' economy in a round.
struct RoundEconomy {
  TeamEconomy ct{};
  TeamEconomy t{};

  bool operator==(const RoundEconomy&) const = default;
};

// Invariants of a stored round: start <= live <= end, start < end, and at
// least one frame.
struct Round {
  int number = 0;          // 1-based, 1..n without gaps within a match
  std::int64_t start = 0;  // when the round began to be recorded
  std::int64_t live = 0;   // freeze-time end; equals start when none was seen
  std::int64_t end = 0;    // when recording of the round stopped
  int ct = 0;              // scores read in the round's last recorded frame
  int t = 0;
  std::string winner{};            // "CT" or "T"; empty without a valid round end
  std::int64_t resolved_at = 0;  // when the round-end event arrived; 0 when none
  // At the freeze-time end; absent when none was seen (or for rounds stored
  // before it was read).
  std::optional<RoundEconomy> economy{};

  bool operator==(const Round&) const = default;
};

// One stored stretch of a round.
struct Segment {
  std::vector<Frame> frames{};
  std::vector<Trail> trails{};
  std::vector<UtilityEffect> effects{};

  bool operator==(const Segment&) const = default;
};

// A segment whose records live elsewhere (a stretch of a round's frames):
// its JSON is that of the Segment holding copies of them, written without
// the copies. Valid while the records it shows are.
struct SegmentView {
  std::span<const Frame> frames{};
  std::span<const Trail> trails{};
  std::span<const UtilityEffect> effects{};
};

// A round with its content. The bases mirror the JSON, which is one flat
// object: the keys of Round, then those of Segment, then `events`. Aggregate:
// RoundData{round, segment, events}.
struct RoundData : Round, Segment {
  std::vector<Event> events{};

  bool operator==(const RoundData&) const = default;
};

}  // namespace korvane::replay
