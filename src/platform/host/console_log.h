// Reading the game's console log (written by the game because of -condebug).
//
// The game appends to one file for its whole life and across starts, so
// readers look only at its tail, and a session marks where its own lines begin
// by echoing its nonce at start ("+echo <nonce>" on the command line makes the
// game print that text). Functions are stateless and safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace korvane::host {

// How much of the log's end a reader looks at.
inline constexpr int64_t kConsoleLogTail = 1048576;

struct ConsoleLogText {
  std::string text;     // the tail, cut to start at the last "+echo <nonce>"
  bool marked = false;  // the nonce echo was found in the tail
};

// The last kConsoleLogTail bytes of `path`, cut to start at the last
// occurrence of "+echo " + nonce when that occurs (an empty nonce never
// marks). A log that shrinks or is rewritten while read yields what could be
// read. NotFound when the file is missing; IOError when it cannot be read.
Result<ConsoleLogText> ReadConsoleLogTail(const std::string& path, std::string_view nonce);

// The log's current size in bytes (for reading what was written since).
Result<int64_t> ConsoleLogSize(const std::string& path);

// At most `max_bytes` of the log starting at byte `offset` (what was written
// after a size snapshot). A log now shorter than `offset` (rewritten) is read
// from its start.
Result<std::string> ReadConsoleLogFrom(const std::string& path, int64_t offset, int64_t max_bytes);

}  // namespace korvane::host
