#include "app/pipeline/delete_worker.h"

#include "app/server.h"
#include "app/library/storage.h"
#include "platform/pg/pool.h"
#include "platform/pg/tx.h"

namespace korvane::app {

namespace {

Status DeleteDemo(Server& s, const ContextPtr& ctx, const std::string& id) {
  auto row = s.db->QueryRow(ctx, "SELECT bytes, object_key, upload_id FROM demos WHERE id = $1 AND deleted", {id});
  if (!row.ok()) return row.status().IsNotFound() ? Status::OK() : row.status();
  UploadRef upload{row->Int64(0), row->Text(1), row->OptText(2).value_or("")};
  Status st = s.s3->Abort(ctx, upload);
  if (!st.ok()) return st;

  auto borrowed = s.db->Query(ctx,
                              "SELECT e.demo_id, e.id FROM exports e JOIN export_sources src ON src.export_id = e.id "
                              "WHERE src.demo_id = $1 AND e.demo_id <> $1 ORDER BY e.id",
                              {id});
  if (!borrowed.ok()) return borrowed.status();
  for (const auto& e : *borrowed) {
    st = s.s3->RemovePrefix(ctx, "demos/" + e.Text(0) + "/exports/" + e.Text(1) + "/");
    if (!st.ok()) return st;
  }
  st = s.s3->RemovePrefix(ctx, "demos/" + id + "/");
  if (!st.ok()) return st;

  auto tx = pg::Tx::Begin(ctx, *s.db);
  if (!tx.ok()) return tx.status();
  auto gone = tx->Exec(ctx, "DELETE FROM exports WHERE id IN (SELECT export_id FROM export_sources WHERE demo_id = $1)",
                       {id});
  if (!gone.ok()) return gone.status();
  gone = tx->Exec(ctx, "DELETE FROM demos WHERE id = $1 AND deleted", {id});
  if (!gone.ok()) return gone.status();
  return tx->Commit(ctx);
}

}  // namespace

jobs::JobOutcome DeleteDemoJob(Server& s, const ContextPtr& ctx, const jobs::Job& job) {
  if (!job.args.is_object() || !job.args.contains("id") || !job.args["id"].is_string()) {
    return jobs::JobOutcome::Cancel(Status::InvalidArgument("delete_demo without a demo id"));
  }
  Status st = DeleteDemo(s, ctx, job.args["id"].get<std::string>());
  if (!st.ok()) return jobs::JobOutcome::Error(st);
  return jobs::JobOutcome::Success();
}

}  // namespace korvane::app
