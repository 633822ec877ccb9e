#include "platform/pg/lock.h"

namespace korvane::pg {

Status LockXact(const ContextPtr& ctx, Tx& tx, std::string_view key, int64_t seed) {
  return tx.Exec(ctx, "SELECT pg_advisory_xact_lock(hashtextextended($1, $2))", {key, seed}).status();
}

Status LockXact(const ContextPtr& ctx, Tx& tx, int64_t number) {
  return tx.Exec(ctx, "SELECT pg_advisory_xact_lock($1::bigint)", {number}).status();
}

Result<bool> TryLockXact(const ContextPtr& ctx, Tx& tx, std::string_view key, int64_t seed) {
  auto row = tx.QueryRow(ctx, "SELECT pg_try_advisory_xact_lock(hashtextextended($1, $2))", {key, seed});
  if (!row.ok()) return row.status();
  return row->Bool(0);
}

Status LockSession(const ContextPtr& ctx, Connection& conn, int64_t number) {
  return conn.Exec(ctx, "SELECT pg_advisory_lock($1::bigint)", {number}).status();
}

Result<bool> TryLockSession(const ContextPtr& ctx, Connection& conn, int64_t number) {
  auto row = conn.QueryRow(ctx, "SELECT pg_try_advisory_lock($1::bigint)", {number});
  if (!row.ok()) return row.status();
  return row->Bool(0);
}

Status UnlockSession(const ContextPtr& ctx, Connection& conn, int64_t number) {
  auto row = conn.QueryRow(ctx, "SELECT pg_advisory_unlock($1::bigint)", {number});
  if (!row.ok()) return row.status();
  if (!row->Bool(0)) return Status::NotFound("advisory lock was not held");
  return Status::OK();
}

}  // namespace korvane::pg
