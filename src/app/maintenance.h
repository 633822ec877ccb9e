// The maintenance loop of worker processes: every minute it deletes expired
// sessions, retires uploads never completed, and fills in the stored sizes of
// older demos, exports and tutorials. Every step is bounded per cycle and safe
// to run in several processes at once (SKIP LOCKED; sizes only fill nulls).
#pragma once

#include <string>

#include "platform/context.h"
#include "platform/status.h"

namespace korvane::app {

class Server;

// Runs cycles until `ctx` is done (the first at once, then every 60 s).
void RunMaintenance(Server& s, const ContextPtr& ctx);

// One cycle's steps, each under the caller's deadline.
Status CleanupSessions(Server& s, const ContextPtr& ctx);
// Marks up to 20 uploads older than 7 days deleted and queues their delete jobs.
Status ExpireUploads(Server& s, const ContextPtr& ctx);
// Sizes up to 12 targets after `cursor` ("kind:id"); returns the next cursor.
std::string BackfillUsage(Server& s, const ContextPtr& ctx, const std::string& cursor);

}  // namespace korvane::app
