// The review refresh job: re-runs the review over a stored replay (the demo
// is not parsed again, except once to fill in missing defuse timings), and
// replaces advice, clutch highlights and performance in one transaction.
#pragma once

#include <map>
#include <string>
#include <tuple>

#include "platform/context.h"
#include "platform/jobs/types.h"
#include "platform/result.h"
#include "replay/model/model.h"

namespace korvane::app {

class Server;

// Identity of a defuse begin across two parses of one demo: round, tick, ms, actor.
using DefuseEventKey = std::tuple<int, int64_t, int64_t, std::string>;

// Defuse timings found by parsing the stored demo again; empty when the replay
// has no defuse begins.
Result<std::map<DefuseEventKey, replay::DefuseTiming>> ReadLegacyDefuseTimings(Server& s, const ContextPtr& ctx,
                                                                              const std::string& demo_id);

jobs::JobOutcome ReviewJob(Server& s, const ContextPtr& ctx, const jobs::Job& job);

}  // namespace korvane::app
