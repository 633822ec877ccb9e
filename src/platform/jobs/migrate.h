// The job queue's own tables and their versioned migration.
//
// The queue keeps queue_jobs, queue_migrations and the sequence
// queue_worker_ids in the service's database, outside the application schema.
// Each numbered step runs once, recorded in queue_migrations; all steps run in
// one transaction under a transaction advisory lock, so concurrent callers
// apply them one after the other and a failure leaves nothing half-done.
// Thread-safe as its Connection argument is (one caller per connection).
#pragma once

#include "platform/context.h"
#include "platform/pg/connection.h"

namespace korvane::jobs {

// The newest version MigrateUp brings the tables to.
int LatestSchemaVersion();

// Applies every step newer than the database's version. OK when already up to
// date. The connection must not be inside a transaction.
Status MigrateUp(const ContextPtr& ctx, pg::Connection& conn);

}  // namespace korvane::jobs
