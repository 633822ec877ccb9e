/*
 * Moves one export on with a single guarded UPDATE, so a repeated run, or one whose demo was
 * deleted, changes no row and still ends in Success.
 */
#include "app/recorder/native_dispatch.h"

#include "app/server.h"
#include "platform/pg/pool.h"

namespace korvane::app {

jobs::JobOutcome DispatchNativeJob(Server& s, const ContextPtr& ctx, const jobs::Job& job) {
  // The arguments are fixed, so an unusable id ends in Cancel, while a database failure below ends
  // in Error.
  if (!job.args.is_object() || !job.args.contains("id") || !job.args["id"].is_string()) {
    return jobs::JobOutcome::Cancel(Status::InvalidArgument("dispatch_native without an export id"));
  }
  auto moved = s.db->Exec(ctx,
                          "UPDATE exports e SET status = 'waiting_recorder' FROM demos d WHERE e.id = $1 AND "
                          "d.id = e.demo_id AND NOT d.deleted AND e.status = 'queued' AND e.spec->>'mode' = 'native'",
                          {job.args["id"].get<std::string>()});
  if (!moved.ok()) return jobs::JobOutcome::Error(moved.status());
  return jobs::JobOutcome::Success();
}

}  // namespace korvane::app
