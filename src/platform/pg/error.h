// SQLSTATE helpers for errors returned by pg::Connection, pg::Pool and pg::Tx.
//
// A statement the server refused comes back as Status::Remote whose
// remote_code() is the five-character SQLSTATE. Plain functions; thread-safe.
#pragma once

#include <string_view>

#include "platform/status.h"

namespace korvane::pg {

inline constexpr std::string_view kUniqueViolation = "23505";
inline constexpr std::string_view kForeignKeyViolation = "23503";
inline constexpr std::string_view kSerializationFailure = "40001";
inline constexpr std::string_view kDeadlockDetected = "40P01";
inline constexpr std::string_view kQueryCanceled = "57014";

// True when `s` is a server error with the given SQLSTATE.
inline bool HasSqlState(const Status& s, std::string_view sqlstate) {
  return s.IsRemote() && s.remote_code() == sqlstate;
}
inline bool IsUniqueViolation(const Status& s) { return HasSqlState(s, kUniqueViolation); }

}  // namespace korvane::pg
