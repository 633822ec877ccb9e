// The export operations shared by the routes and the jobs that produce
// videos: queueing an export's job, its output file list, reserving the
// owner's storage for a result and recording a finished export.
//
// Each function works inside the transaction it is given (or opens its own
// where it says so). Safe from any thread with distinct transactions.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/exports/export_spec.h"
#include "platform/context.h"
#include "platform/result.h"

namespace korvane::pg {
class Tx;
}

namespace korvane::app {

class Server;

// One produced video as stored in exports.output.
struct OutputFile {
  std::string name;   // download file name
  std::string key;    // object-store key (never sent to users)
  int64_t bytes = 0;  // 0 until uploaded (and then left out of the JSON)
};

nlohmann::ordered_json OutputFilesJson(const std::vector<OutputFile>& files);
std::vector<OutputFile> ReadOutputFiles(const nlohmann::json& j);

// Inserts the export's job inside `tx`: dispatch_native (queue record) for a
// native export, else export_tactical (queue export); 3 attempts each.
Status QueueExport(const ContextPtr& ctx, Server& s, pg::Tx& tx, const std::string& export_id,
                   const std::string& mode);

// The output files of an export of `clip_count` clips: one when merged, else
// one per clip; named after the primary demo (`demo_name` without a final
// ".dem", "-多Demo合集" added for several sources) and "-NN.mp4", keyed
// `prefix` + "NN.mp4".
std::vector<OutputFile> ExportFiles(const std::string& prefix, const std::string& demo_name, bool merged,
                                    size_t clip_count, bool multi_demo);

// Takes the demo owner's account lock and checks that the files' bytes fit
// (the storage refusal otherwise); returns their sum. NotFound when the demo
// is gone or deleted.
Result<int64_t> ReserveExportResult(const ContextPtr& ctx, const Server& s, pg::Tx& tx, const std::string& demo_id,
                                    const std::vector<OutputFile>& files);

// In a transaction of its own: reserves the result and marks the export
// `ready` with its files, only while it is still `exporting` and its demo not
// deleted. True when it did; false (and nothing changed) when the export was
// cancelled or deleted meanwhile.
Result<bool> FinishExport(const ContextPtr& ctx, Server& s, const std::string& export_id, const std::string& demo_id,
                          const std::vector<OutputFile>& files);

// Inside `tx`, for a demo being deleted: cancels the unfinished jobs of every
// export over it (a running render stops through its job's context, as a
// user's cancel stops it) and marks its queued or rendering exports
// `cancelled`. The exports themselves go with the demo's delete job.
Status CancelDemoExports(const ContextPtr& ctx, Server& s, pg::Tx& tx, const std::string& demo_id);

// Inside `tx`: queues the removal of what a recorder uploaded under the lease
// whose hash is `lease_hash_hex`, once that lease's signed upload URLs have
// run out. Nothing for an empty hash (never claimed).
Status QueueLeaseCleanup(const ContextPtr& ctx, Server& s, pg::Tx& tx, const std::string& demo_id,
                         const std::string& export_id, const std::string& lease_hash_hex);

// The owner's view configuration `id`, or with an empty id the default one
// (none when there is no default); 400 when a named configuration is gone.
Result<std::optional<ConfiguredView>> ResolveViewConfig(const ContextPtr& ctx, pg::Tx& tx, const std::string& owner,
                                                        const std::string& id);

}  // namespace korvane::app
