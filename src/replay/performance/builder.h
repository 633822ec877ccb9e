// PerformanceBuilder: gathers every player's performance over the live part
// of each decided round of one match and summarises it into the
// MatchPerformance stored with the match.
//
// Feed it every round once, in round order, with the round's clutch
// highlights (replay/highlights/clutches.h) and the three results of ReviewRound (replay/review/review.h),
// then call Summary once. Not safe for concurrent use: one builder per run.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "replay/model/model.h"
#include "replay/review/review.h"

namespace korvane::replay {

class PerformanceBuilder {
 public:
  // Counts one round. A round whose winner is not "CT" or "T" adds nothing,
  // not even to the round count. Only frames and events inside the live
  // window (freeze-time end to the round-end event, or to the round's end)
  // are looked at. `clutches` may hold other highlights: only those of type
  // "clutch" count. Preconditions: events ordered by `ms`.
  void Add(const std::vector<Highlight>& clutches, const RoundData& round, const std::vector<Advice>& findings,
           const std::vector<UtilityUse>& throws, const std::vector<OpeningSample>& openings);
  void Add(const std::vector<Highlight>& clutches, const RoundData& round, const RoundReview& review) {
    Add(clutches, round, review.findings, review.throws, review.openings);
  }

  // One record per player of `players` (the match's players), scored, best
  // score first; players without a score last; equal scores keep the order
  // of `players`. Records of other ids are not reported.
  MatchPerformance Summary(const std::vector<Player>& players) const;

 private:
  PlayerPerformance& Of(const std::string& player);
  void AddReview(const std::vector<Highlight>& clutches, const std::vector<Advice>& findings,
                 const std::vector<UtilityUse>& throws, const std::vector<OpeningSample>& openings);

  std::map<std::string, PlayerPerformance> players_;
  int rounds_ = 0;
  int ct_wins_ = 0;
  int t_wins_ = 0;
  bool kills_seen_ = false;   // a counted round had a "kill" in its live window
  bool damage_seen_ = false;  // a counted round had a "damage" in its live window
};

}  // namespace korvane::replay
