// The database of a player's own installation. In local mode (APP_MODE unset
// or `local`) with no DATABASE_URL, korvane runs a PostgreSQL cluster of its
// own in the data folder: DATA_DIR/pg, locked through DATA_DIR/korvane.lock
// for as long as this process runs it. POSTGRES_BIN_DIR names the folder of
// the PostgreSQL programs (else the system's usual place); KORVANE_PG_NOSYNC=1
// turns fsync off for throw-away installations (tests, benchmarks).
#pragma once

#include <memory>
#include <string>

#include "platform/context.h"
#include "platform/pg/embedded_cluster.h"
#include "platform/result.h"

namespace korvane::app {

// True when the settings ask for the installation's own database.
bool UsesLocalDatabase();

// Starts the installation's database when UsesLocalDatabase(), else returns
// null. A failure is one line beginning "local database: " that names the
// cause (another korvane holds the data folder, programs not found, the
// folder not writable or unreachable, the server's own complaint).
Result<std::unique_ptr<pg::EmbeddedCluster>> StartLocalDatabase(const ContextPtr& ctx);

// The database URL for a one-shot command: DATABASE_URL when set; else, when
// UsesLocalDatabase(), the database the running service holds, or (no
// service running) the installation's database started for the command and
// handed to `*started`, which stops it when reset. An installation that
// never ran has no database to start. Empty URL when neither applies.
Result<std::string> CommandDatabaseUrl(const ContextPtr& ctx, std::unique_ptr<pg::EmbeddedCluster>* started);

}  // namespace korvane::app
