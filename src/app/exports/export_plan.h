// Planning an export: one source's selection of kills and clutches, checked
// against its filters, turned into ordered clips by the clip planners.
//
// Reads the demo's match, events and highlight findings through the caller's
// connection (inside its transaction); stores nothing. Not shared between
// threads (the connection is not).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "app/exports/export_spec.h"
#include "platform/context.h"
#include "platform/result.h"
#include "replay/model/model.h"

namespace korvane::pg {
class Connection;
}

namespace korvane::app {

// The clips of `source` (a ready demo's selection) under the spec's
// perspective, padding, smart padding and continuity; 400 refusals with their
// messages for a bad selection, a filter mismatch or a failed plan.
Result<std::vector<replay::Clip>> PlanExportSource(const ContextPtr& ctx, pg::Connection& db,
                                                   const ExportSource& source, const ExportSpec& spec);

// The selections split into maximal runs of one perspective, each planned
// (clutch ids with a clip in `clutch_clips` contribute that clip), in order.
Result<std::vector<replay::Clip>> PlanExportSelections(const replay::Match& match,
                                                       const std::vector<replay::Event>& events,
                                                       const std::vector<ExportSelection>& selections,
                                                       const std::map<std::string, replay::Clip>& clutch_clips,
                                                       const ExportSpec& spec);

}  // namespace korvane::app
