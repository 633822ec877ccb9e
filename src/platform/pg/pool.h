// pg::Pool: a bounded set of PostgreSQL connections handed out as leases.
//
// Connections are opened on demand, up to max_connections, and kept for reuse.
// A Lease is the exclusive right to one connection until it is destroyed; a
// connection that broke, or that still has a transaction open, is closed
// instead of going back. A connection idle for a while is pinged before it is
// handed out again, so a restarted server costs no failed request.
//
// A stalled server must not hold its callers without limit: waiting for a
// connection (including opening one) ends after acquire_timeout, at most
// max_waiters callers wait at once (the rest are refused at once), and every
// pooled session carries a statement_timeout as the server-side guard behind
// the callers' own deadlines.
//
// For transactions see tx.h (pg::Tx::Begin(ctx, pool)); for advisory locks
// lock.h. Session-level state (session advisory locks, LISTEN, SET) must not
// be left on a pooled connection: use a pg::Connection of its own for that.
//
// Pool is safe to share between threads. It must outlive every Lease.
#pragma once

#include <functional>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/pg/connection.h"
#include "platform/result.h"

namespace korvane::pg {

struct PoolOptions {
  // Most connections open at once. Sixteen serves a process's request threads
  // and job workers comfortably while leaving room on the server's default
  // limit of 100 for several processes.
  int max_connections = 16;
  // A connection idle longer than this is pinged before reuse.
  std::chrono::seconds ping_after_idle{30};
  // Longest wait for a connection, whatever the caller's context allows.
  std::chrono::milliseconds acquire_timeout{std::chrono::seconds(5)};
  // Callers waiting for a connection at once; more are refused at once, so a
  // stalled server ties up at most max_connections + max_waiters threads.
  int max_waiters = 32;
  // The server ends a statement of a pooled session that runs longer.
  std::chrono::milliseconds statement_timeout{std::chrono::seconds(60)};
  // Told how long each successful Acquire waited (seconds, opening a new
  // connection included). Called on the caller's thread without the pool's
  // lock; keep it cheap.
  std::function<void(double seconds)> on_acquire_wait{};
};

// A snapshot of the pool for diagnostics and metrics.
struct PoolStats {
  int max_connections = 0;
  int open = 0;     // idle + leased + being opened
  int idle = 0;
  int waiting = 0;  // callers waiting for a connection
  uint64_t statement_timeouts = 0;  // statements ended by the server's statement_timeout, ever
};

class Pool;

class Lease {
 public:
  Lease() = default;
  Lease(Pool* pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}
  Lease(Lease&& other) noexcept = default;
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  // Gives the connection back (or closes it when broken or inside a transaction).
  ~Lease() { Release(); }

  // Preconditions: the lease holds a connection (not moved from or released).
  Connection* operator->() const { return conn_.get(); }
  Connection& operator*() const { return *conn_; }
  explicit operator bool() const { return conn_ != nullptr; }
  // Gives the connection back now. Idempotent.
  void Release();

 private:
  Pool* pool_ = nullptr;
  std::unique_ptr<Connection> conn_;
};

class Pool {
 public:
  // Checks the URL's syntax (no connection is made). InvalidArgument when the
  // URL cannot be parsed or max_connections is not positive.
  static Result<std::unique_ptr<Pool>> Create(std::string url, PoolOptions options = {});

  // Closes idle connections. Preconditions: no lease is outstanding.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection for the caller's exclusive use. Waits while all connections
  // are in use; fails with the context's error when it ends first, with
  // Unavailable when the server cannot be reached, no connection came free
  // within acquire_timeout, too many callers wait already, or the pool is
  // closed.
  Result<Lease> Acquire(const ContextPtr& ctx);

  // One statement on a leased connection (see pg::Connection for the contract).
  Result<Rows> Query(const ContextPtr& ctx, std::string_view sql, const Params& params = {});
  Result<Row> QueryRow(const ContextPtr& ctx, std::string_view sql, const Params& params = {});
  Result<int64_t> Exec(const ContextPtr& ctx, std::string_view sql, const Params& params = {});
  // A fixed statement run often, prepared once per pooled connection
  // (see pg::Connection::QueryPrepared).
  Result<Row> QueryRowPrepared(const ContextPtr& ctx, std::string_view sql, const Params& params = {});
  Status Ping(const ContextPtr& ctx);

  // Closes idle connections and refuses new leases; leases still out are closed
  // when they come back. Idempotent.
  void Close();

  const std::string& url() const { return url_; }
  // Connections currently open (idle and leased), for tests and diagnostics.
  int open_count() const;
  PoolStats Stats() const;

 private:
  friend class Lease;
  struct Idle {
    std::unique_ptr<Connection> conn;
    std::chrono::steady_clock::time_point since;
  };

  Pool(std::string url, PoolOptions options) : url_(std::move(url)), options_(options) {}
  void Return(std::unique_ptr<Connection> conn);
  std::unique_ptr<Connection> TakeIdle(const ContextPtr& ctx, std::unique_lock<std::mutex>& lock);

  const std::string url_;
  const PoolOptions options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Idle> idle_;  // guarded by mu_; most recently returned last
  int open_ = 0;            // guarded by mu_; idle + leased + being opened
  int waiting_ = 0;         // guarded by mu_; callers waiting for a connection
  bool closed_ = false;     // guarded by mu_
  std::atomic<uint64_t> statement_timeouts_{0};
};

}  // namespace korvane::pg
