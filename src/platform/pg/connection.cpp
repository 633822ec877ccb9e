#include "platform/pg/connection.h"

#include "platform/pg/error.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/log.h"

namespace korvane::pg {

namespace {

using Clock = std::chrono::steady_clock;

// How often a blocked call looks at its context. Short enough that a
// cancellation lands within a tenth of a second, long enough to cost nothing.
constexpr std::chrono::milliseconds kSlice{100};
// How long the next call waits for an abandoned statement to wind down before
// giving the connection up as broken. A server that took the cancel request
// ends the statement in milliseconds.
constexpr std::chrono::seconds kSettleGrace{1};
// Cancel requests still waiting for a server's answer. Past this many the
// server is not answering anyway, and the session's statement_timeout or
// closed socket ends the statements.
constexpr int kMaxPendingCancels = 8;
std::atomic<int> pending_cancels{0};

// Asks the server to cancel the statement running on `conn`, without waiting:
// PQcancel opens a connection of its own and blocks until the server answers.
void SendCancel(PGconn* conn) {
  if (pending_cancels.fetch_add(1) >= kMaxPendingCancels) {
    pending_cancels.fetch_sub(1);
    return;
  }
  PGcancel* cancel = PQgetCancel(conn);
  if (cancel == nullptr) {
    pending_cancels.fetch_sub(1);
    return;
  }
  std::thread([cancel] {
    char err[256];
    PQcancel(cancel, err, sizeof err);
    PQfreeCancel(cancel);
    pending_cancels.fetch_sub(1);
  }).detach();
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Waits until `fd` is ready for `events` or `timeout` passes. Returns false on
// a poll failure other than an interruption.
bool PollSocket(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  int rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
  return rc >= 0 || errno == EINTR;
}

// The server ended the statement at the session's statement_timeout (a
// cancel we sent ourselves has the same code but another message).
bool IsStatementTimeout(const PGresult* r) {
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  return state && std::string_view(state) == "57014" && primary &&
         std::string_view(primary).find("statement timeout") != std::string_view::npos;
}

Status ResultError(const PGresult* r) {
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* detail = PQresultErrorField(r, PG_DIAG_MESSAGE_DETAIL);
  std::string msg = primary ? primary : Trim(PQresultErrorMessage(r));
  if (detail) msg += std::string(" (") + detail + ")";
  return Status::Remote(0, state ? state : "", "postgres: " + msg);
}

}  // namespace

Result<std::unique_ptr<Connection>> Connection::Open(const ContextPtr& ctx, const std::string& url,
                                                     std::chrono::milliseconds statement_timeout) {
  if (Status s = ctx->Err(); !s.ok()) return s;
  // Fixed session settings come first so that a URL naming its own options
  // overrides them. ISO dates keep timestamptz text parseable.
  std::string options = "-c DateStyle=ISO";
  if (statement_timeout.count() > 0) options += " -c statement_timeout=" + std::to_string(statement_timeout.count());
  const char* keys[] = {"options", "client_encoding", "application_name", "dbname", nullptr};
  const char* values[] = {options.c_str(), "UTF8", "korvane", url.c_str(), nullptr};
  PGconn* raw = PQconnectStartParams(keys, values, /*expand_dbname=*/1);
  if (raw == nullptr) return Status::Unavailable("postgres: out of memory");
  std::unique_ptr<Connection> conn(new Connection(raw));
  if (PQstatus(raw) == CONNECTION_BAD) {
    return Status::Unavailable("postgres: connect: " + Trim(PQerrorMessage(raw)), kCannotConnect);
  }
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) {
      return Status::Unavailable("postgres: connect: " + Trim(PQerrorMessage(raw)), kCannotConnect);
    }
    short events = st == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    if (Status s = ctx->Err(); !s.ok()) return s;
    pollfd p{PQsocket(raw), events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(kSlice.count()));
    if (rc < 0 && errno != EINTR) return Status::Unavailable("postgres: connect: poll failed", kCannotConnect);
    if (rc > 0) st = PQconnectPoll(raw);
  }
  // Server notices (warnings such as "you don't own a lock") go to the debug
  // log instead of libpq's default of printing to standard error.
  PQsetNoticeProcessor(
      raw, [](void*, const char* message) { log::Debug("postgres notice", {{"notice", Trim(message)}}); }, nullptr);
  if (PQsetnonblocking(raw, 1) != 0) return Status::Unavailable("postgres: cannot make the socket non-blocking");
  return conn;
}

