#include "app/pipeline/review_status.h"

#include "app/http/api_handler.h"
#include "app/library/demos.h"
#include "app/job_kinds.h"
#include "app/http/request_frame.h"
#include "app/http/router.h"
#include "app/server.h"
#include "platform/jobs/client.h"
#include "platform/pg/pool.h"
#include "replay/model/json.h"

namespace korvane::app {

Result<int> ReviewVersion(Server& s, const ContextPtr& ctx, const std::string& demo_id) {
  auto row = s.db->QueryRow(ctx, "SELECT review_version FROM demos WHERE id = $1 AND NOT deleted AND status = 'ready'",
                            {demo_id});
  if (!row.ok()) return row.status();
  return row->Int32(0);
}

Result<ReviewFindingsResult> ReviewFindings(Server& s, const ContextPtr& ctx, const std::string& demo_id) {
  auto version = ReviewVersion(s, ctx, demo_id);
  if (!version.ok()) return version.status();
  ReviewFindingsResult out;
  if (*version >= kReviewVersion) {
    auto rows = s.db->Query(ctx,
                            "SELECT data FROM replay_findings WHERE demo_id = $1 AND kind = 'advice' "
                            "ORDER BY round, ms, id",
                            {demo_id});
    if (!rows.ok()) return rows.status();
    for (const auto& row : *rows) {
      auto advice = replay::FromJson<replay::Advice>(row.Text(0));
      if (!advice.ok()) return advice.status();
      out.advice.push_back(std::move(*advice));
    }
    out.status = "ready";
    return out;
  }
  auto job = s.db->QueryRow(ctx,
                            "SELECT state FROM queue_jobs WHERE kind = 'refresh_review' AND args @> $1::jsonb "
                            "ORDER BY id DESC LIMIT 1",
                            {nlohmann::json{{"id", demo_id}, {"version", kReviewVersion}}});
  if (!job.ok()) {
    if (!job.status().IsNotFound()) return job.status();
    out.status = "stale";
    return out;
  }
  std::string state = job->Text(0);
  out.status = (state == "discarded" || state == "cancelled") ? "failed" : "updating";
  return out;
}

namespace {

Status RefreshReview(Server& s, http::Request& req, http::ResponseWriter& w, const std::string& owner) {
  Result<Demo> demo = Status::Internal("unset");
  {
    auto lease = s.db->Acquire(req.context());
    if (!lease.ok()) return lease.status();
    demo = LookupDemo(req.context(), **lease, std::string(req.Param("id")), owner, false);
  }
  if (!demo.ok()) return demo.status();
  if (demo->status != "ready") return ApiError(409, "解析完成后可以重新生成复盘建议");
  auto version = ReviewVersion(s, req.context(), demo->id);
  if (!version.ok()) return version.status();
  if (*version < kReviewVersion) {
    auto job = s.jobs->Insert(req.context(), kind::kRefreshReview, {{"id", demo->id}, {"version", kReviewVersion}},
                              RefreshReviewOptions());
    if (!job.ok()) return job.status();
  }
  w.WriteHeader(204);
  return Status::OK();
}

}  // namespace

void RegisterReviewRoutes(Server& s, Router& r) {
  const char* pattern = "POST /api/demos/{id}/refresh-review";
  r.Handle(pattern, Wrap(s, pattern, Auth::kRequired,
                         [&s](http::Request& req, http::ResponseWriter& w, const std::string& owner) {
                           return RefreshReview(s, req, w, owner);
                         }));
}

}  // namespace korvane::app
