// The export_tactical job: renders a tactical export's clips to MP4 with the
// render script, uploads them under a fresh staging prefix and marks the
// export ready; failures become retries or a final failure for the user.
#pragma once

#include <string>

#include "platform/context.h"
#include "platform/jobs/types.h"

namespace korvane::app {

class Server;

// One attempt for the export in the job's `id`. An export that is cancelled,
// deleted, already ready or whose demo is deleted ends the job successfully
// without work. Objects of an attempt survive only if it finished the export;
// the work folder never survives.
jobs::JobOutcome ExportTacticalJob(Server& s, const ContextPtr& ctx, const jobs::Job& job);

// The remove_cancelled_native_export job: deletes every object under the
// `prefix` of its arguments (an export's prefix under demos/).
jobs::JobOutcome RemoveExportObjectsJob(Server& s, const ContextPtr& ctx, const jobs::Job& job);

}  // namespace korvane::app
