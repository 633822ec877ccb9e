#include "app/pipeline/answer_bytes.h"

namespace korvane::app {

int64_t MemoryOf(const KeptWindow& kept) {
  auto heap = [](const std::string& s) {
    return s.capacity() > std::string().capacity() ? static_cast<int64_t>(s.capacity()) + 1 : 0;
  };
  int64_t n = static_cast<int64_t>(sizeof kept) +
              static_cast<int64_t>(kept.segment_keys.capacity() * sizeof(std::string) +
                                   kept.segments.capacity() * sizeof(kept.segments[0]));
  for (const auto& k : kept.segment_keys) n += heap(k);
  if (kept.file) n += static_cast<int64_t>(sizeof *kept.file + kept.file->size());
  if (kept.bytes) {
    const AnswerBytes& a = *kept.bytes;
    n += static_cast<int64_t>(sizeof a + a.pieces.capacity() * sizeof(std::string_view));
    for (const auto& s : a.owned) n += static_cast<int64_t>(sizeof s) + heap(s);
  }
  return n;
}

}  // namespace korvane::app
