// DecodeError: the one exception type thrown by the demo decoders.
//
// Deep decoders (bit reader, protobuf reader, field decoders, entity updates)
// throw it with a message that names what was being read and, where one
// exists, the bit position. DemoParser is the only place that catches it; it
// never leaves the library (callers see a Status). Safe to share between threads.
#pragma once

#include <stdexcept>
#include <string>

namespace korvane::demo {

class DecodeError : public std::runtime_error {
 public:
  explicit DecodeError(const std::string& what) : std::runtime_error(what) {}
};

// Throws DecodeError(what). Kept out of line so hot paths stay small.
[[noreturn]] void ThrowDecodeError(const std::string& what);

}  // namespace korvane::demo
