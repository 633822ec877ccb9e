// The Match record: one per demo, summarising the game, its players and its
// rounds.
//
// Plain values; JSON in json.h; conventions as in frame.h.
// Safe to share between threads when not mutated.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "replay/model/round.h"
#include "replay/performance/model.h"

namespace korvane::replay {

struct Player {
  std::string id{};
  std::string name{};  // display name, may be empty
  std::string side{};  // side when first seen in a recorded frame

  bool operator==(const Player&) const = default;
};

// Extent of every living player's recorded position; all 0 when none.
struct Bounds {
  double min_x = 0;
  double max_x = 0;
  double min_y = 0;
  double max_y = 0;

  bool operator==(const Bounds&) const = default;
};

// The replay format generation written by this code.
inline constexpr int kReplaySchema = 1;

struct Match {
  int schema = 0;
  // Generation of the player names; 0 (or the key missing) in matches that
  // predate the roster refresh.
  int roster_version = 0;
  // Generation of the frames' visual detail; 0 (or the key missing) in
  // matches that predate it.
  int visual_version = 0;
  std::string parser{};  // names the parser component; never interpreted
  std::string map{};     // as in the demo header; may carry a folder or extension
  std::string game_version{};
  std::string source{};  // the demo's source label in the library
  double tick_rate = 0;
  std::vector<Player> players{};  // sorted by id; JSON null when empty
  std::vector<Round> rounds{};
  // Observation name -> what was observed. Written in key byte order.
  std::map<std::string, std::string> coverage{};
  std::vector<std::string> warnings{};  // sorted, unique
  Bounds bounds{};
  std::optional<MatchPerformance> performance{};

  bool operator==(const Match&) const = default;
};

}  // namespace korvane::replay
