// EmbeddedCluster: a PostgreSQL cluster this process runs for itself in a
// folder of its own, for an installation on a player's PC that has no
// database server of its own.
//
// Start locks the folder (one owner at a time), finds the PostgreSQL
// programs, creates the cluster on first use (initdb: UTF-8, C.UTF-8, scram
// passwords generated into files readable by their owner only), starts the
// server with pg_ctl (its log in the folder) and makes sure the application
// role and database exist (through the superuser only when the application's
// own login is refused). The server listens on a Unix socket inside the
// folder and on no network address where the system has such sockets and the
// path fits; otherwise on 127.0.0.1 at a port free at start. A server that a
// crashed earlier owner left running is taken over as it is; one that
// crashed itself (a stale postmaster.pid) is started again and recovers.
//
// When this process runs as root the server runs as the unprivileged
// `server_account` (PostgreSQL refuses root), which then owns the folder.
//
// Layout of `dir`: data/ (the cluster), postgres.log (the server's log),
// initdb.log, superuser.password and app.password (0600), the socket. A
// cluster made there by scripts/lib/postgres.sh (korvane.password) is taken
// on as it is.
//
// Stop (also run by the destructor) shuts the server down (fast mode: open
// sessions are ended, the data is checkpointed) and releases the lock.
//
// An EmbeddedCluster is used by one thread at a time.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/context.h"
#include "platform/file_lock.h"
#include "platform/result.h"

namespace korvane::pg {

struct EmbeddedClusterOptions {
  std::string dir;        // the cluster's folder; created (with its parents) when missing
  std::string lock_path;  // the file locked for the cluster's life; must be outside `dir`
  // The folder holding initdb, pg_ctl and postgres; empty: the system's usual
  // place (see DefaultPostgresBinDir).
  std::string bin_dir;
  // Used only when this process runs as root.
  std::string server_account = "postgres";
  // The application's role and database.
  std::string app_role = "korvane";
  std::string database = "korvane";
  // Where no socket can be used: the loopback port to listen on; 0 picks
  // one that is free at each start (and another when it was taken meanwhile).
  int port = 0;
  // Throw-away clusters (tests, benchmarks): no fsync anywhere. Never for
  // data that must survive a power cut.
  bool no_sync = false;
  // How long the server may take to start or to recover (pg_ctl start -w).
  std::chrono::seconds start_timeout{60};
};

// Where this system's PostgreSQL 15 programs usually are: Debian's
// /usr/lib/postgresql/15/bin; on Windows the pgsql\bin folder beside the
// executable.
std::string DefaultPostgresBinDir();

class EmbeddedCluster {
 public:
  enum class How { kCreated, kStarted, kTakenOver };

  // Returns the running cluster or an error with a one-line message that
  // names the cause: Unavailable when another process holds the lock;
  // NotFound when the programs are missing; IOError when the folder cannot
  // be created, owned or reached; Unavailable with the server's own last
  // complaint (port in use, incompatible data, ...) when it does not start.
  static Result<std::unique_ptr<EmbeddedCluster>> Start(const ContextPtr& ctx, const EmbeddedClusterOptions& options);

  ~EmbeddedCluster();
  EmbeddedCluster(const EmbeddedCluster&) = delete;
  EmbeddedCluster& operator=(const EmbeddedCluster&) = delete;

  // The application role's connection URL (postgresql://...).
  const std::string& url() const { return url_; }
  // What Start did: made a new cluster, started an existing one, or took
  // over a server already running on it.
  How how() const { return how_; }
  // The server's process id (its postmaster), as at start.
  long server_pid() const { return server_pid_; }
  const std::string& log_path() const { return log_path_; }

  // Stops the server within `timeout` (fast shutdown, then immediate if that
  // does not finish in time) and releases the lock. Later calls return OK.
  Status Stop(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  EmbeddedCluster() = default;

  EmbeddedClusterOptions options_;
  std::string bin_dir_;
  std::string url_;
  std::string log_path_;
  How how_ = How::kStarted;
  long server_pid_ = 0;
  bool running_ = false;       // a server runs that Stop must end
  bool started_here_ = false;  // this Start ran pg_ctl start (rather than taking over)
  bool run_as_account_ = false;  // server commands run as options_.server_account
  std::unique_ptr<platform::FileLock> lock_;
};

// The application URL of a cluster that another process started in
// `options.dir` and still runs (it holds the lock): for short commands run
// beside the service. Unavailable when no server runs there.
Result<std::string> RunningEmbeddedClusterUrl(const EmbeddedClusterOptions& options);

}  // namespace korvane::pg
