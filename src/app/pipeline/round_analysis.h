// What the parse job learns from each finished round: highlights (clutches
// included), coaching advice, and the match's performance summary at the end.
// One RoundAnalyzer per parse run; not shared between threads.
#pragma once

#include <memory>
#include <vector>

#include "replay/model/model.h"

namespace korvane::app {

struct RoundFindings {
  std::vector<replay::Highlight> highlights;  // all of the round's, clutches included
  std::vector<replay::Advice> advice;
};

class RoundAnalyzer {
 public:
  RoundAnalyzer();
  ~RoundAnalyzer();
  RoundAnalyzer(const RoundAnalyzer&) = delete;
  RoundAnalyzer& operator=(const RoundAnalyzer&) = delete;

  // Highlights and review of one round.
  RoundFindings Analyze(const replay::RoundData& round);
  // The review of a stored round: its clutches (as highlights) and advice.
  RoundFindings Review(const replay::RoundData& round);
  // Feeds the round and its review to the performance summary; call after the
  // round was staged successfully.
  void Add(const replay::RoundData& round);
  // The summary over the match's players.
  std::optional<replay::MatchPerformance> Summary(const replay::Match& match);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace korvane::app
