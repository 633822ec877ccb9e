// Reading PNG images one after another from a pipe (FFmpeg's image2pipe
// output): each frame is the 8-byte PNG signature and the chunks up to and
// including IEND. Used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/result.h"

namespace korvane::app::game {

// The largest frame accepted.
inline constexpr size_t kMaxPngFrame = 33554432;

class PngFrameReader {
 public:
  // Reads from `fd` (borrowed; must outlive the reader) through a 64 KiB buffer.
  explicit PngFrameReader(int fd) : fd_(fd) {}

  // The next whole frame. Gives up with DeadlineExceeded once `deadline`
  // passes, or Cancelled once `stop` answers true (asked a few times a
  // second). Unavailable at the end of the stream ("end of frames" when it
  // ends between frames), Corruption for "invalid PNG signature", "CS2 frame
  // is too large" (a frame that would grow past kMaxPngFrame) or a frame cut
  // short.
  Result<std::string> Next(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& stop);

 private:
  // Makes at least `n` bytes available after pos_; false with `err` set when not.
  bool Fill(size_t n, std::chrono::steady_clock::time_point deadline, const std::function<bool()>& stop, Status* err);

  int fd_;
  std::string buf_;  // read but not yet handed out, from pos_
  size_t pos_ = 0;
};

}  // namespace korvane::app::game
