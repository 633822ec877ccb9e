// The demo library: browser uploads straight into the store (create, sign
// parts, status, complete), and listing, reading, retrying, downloading and
// deleting demos. Every route is authenticated and scoped to its owner.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/context.h"
#include "platform/result.h"

namespace korvane::pg {
class Connection;
class Row;
}  // namespace korvane::pg

namespace korvane::app {

class Server;
class Router;

// A demo as clients see it, read from a demos row.
struct Demo {
  std::string id;
  std::string name;
  std::string source;
  int64_t bytes = 0;
  std::string status;
  int progress = 0;
  std::string error;
  std::chrono::system_clock::time_point created;
  std::string map;           // from the parsed match; empty before
  std::string duplicate_of;  // empty when none
  std::string key;           // object key (not shown)
  std::optional<std::string> upload_id;  // not shown

  nlohmann::ordered_json ToJson() const;
};

// The twelve columns every demo query selects, in Demo's order.
inline constexpr const char* kDemoColumns =
    "id, name, source, bytes, status, progress, error, created_at, coalesce(match->>'map', ''), "
    "coalesce(duplicate_of, ''), object_key, upload_id";

Demo ReadDemo(const pg::Row& row);

// The owner's non-deleted demo `id`, row-locked when `lock`; NotFound when
// there is none (another account's demo looks the same).
Result<Demo> LookupDemo(const ContextPtr& ctx, pg::Connection& db, const std::string& id, const std::string& owner,
                        bool lock);

// `text` as a positive integer, or 400 "无效的<label>".
Result<int64_t> ParsePositive(const std::string& text, const std::string& label);

// The file name as stored: last path element (backslashes count as
// separators; "." when empty), trimmed.
std::string NormalizeDemoName(const std::string& name);

// Time as RFC 3339 with the fraction's trailing zeros dropped, in UTC.
std::string Rfc3339(std::chrono::system_clock::time_point t);

void RegisterDemoRoutes(Server& s, Router& r);

}  // namespace korvane::app
