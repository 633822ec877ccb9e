/*
 * Decides from environment settings whether korvane uses its own PostgreSQL cluster, and finds or
 * starts it. Both entry points build their options through LocalClusterOptions, so a service and a
 * one-shot command that see the same settings agree on the cluster folder and the lock path. The
 * caller owns the cluster handle it receives and must keep it for as long as it uses the URL.
 */
#include "app/local_database.h"

#include <chrono>
#include <filesystem>

#include "app/env.h"
#include "platform/data_dir.h"
#include "platform/log.h"

namespace korvane::app {

namespace {

Result<pg::EmbeddedClusterOptions> LocalClusterOptions() {
  std::string data_dir = platform::DataDir();
  if (data_dir.empty()) return Status::InvalidArgument("local database: no data folder (set DATA_DIR)");
  pg::EmbeddedClusterOptions o;
  o.dir = (std::filesystem::path(data_dir) / "pg").string();
  o.lock_path = (std::filesystem::path(data_dir) / "korvane.lock").string();
  o.bin_dir = Env("POSTGRES_BIN_DIR");
  o.no_sync = Env("KORVANE_PG_NOSYNC") == "1";
  return o;
}

const char* Described(pg::EmbeddedCluster::How how) {
  switch (how) {
    case pg::EmbeddedCluster::How::kCreated: return "created";
    case pg::EmbeddedCluster::How::kStarted: return "started";
    case pg::EmbeddedCluster::How::kTakenOver: return "taken over";
  }
  return "";
}

}  // namespace

bool UsesLocalDatabase() { return Env("APP_MODE", "local") == "local" && Env("DATABASE_URL").empty(); }

Result<std::unique_ptr<pg::EmbeddedCluster>> StartLocalDatabase(const ContextPtr& ctx) {
  // A null cluster is a success here, so a caller has to test the pointer as well as the status.
  if (!UsesLocalDatabase()) return std::unique_ptr<pg::EmbeddedCluster>();
  auto options = LocalClusterOptions();
  if (!options.ok()) return options.status();
  auto began = std::chrono::steady_clock::now();
  auto cluster = pg::EmbeddedCluster::Start(ctx, *options);
  if (!cluster.ok()) return Status::Unavailable("local database: " + cluster.status().message());
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  log::Info("local database ready", {{"folder", options->dir},
                                     {"how", Described((*cluster)->how())},
                                     {"log", (*cluster)->log_path()},
                                     {"ms", static_cast<long long>(ms.count())}});
  return cluster;
}

Result<std::string> CommandDatabaseUrl(const ContextPtr& ctx, std::unique_ptr<pg::EmbeddedCluster>* started) {
  std::string url = Env("DATABASE_URL");
  if (!url.empty() || !UsesLocalDatabase()) return url;
  auto options = LocalClusterOptions();
  if (!options.ok()) return options.status();
  // A cluster that is already running is used as it is, and `*started` stays untouched. Any error
  // of this lookup leads on to the attempt to start one.
  auto running = pg::RunningEmbeddedClusterUrl(*options);
  if (running.ok()) return running;
  // initdb leaves PG_VERSION in a data directory, so its absence means no cluster was made. Start
  // can also create one (kCreated); this test keeps a command from doing that.
  if (!std::filesystem::exists(std::filesystem::path(options->dir) / "data" / "PG_VERSION")) {
    return Status::NotFound("local database: none in " + options->dir + " yet (start korvane once)");
  }
  auto cluster = pg::EmbeddedCluster::Start(ctx, *options);
  if (!cluster.ok()) return Status::Unavailable("local database: " + cluster.status().message());
  // Read the URL before the move, which leaves `*cluster` null.
  url = (*cluster)->url();
  *started = std::move(*cluster);
  return url;
}

}  // namespace korvane::app
