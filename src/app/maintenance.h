// The maintenance loop of worker processes: every minute it deletes expired
// sessions, retires uploads never completed (and has the folder store abort
// multipart uploads older than 7 days), and fills in the stored sizes of
// older demos, exports and tutorials. Every step is bounded per cycle and safe
// to run in several processes at once (SKIP LOCKED; sizes only fill nulls).
#pragma once

#include <chrono>
#include <string>

#include "platform/context.h"
#include "platform/status.h"

namespace korvane::app {

class Server;

// Runs cycles until `ctx` is done (the first at once, then on every tick of a
// 60-second grid, however long a cycle took). Each cycle also removes the
// scratch files that dead processes left in the work folder.
void RunMaintenance(Server& s, const ContextPtr& ctx);

// One cycle's steps, each under the caller's deadline.
Status CleanupSessions(Server& s, const ContextPtr& ctx);
// Marks up to 20 uploads older than 7 days deleted and queues their delete jobs.
Status ExpireUploads(Server& s, const ContextPtr& ctx);
// Fails up to 100 demos left `parsing` or `queued` with no unfinished parse
// job (a worker that died on the last attempt, an error after the claim), so
// that their owners can retry them.
Status FailStrandedParses(Server& s, const ContextPtr& ctx);
// Fails up to 100 tactical exports left `queued`, `exporting` or `retrying`
// with no unfinished render job (a worker that died on the last attempt, a
// failure update that never reached the database), so that no export shows
// as active with nothing working on it and its owner can retry it.
Status FailStrandedExports(Server& s, const ContextPtr& ctx);
// Removes the files of up to 20 duplicates whose removal failed in their job.
Status PurgeDuplicates(Server& s, const ContextPtr& ctx);
// The tick after `previous` on a fixed `period` grid, later than `now`.
std::chrono::steady_clock::time_point NextTick(std::chrono::steady_clock::time_point previous,
                                               std::chrono::steady_clock::time_point now,
                                               std::chrono::steady_clock::duration period);
// Sizes up to 12 targets after `cursor` ("kind:id"); returns the next cursor.
std::string BackfillUsage(Server& s, const ContextPtr& ctx, const std::string& cursor);

}  // namespace korvane::app
