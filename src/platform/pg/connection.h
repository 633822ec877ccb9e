// pg::Connection: one PostgreSQL session over libpq.
//
// Most code borrows connections from a pg::Pool; a Connection on its own serves
// work that needs a session of its own: the schema lock held for the whole
// start-up, a worker's liveness lock, LISTEN, short command-line tasks.
//
// Every blocking call takes a Context and honours it: the statement is sent
// asynchronously and the socket polled in short slices; when the context ends
// first, the call returns Cancelled or DeadlineExceeded at once, whatever the
// server does. The server is asked to cancel the statement from a helper
// thread (libpq's cancel request blocks until the server answers, which a
// stalled server never does), and the connection winds the statement down at
// the start of its next call, within that call's context and a short grace;
// a statement that does not end by then leaves the connection broken. A
// context that is already done sends nothing.
//
// Errors: a statement the server refused is Status::Remote with the SQLSTATE as
// remote_code() (see error.h); a lost or unusable connection is Unavailable
// and marks the connection broken for good (a pool then drops it).
//
// Not safe for concurrent use: one thread at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/context.h"
#include "platform/pg/param.h"
#include "platform/pg/rows.h"
#include "platform/result.h"

struct pg_conn;

namespace korvane::pg {

using Params = std::vector<Param>;

struct Notification {
  std::string channel;
  std::string payload;
};

class Connection {
 public:
  // Connects to `url`: a postgresql:// URL or a key=value connection string.
  // Fails with Unavailable when the server cannot be reached or refuses the
  // login, or with the context's error.
  // A positive `statement_timeout` makes the server end any statement of
  // this session that runs longer: the last guard for a caller whose context
  // has no deadline.
  static Result<std::unique_ptr<Connection>> Open(const ContextPtr& ctx, const std::string& url,
                                                  std::chrono::milliseconds statement_timeout = {});

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement with parameters $1..$n (extended protocol).
  Result<Rows> Query(const ContextPtr& ctx, std::string_view sql, const Params& params = {});
  // The first row; NotFound when the statement returns none.
  Result<Row> QueryRow(const ContextPtr& ctx, std::string_view sql, const Params& params = {});
  // Query and QueryRow for a fixed statement run often: it is prepared on
  // this connection the first time it runs here and kept for the
  // connection's life, so the server parses and plans it once (and after a
  // few runs keeps a generic plan). Parameters are bound as with Query; the
  // text itself must be a constant, never built from input.
  Result<Rows> QueryPrepared(const ContextPtr& ctx, std::string_view sql, const Params& params = {});
  Result<Row> QueryRowPrepared(const ContextPtr& ctx, std::string_view sql, const Params& params = {});
  // Runs a statement for its effect; returns the number of rows it changed.
  Result<int64_t> Exec(const ContextPtr& ctx, std::string_view sql, const Params& params = {});
  // Runs a whole text of statements separated by semicolons (simple protocol,
  // no parameters), as one implicit transaction unless the text has its own
  // BEGIN/COMMIT. Stops at the first failing statement and returns its error.
  Status ExecScript(const ContextPtr& ctx, std::string_view text);
  // A round trip to the server.
  Status Ping(const ContextPtr& ctx);

  // Subscribes this session to NOTIFY messages on `channel` (an identifier).
  Status Listen(const ContextPtr& ctx, std::string_view channel);
  // The next notification received on a channel this session listens to:
  // returns at once when one is queued, else waits up to `timeout`; nullopt
  // when none came in time.
  Result<std::optional<Notification>> WaitForNotification(const ContextPtr& ctx,
                                                          std::chrono::milliseconds timeout);

  // True once the connection failed; every later call returns Unavailable.
  bool broken() const { return broken_; }
  // True when a transaction is open (or failed and not yet rolled back), or
  // when an abandoned statement has not been wound down yet.
  bool in_transaction() const;

  // Statements of this session that the server ended at its statement
  // timeout are counted in `*counter` (which must outlive the connection);
  // nullptr stops counting.
  void CountStatementTimeouts(std::atomic<uint64_t>* counter) { statement_timeouts_ = counter; }

 private:
  explicit Connection(pg_conn* conn) : conn_(conn) {}

  Result<std::shared_ptr<const struct pg_result>> Run(const ContextPtr& ctx, std::string_view sql,
                                                      const Params* params, bool prepared = false);
  // The name of `text` prepared on this session, preparing it first when needed.
  Result<std::string> Prepared(const ContextPtr& ctx, const std::string& text, int params);
  Status Flush(const ContextPtr& ctx);
  Status Collect(const ContextPtr& ctx, std::shared_ptr<const struct pg_result>* last);
  Status Abandon(const Status& why);
  Status Settle(const ContextPtr& ctx);
  Status Broken(std::string_view what);

  pg_conn* conn_;
  std::atomic<uint64_t>* statement_timeouts_ = nullptr;
  bool broken_ = false;
  bool unsettled_ = false;  // a statement was abandoned and its results not read
  // Statements prepared on this session: text -> name. A name is never used
  // twice, so a preparation abandoned half-way cannot clash with a later one.
  std::unordered_map<std::string, std::string> prepared_;
  uint64_t prepared_count_ = 0;
};

}  // namespace korvane::pg