Connection::~Connection() { PQfinish(conn_); }

bool Connection::in_transaction() const { return unsettled_ || PQtransactionStatus(conn_) != PQTRANS_IDLE; }

Status Connection::Broken(std::string_view what) {
  broken_ = true;
  return Status::Unavailable("postgres: " + std::string(what) + ": " + Trim(PQerrorMessage(conn_)), kConnectionFailure);
}

Status Connection::Flush(const ContextPtr& ctx) {
  while (true) {
    int rc = PQflush(conn_);
    if (rc == 0) return Status::OK();
    if (rc < 0) return Broken("send");
    if (ctx->Done()) return Abandon(ctx->Err());
    if (!PollSocket(PQsocket(conn_), POLLIN | POLLOUT, kSlice)) return Broken("poll");
    // Input must be consumed while sending, or a server that is writing to us
    // could block and never read the rest.
    if (PQconsumeInput(conn_) == 0) return Broken("receive");
  }
}

// Reads every result of the statement in flight. The last one lands in *last;
// the first error wins.
Status Connection::Collect(const ContextPtr& ctx, std::shared_ptr<const pg_result>* last) {
  Status first_error;
  while (true) {
    while (PQisBusy(conn_)) {
      if (ctx->Done()) return Abandon(ctx->Err());
      if (!PollSocket(PQsocket(conn_), POLLIN, kSlice)) return Broken("poll");
      if (PQconsumeInput(conn_) == 0) return Broken("receive");
    }
    PGresult* r = PQgetResult(conn_);
    if (r == nullptr) break;
    std::shared_ptr<const pg_result> owned(r, [](const pg_result* p) { PQclear(const_cast<PGresult*>(p)); });
    ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE || st == PGRES_NONFATAL_ERROR) {
      if (first_error.ok()) first_error = ResultError(r);
      if (statement_timeouts_ && IsStatementTimeout(r)) statement_timeouts_->fetch_add(1, std::memory_order_relaxed);
    } else if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) {
      return Broken("COPY is not supported");
    } else {
      *last = std::move(owned);
    }
  }
  if (PQstatus(conn_) == CONNECTION_BAD) return Broken("connection lost");
  return first_error;
}

// The caller's context ended with a statement in flight: the caller gets its
// error now, the server a cancel request, and the next call reads what is
// left of the statement (Settle).
Status Connection::Abandon(const Status& why) {
  SendCancel(conn_);
  // A statement only partly sent cannot be wound down cleanly.
  if (PQflush(conn_) != 0) {
    broken_ = true;
    return why;
  }
  unsettled_ = true;
  return why;
}

// Reads and drops the rest of an abandoned statement, within `ctx` and the
// grace; the connection is broken when it does not end in time.
Status Connection::Settle(const ContextPtr& ctx) {
  auto give_up = std::min(Clock::now() + kSettleGrace, ctx->deadline());
  while (true) {
    while (PQisBusy(conn_)) {
      if (ctx->Done() || Clock::now() >= give_up) {
        broken_ = true;
        return ctx->Done() ? ctx->Err() : Status::Unavailable("postgres: an abandoned statement did not end");
      }
      if (!PollSocket(PQsocket(conn_), POLLIN, kSlice) || PQconsumeInput(conn_) == 0) return Broken("receive");
    }
    PGresult* r = PQgetResult(conn_);
    if (r == nullptr) break;
    PQclear(r);
  }
  unsettled_ = false;
  if (PQstatus(conn_) == CONNECTION_BAD) return Broken("connection lost");
  return Status::OK();
}

Result<std::string> Connection::Prepared(const ContextPtr& ctx, const std::string& text, int params) {
  if (auto it = prepared_.find(text); it != prepared_.end()) return it->second;
  std::string name = "korvane_" + std::to_string(++prepared_count_);
  if (PQsendPrepare(conn_, name.c_str(), text.c_str(), params, nullptr) == 0) return Broken("send");
  if (Status s = Flush(ctx); !s.ok()) return s;
  std::shared_ptr<const pg_result> last;
  if (Status s = Collect(ctx, &last); !s.ok()) return s;
  prepared_.emplace(text, name);
  return name;
}

