// The game's console log as the local features read it (see
// platform/host/console_log.h for the reading rules). Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/host/console_log.h"
#include "platform/result.h"

namespace korvane::app::game {

using ConsoleLog = host::ConsoleLogText;

// The last 1048576 bytes of the log at `path`, from the last "+echo <nonce>"
// when present (then `marked`). NotFound when the log is missing.
inline Result<ConsoleLog> ReadConsoleLog(const std::string& path, std::string_view nonce) {
  return host::ReadConsoleLogTail(path, nonce);
}

// The log's size now, and what was written after such a snapshot (at most
// `max_bytes`; a log rewritten since is read from its start).
inline Result<int64_t> ConsoleLogSize(const std::string& path) { return host::ConsoleLogSize(path); }
inline Result<std::string> ReadConsoleLogSince(const std::string& path, int64_t size, int64_t max_bytes = 524288) {
  return host::ReadConsoleLogFrom(path, size, max_bytes);
}

}  // namespace korvane::app::game
