#include "platform/pg/tx.h"

#include <cassert>

namespace korvane::pg {

namespace {
constexpr std::chrono::seconds kRollbackTimeout{5};

const char* BeginStatement(Isolation isolation) {
  switch (isolation) {
    case Isolation::kReadCommitted: return "BEGIN";
    case Isolation::kRepeatableRead: return "BEGIN ISOLATION LEVEL REPEATABLE READ";
    case Isolation::kSerializable: return "BEGIN ISOLATION LEVEL SERIALIZABLE";
  }
  return "BEGIN";
}
}  // namespace

Result<Tx> Tx::Start(const ContextPtr& ctx, Lease lease, Connection& conn, Isolation isolation) {
  if (Status s = conn.ExecScript(ctx, BeginStatement(isolation)); !s.ok()) return s;
  return Tx(std::move(lease), &conn);
}

Result<Tx> Tx::Begin(const ContextPtr& ctx, Pool& pool, Isolation isolation) {
  auto lease = pool.Acquire(ctx);
  if (!lease.ok()) return lease.status();
  Connection& conn = **lease;
  return Start(ctx, std::move(*lease), conn, isolation);
}

Result<Tx> Tx::Begin(const ContextPtr& ctx, Connection& conn, Isolation isolation) {
  return Start(ctx, Lease(), conn, isolation);
}

Tx::Tx(Tx&& other) noexcept : lease_(std::move(other.lease_)), conn_(other.conn_) { other.conn_ = nullptr; }

Tx::~Tx() {
  if (open()) Rollback(Context::WithTimeout(Context::Background(), kRollbackTimeout));
}

Result<Rows> Tx::Query(const ContextPtr& ctx, std::string_view sql, const Params& params) {
  assert(open());
  return conn_->Query(ctx, sql, params);
}

Result<Row> Tx::QueryRow(const ContextPtr& ctx, std::string_view sql, const Params& params) {
  assert(open());
  return conn_->QueryRow(ctx, sql, params);
}

Result<int64_t> Tx::Exec(const ContextPtr& ctx, std::string_view sql, const Params& params) {
  assert(open());
  return conn_->Exec(ctx, sql, params);
}

// Leaves the connection outside any transaction (or broken, so that the pool
// drops it) and gives the lease back.
void Tx::Finish() {
  if (conn_->in_transaction() && !conn_->broken()) {
    conn_->ExecScript(Context::WithTimeout(Context::Background(), kRollbackTimeout), "ROLLBACK");
  }
  conn_ = nullptr;
  lease_.Release();
}

Status Tx::Commit(const ContextPtr& ctx) {
  assert(open());
  auto rows = conn_->Query(ctx, "COMMIT");
  Status result = rows.status();
  // The server answers COMMIT of a failed transaction with a ROLLBACK tag.
  if (rows.ok() && rows->command() == "ROLLBACK") {
    result = Status::Internal("postgres: transaction was rolled back (an earlier statement failed)");
  }
  Finish();
  return result;
}

Status Tx::Rollback(const ContextPtr& ctx) {
  assert(open());
  Status s = conn_->ExecScript(ctx, "ROLLBACK");
  Finish();
  return s;
}

}  // namespace korvane::pg
