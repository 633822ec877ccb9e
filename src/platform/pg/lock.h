// PostgreSQL advisory locks: cross-process mutual exclusion on a number.
//
// Transaction locks (on a Tx) are released by commit or rollback. Session locks
// (on a Connection of its own, never a pooled one) last until unlocked or the
// session ends, which also happens when the holding process dies.
//
// Text keys are hashed by the server: hashtextextended(key, seed) gives the
// 64-bit lock number, so different seeds keep families of keys apart.
// Waiting calls honour their context: the wait is cancelled on the server and
// the call returns Cancelled or DeadlineExceeded. Same thread-safety as the Tx
// or Connection they are given.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/context.h"
#include "platform/pg/connection.h"
#include "platform/pg/tx.h"
#include "platform/result.h"

namespace korvane::pg {

// Waits for the transaction lock on hashtextextended(key, seed).
Status LockXact(const ContextPtr& ctx, Tx& tx, std::string_view key, int64_t seed);
// Waits for the transaction lock with a fixed number.
Status LockXact(const ContextPtr& ctx, Tx& tx, int64_t number);
// Takes the transaction lock on hashtextextended(key, seed) if free; false if
// another session holds it.
Result<bool> TryLockXact(const ContextPtr& ctx, Tx& tx, std::string_view key, int64_t seed);

// Waits for the session lock with a fixed number.
Status LockSession(const ContextPtr& ctx, Connection& conn, int64_t number);
// Takes the session lock if free; false if another session holds it.
Result<bool> TryLockSession(const ContextPtr& ctx, Connection& conn, int64_t number);
// Releases one hold of the session lock. NotFound when this session held none.
Status UnlockSession(const ContextPtr& ctx, Connection& conn, int64_t number);

}  // namespace korvane::pg
