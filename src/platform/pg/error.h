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

// SQLSTATEs of the connection itself, which the pool also gives to the
// connection failures it notices on its own side.
inline constexpr std::string_view kConnectionFailure = "08006";
inline constexpr std::string_view kCannotConnect = "08001";
inline constexpr std::string_view kConnectionGone = "08003";

// True when `s` says that the database connection was lost or could not be
// made (a server restart or shutdown, a network failure), not that a
// statement failed: the same work may well succeed on a new connection.
inline bool IsConnectionLost(const Status& s) {
  if (s.code() != Status::Code::kUnavailable && !s.IsRemote()) return false;
  const std::string& code = s.remote_code();
  return (code.size() == 5 && code.compare(0, 2, "08") == 0) || code == "57P01" || code == "57P02" ||
         code == "57P03";
}

}  // namespace korvane::pg
