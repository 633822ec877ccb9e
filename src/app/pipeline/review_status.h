// The review a demo holds: its version, the stored advice and the status the
// findings read reports ("ready", "stale", "updating", "failed"), and the
// route that asks for a refresh.
#pragma once

#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/result.h"
#include "replay/model/model.h"

namespace korvane::app {

class Server;
class Router;

// The review generation written by a fresh parse; stored versions below it are stale.
inline constexpr int kReviewVersion = 5;

// review_version of a ready, non-deleted demo; NotFound otherwise.
Result<int> ReviewVersion(Server& s, const ContextPtr& ctx, const std::string& demo_id);

struct ReviewFindingsResult {
  std::vector<replay::Advice> advice;  // empty unless the review is current
  std::string status;
};

// The stored advice when the review is current; otherwise no advice and the
// state of the newest refresh job ("stale" when there is none).
Result<ReviewFindingsResult> ReviewFindings(Server& s, const ContextPtr& ctx, const std::string& demo_id);

// POST /api/demos/{id}/refresh-review.
void RegisterReviewRoutes(Server& s, Router& r);

}  // namespace korvane::app
