// pg::Tx: a database transaction that rolls back unless committed.
//
//   auto tx = pg::Tx::Begin(ctx, pool);
//   if (!tx.ok()) return tx.status();
//   ... tx->Exec(ctx, "UPDATE ...", {a, b}) ...
//   return tx->Commit(ctx);          // leaving the scope without it rolls back
//
// A Tx begun on a pool holds its lease until Commit, Rollback or destruction;
// one begun on a caller's Connection borrows it (the Connection must outlive
// the Tx). After a failed statement the server refuses everything but a
// rollback; Commit then reports the failure instead of pretending success.
//
// Movable, not copyable, not safe for concurrent use.
#pragma once

#include <string_view>

#include "platform/context.h"
#include "platform/pg/connection.h"
#include "platform/pg/pool.h"
#include "platform/result.h"

namespace korvane::pg {

enum class Isolation { kReadCommitted, kRepeatableRead, kSerializable };

class Tx {
 public:
  static Result<Tx> Begin(const ContextPtr& ctx, Pool& pool, Isolation isolation = Isolation::kReadCommitted);
  static Result<Tx> Begin(const ContextPtr& ctx, Connection& conn,
                          Isolation isolation = Isolation::kReadCommitted);

  Tx(Tx&& other) noexcept;
  Tx& operator=(Tx&&) = delete;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  // Rolls back when still open (with a short deadline of its own, since the
  // caller's context may be the reason we are unwinding).
  ~Tx();

  // Statements inside the transaction. Preconditions: open().
  Result<Rows> Query(const ContextPtr& ctx, std::string_view sql, const Params& params = {});
  Result<Row> QueryRow(const ContextPtr& ctx, std::string_view sql, const Params& params = {});
  Result<int64_t> Exec(const ContextPtr& ctx, std::string_view sql, const Params& params = {});

  // Ends the transaction. Commit returns an error when the server rolled back
  // instead (an earlier statement failed, or a deferred check or serialisation
  // failure at commit); the transaction is over either way.
  Status Commit(const ContextPtr& ctx);
  Status Rollback(const ContextPtr& ctx);

  bool open() const { return conn_ != nullptr; }
  // The connection the transaction runs on. Preconditions: open().
  Connection& connection() const { return *conn_; }

 private:
  Tx(Lease lease, Connection* conn) : lease_(std::move(lease)), conn_(conn) {}
  static Result<Tx> Start(const ContextPtr& ctx, Lease lease, Connection& conn, Isolation isolation);
  void Finish();

  Lease lease_;                  // empty when the connection is borrowed
  Connection* conn_ = nullptr;   // null once the transaction is over
};

}  // namespace korvane::pg