Result<std::shared_ptr<const pg_result>> Connection::Run(const ContextPtr& ctx, std::string_view sql,
                                                         const Params* params, bool prepared) {
  if (broken_) return Status::Unavailable("postgres: connection is broken", kConnectionGone);
  if (Status s = ctx->Err(); !s.ok()) return s;
  if (unsettled_) {
    if (Status s = Settle(ctx); !s.ok()) return s;
  }
  std::string text(sql);
  // Parameters go as text; a null pointer is SQL NULL.
  std::vector<const char*> values;
  if (params != nullptr) {
    values.reserve(params->size());
    for (const Param& p : *params) values.push_back(p.is_null() ? nullptr : p.text().c_str());
  }
  int sent;
  if (prepared) {
    auto name = Prepared(ctx, text, static_cast<int>(values.size()));
    if (!name.ok()) return name.status();
    sent = PQsendQueryPrepared(conn_, name->c_str(), static_cast<int>(values.size()), values.data(), nullptr,
                               nullptr, /*resultFormat=*/0);
  } else if (params == nullptr) {
    sent = PQsendQuery(conn_, text.c_str());
  } else {
    sent = PQsendQueryParams(conn_, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                             nullptr, nullptr, /*resultFormat=*/0);
  }
  if (sent == 0) return Broken("send");
  if (Status s = Flush(ctx); !s.ok()) return s;
  std::shared_ptr<const pg_result> last;
  if (Status s = Collect(ctx, &last); !s.ok()) return s;
  return last;
}

Result<Rows> Connection::Query(const ContextPtr& ctx, std::string_view sql, const Params& params) {
  auto r = Run(ctx, sql, &params);
  if (!r.ok()) return r.status();
  return Rows(std::move(*r));
}

Result<Rows> Connection::QueryPrepared(const ContextPtr& ctx, std::string_view sql, const Params& params) {
  auto r = Run(ctx, sql, &params, true);
  if (!r.ok() && r.status().IsRemote() && r.status().remote_code() == "26000" && !in_transaction()) {
    // The session lost its prepared statements (DEALLOCATE or DISCARD ALL):
    // prepare again, once.
    prepared_.clear();
    r = Run(ctx, sql, &params, true);
  }
  if (!r.ok()) return r.status();
  return Rows(std::move(*r));
}

Result<Row> Connection::QueryRowPrepared(const ContextPtr& ctx, std::string_view sql, const Params& params) {
  auto rows = QueryPrepared(ctx, sql, params);
  if (!rows.ok()) return rows.status();
  if (rows->empty()) return Status::NotFound("no rows");
  return (*rows)[0];
}

Result<Row> Connection::QueryRow(const ContextPtr& ctx, std::string_view sql, const Params& params) {
  auto rows = Query(ctx, sql, params);
  if (!rows.ok()) return rows.status();
  if (rows->empty()) return Status::NotFound("no rows");
  return (*rows)[0];
}

Result<int64_t> Connection::Exec(const ContextPtr& ctx, std::string_view sql, const Params& params) {
  auto rows = Query(ctx, sql, params);
  if (!rows.ok()) return rows.status();
  return rows->affected();
}

Status Connection::ExecScript(const ContextPtr& ctx, std::string_view text) {
  auto r = Run(ctx, text, nullptr);
  return r.ok() ? Status::OK() : r.status();
}

Status Connection::Ping(const ContextPtr& ctx) { return Exec(ctx, "SELECT 1").status(); }

Status Connection::Listen(const ContextPtr& ctx, std::string_view channel) {
  char* quoted = PQescapeIdentifier(conn_, channel.data(), channel.size());
  if (quoted == nullptr) return Status::InvalidArgument("postgres: bad channel name");
  std::string sql = std::string("LISTEN ") + quoted;
  PQfreemem(quoted);
  return ExecScript(ctx, sql);
}

Result<std::optional<Notification>> Connection::WaitForNotification(const ContextPtr& ctx,
                                                                    std::chrono::milliseconds timeout) {
  if (broken_) return Status::Unavailable("postgres: connection is broken", kConnectionGone);
  if (unsettled_) {
    if (Status s = Settle(ctx); !s.ok()) return s;
  }
  auto until = Clock::now() + timeout;
  while (true) {
    if (PQconsumeInput(conn_) == 0) return Broken("receive");
    if (PGnotify* n = PQnotifies(conn_)) {
      Notification out{n->relname, n->extra ? n->extra : ""};
      PQfreemem(n);
      return std::optional<Notification>(std::move(out));
    }
    if (Status s = ctx->Err(); !s.ok()) return s;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) return std::optional<Notification>();
    if (!PollSocket(PQsocket(conn_), POLLIN, std::min(left, kSlice))) return Broken("poll");
  }
}

}  // namespace korvane::pg
