// The delete job: removes a soft-deleted demo's objects, then its rows.
#pragma once

#include "platform/context.h"
#include "platform/jobs/types.h"

namespace korvane::app {

class Server;

// For the demo in the job's `id`: abort its unfinished upload, remove the
// export files of other demos' exports that drew on it, remove everything under
// its prefix, then in one transaction delete the exports that used it and the
// row itself (only while still marked deleted). A demo that is not marked
// deleted (or is gone) ends the job successfully.
jobs::JobOutcome DeleteDemoJob(Server& s, const ContextPtr& ctx, const jobs::Job& job);

}  // namespace korvane::app
