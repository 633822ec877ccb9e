// The round review: ReviewRound turns one round of a replay
// into coaching findings (Advice), plus the two by-products the performance
// builder consumes: the reviewed grenade throws (UtilityUse) and the opening samples.
//
// This header also gives the shared review operations (ops.h), the
// finding constructor with the verdict table and the catalogue of finding
// kinds (findings.h), and the by-product records.
//
// Pure: ReviewRound keeps state only for the duration of one call and the
// only shared data are constant tables, so rounds may be reviewed
// concurrently from any number of threads.
#pragma once

#include <vector>

#include "replay/model/model.h"
#include "replay/review/findings.h"
#include "replay/review/ops.h"
#include "replay/review/rules.h"
#include "replay/review/utility_review.h"

namespace korvane::replay {

// The three results of ReviewRound.
struct RoundReview {
  std::vector<Advice> findings;         // ordered by ms, then by id (byte order)
  std::vector<UtilityUse> throws;       // one per reviewed throw, in throw order
  std::vector<OpeningSample> openings;  // in the order the shots were checked
};

// Reviews one round. `clutches` are the clutch highlights of this same round
// (type "clutch", from Clutches or Highlights); they are not
// filtered here. Never fails: a round with nothing to say gives empty lists.
// Preconditions: round.events ordered by ms (ties in recording order),
// round.frames ordered by strictly increasing ms.
RoundReview ReviewRound(const std::vector<Highlight>& clutches, const RoundData& round);

}  // namespace korvane::replay
