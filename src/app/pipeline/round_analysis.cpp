#include "app/pipeline/round_analysis.h"

#include "replay/highlights/highlights.h"
#include "replay/highlights/clutches.h"
#include "replay/performance/builder.h"
#include "replay/review/review.h"

namespace korvane::app {

struct RoundAnalyzer::State {
  // The last analysed round's clutches and review, kept until Add feeds them
  // to the summary.
  std::vector<replay::Highlight> clutches;
  replay::RoundReview review;
  replay::PerformanceBuilder builder;
};

RoundAnalyzer::RoundAnalyzer() : state_(std::make_unique<State>()) {}
RoundAnalyzer::~RoundAnalyzer() = default;

RoundFindings RoundAnalyzer::Analyze(const replay::RoundData& round) {
  RoundFindings out;
  out.highlights = replay::Highlights(round);
  state_->clutches = replay::ClutchHighlights(out.highlights);
  state_->review = replay::ReviewRound(state_->clutches, round);
  out.advice = state_->review.findings;
  return out;
}

RoundFindings RoundAnalyzer::Review(const replay::RoundData& round) {
  RoundFindings out;
  state_->clutches = replay::Clutches(round);
  state_->review = replay::ReviewRound(state_->clutches, round);
  out.highlights = state_->clutches;
  out.advice = state_->review.findings;
  return out;
}

void RoundAnalyzer::Add(const replay::RoundData& round) { state_->builder.Add(state_->clutches, round, state_->review); }

std::optional<replay::MatchPerformance> RoundAnalyzer::Summary(const replay::Match& match) {
  return state_->builder.Summary(match.players);
}

}  // namespace korvane::app
