// StrictLog: what a recording holds that the game itself never writes.
//
// The normal reading tolerates much that is merely odd (a delete of an
// entity that is not there, an event the descriptor list does not know,
// bytes left over after a message); a strict reading (DemoParserOptions::
// strict) also files each such finding here, with the in-game tick and the
// entity index it concerns, and reads on as the normal mode does. Used to
// hold forged recordings to what the game writes; real recordings yield no
// report. Keeps the first kMaxKept reports and counts them all. Not
// thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvane::demo {

struct StrictReport {
  uint32_t tick = 0;    // in-game tick of the packet (0 before the first)
  int32_t entity = -1;  // entity index, -1 when no entity is concerned
  std::string what;
};

class StrictLog {
 public:
  static constexpr size_t kMaxKept = 1000;

  void set_tick(uint32_t tick) { tick_ = tick; }
  void Add(int32_t entity, std::string what) {
    ++count_;
    if (reports_.size() < kMaxKept) reports_.push_back({tick_, entity, std::move(what)});
  }
  const std::vector<StrictReport>& reports() const { return reports_; }
  uint64_t count() const { return count_; }

 private:
  uint32_t tick_ = 0;
  uint64_t count_ = 0;
  std::vector<StrictReport> reports_;
};

}  // namespace korvane::demo
