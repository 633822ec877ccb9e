// The job kinds of the service with their queues and insert options, and the
// job client set-up for each service mode.
//
// Queues worked by one process: parse 2, review 1, export 1, record 1,
// cleanup 1 unless the settings say otherwise (queue_concurrency.h). Every job
// has a 30-minute limit.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/jobs/types.h"

namespace korvane::jobs {
class JobClient;
}

namespace korvane::app {

class Server;

namespace kind {
inline constexpr const char* kParseDemo = "parse_demo";
inline constexpr const char* kRefreshRoster = "refresh_roster";
inline constexpr const char* kRefreshReplayVisuals = "refresh_replay_visuals";
inline constexpr const char* kRefreshReview = "refresh_review";
inline constexpr const char* kExportTactical = "export_tactical";
inline constexpr const char* kDispatchNative = "dispatch_native";
inline constexpr const char* kRemoveCancelledNativeExport = "remove_cancelled_native_export";
inline constexpr const char* kDeleteDemo = "delete_demo";
}  // namespace kind

// Insert options of each kind.
jobs::InsertOptions ParseDemoOptions();       // parse, 3 attempts
jobs::InsertOptions DeleteDemoOptions();      // cleanup, 10 attempts
jobs::InsertOptions RefreshRosterOptions();   // parse, 3 attempts, unique
jobs::InsertOptions RefreshVisualsOptions();  // parse, 2 attempts, unique
jobs::InsertOptions RefreshReviewOptions();   // review, 2 attempts, unique
jobs::InsertOptions ExportTacticalOptions();  // export, 3 attempts
jobs::InsertOptions DispatchNativeOptions();  // record, 3 attempts
// cleanup; 4 attempts and 6 minutes ahead after a cancel, 5 and at once after a deletion.
jobs::InsertOptions RemoveCancelledNativeOptions(bool after_cancel);

// The job client: with the queues and every built worker in worker modes,
// without either in api mode (it then only inserts).
std::unique_ptr<jobs::JobClient> MakeJobClient(Server& s, bool worker);

}  // namespace korvane::app
