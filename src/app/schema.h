// The database schema: one text of idempotent statements, applied whole at
// every start (under the schema advisory lock). New columns are added with
// ADD COLUMN IF NOT EXISTS after their table, so the same text creates a new
// database and upgrades an old one in place. Columns are never altered or dropped.
#pragma once

#include <string_view>

namespace korvane::app {

std::string_view SchemaText();

// Session advisory lock that serialises schema work across processes.
inline constexpr long long kSchemaLock = 302730;

}  // namespace korvane::app
