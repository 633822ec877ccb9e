// The routes the web viewer calls when it opens a replay of an older
// generation; each queues its refresh job at most once.
#include "app/http/api_handler.h"
#include "app/http/request_frame.h"
#include "app/job_kinds.h"
#include "app/library/demos.h"
#include "app/pipeline/refresh_jobs.h"
#include "app/pipeline/replay_read.h"
#include "app/server.h"
#include "platform/jobs/client.h"
#include "platform/pg/pool.h"

namespace korvane::app {

namespace {

// The owner's ready demo's match; the common not-found answer otherwise.
Result<replay::Match> OwnMatch(Server& s, http::Request& req, const std::string& owner, std::string* id) {
  Result<Demo> demo = Status::Internal("unset");
  {
    auto lease = s.db->Acquire(req.context());
    if (!lease.ok()) return lease.status();
    demo = LookupDemo(req.context(), **lease, std::string(req.Param("id")), owner, false);
  }
  if (!demo.ok()) return demo.status();
  *id = demo->id;
  return GetMatch(s, req.context(), demo->id);
}

Status RefreshRoster(Server& s, http::Request& req, http::ResponseWriter& w, const std::string& owner) {
  std::string id;
  auto match = OwnMatch(s, req, owner, &id);
  if (!match.ok()) return match.status();
  if (match->roster_version <= 0) {
    auto job = s.jobs->Insert(req.context(), kind::kRefreshRoster,
                              {{"id", id}, {"owner", owner}, {"version", kRosterVersion}}, RefreshRosterOptions());
    if (!job.ok()) return job.status();
  }
  w.WriteHeader(204);
  return Status::OK();
}

Status RefreshVisuals(Server& s, http::Request& req, http::ResponseWriter& w, const std::string& owner) {
  if (!s.site.web3d) return ApiError(403, kMsgWeb3dOff);
  std::string id;
  auto match = OwnMatch(s, req, owner, &id);
  if (!match.ok()) return match.status();
  if (match->visual_version < kVisualVersion) {
    auto job = s.jobs->Insert(req.context(), kind::kRefreshReplayVisuals,
                              {{"id", id}, {"owner", owner}, {"version", kVisualVersion}}, RefreshVisualsOptions());
    if (!job.ok()) return job.status();
  }
  w.WriteHeader(204);
  return Status::OK();
}

}  // namespace

void RegisterRefreshRoutes(Server& s, Router& r) {
  HandleOwned(s, r, "POST /api/demos/{id}/refresh-roster", RefreshRoster);
  HandleOwned(s, r, "POST /api/demos/{id}/refresh-visuals", RefreshVisuals);
}

}  // namespace korvane::app
