// Records produced by the analysis of a round: Highlight (with its
// ClutchWindow), Clip (a time range to render) and Advice (a coaching finding
// with its AdvicePoints).
//
// Plain values; JSON in json.h; conventions as in frame.h.
// Safe to share between threads when not mutated.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "replay/model/event.h"

namespace korvane::replay {

struct ClutchWindow {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::int64_t start_tick = 0;
  int opponents = 0;  // number of opponents faced
  std::string outcome{};

  bool operator==(const ClutchWindow&) const = default;
};

struct Highlight {
  std::string id{};
  std::string player{};  // player id
  int round = 0;
  std::string type{};   // for example "multikill" or "clutch"
  std::string label{};  // display text
  std::vector<Event> kills{};  // the kill events it is made of
  std::vector<std::string> evidence{};
  std::optional<ClutchWindow> window{};

  // The anchor moment: the window's start when there is a window, else the
  // `ms` of the first kill, else 0.
  std::int64_t AnchorMS() const {
    if (window) return window->start;
    if (!kills.empty()) return kills.front().ms;
    return 0;
  }

  bool operator==(const Highlight&) const = default;
};

struct Clip {
  std::string demo_id{};  // empty when the clip is not tied to a stored demo
  std::string player{};
  int round = 0;
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::int64_t start_tick = 0;
  std::int64_t end_tick = 0;
  std::vector<std::string> kill_ids{};  // event ids
  std::string perspective{};

  bool operator==(const Clip&) const = default;
};

struct AdvicePoint {
  std::string event_id{};
  std::int64_t ms = 0;
  std::string label{};
  std::string player{};  // empty when the point is about no one

  bool operator==(const AdvicePoint&) const = default;
};

// A coaching finding; verdict is "positive", "negative" or "review".
struct Advice {
  std::string id{};
  std::string player{};
  int round = 0;
  std::int64_t ms = 0;  // anchor moment
  std::string kind{};
  std::string verdict{};
  bool decision = false;  // the finding judges a decision
  std::string title{};
  std::string evidence{};
  std::string confidence{};
  std::string action{};
  std::vector<std::string> event_ids{};
  std::vector<AdvicePoint> points{};
  std::string note{};

  bool operator==(const Advice&) const = default;
};

}  // namespace korvane::replay
