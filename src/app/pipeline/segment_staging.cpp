/*
 * Moves replay data to and from the object store. Staging encodes and uploads a round's windows
 * one after another through a single encoder, whose buffers are reused, and returns at the first
 * failed upload. Reading back wraps an open object body in a callback that counts down a byte
 * budget.
 */
#include "app/pipeline/segment_staging.h"

#include <algorithm>

#include "app/library/storage.h"
#include "app/pipeline/parse_worker.h"
#include "app/pipeline/segment_encoder.h"
#include "app/server.h"

namespace korvane::app {

Result<std::vector<StagedSegment>> StageSegments(Server& s, const ContextPtr& ctx, const std::string& prefix,
                                                 const replay::RoundData& round) {
  std::vector<StagedSegment> out;
  SegmentEncoder encoder;
  for (const auto& win : CutWindows(round)) {
    std::string gz = encoder.Encode(win.View(round));
    std::string key = prefix + std::to_string(round.number) + "/" + std::to_string(win.from) + ".json.gz";
    objstore::StringReader body(gz);
    Status st = s.s3->Put(ctx, key, "application/gzip", body, static_cast<int64_t>(gz.size()));
    if (!st.ok()) return st;
    out.push_back({win.from, win.to, key, static_cast<int64_t>(gz.size())});
  }
  return out;
}

Result<std::unique_ptr<demo::ByteSource>> OpenStoredDemo(Server& s, const ContextPtr& ctx, const std::string& key,
                                                         int64_t limit) {
  auto body = s.s3->Open(ctx, key);
  if (!body.ok()) return body.status();
  // The body is shared with the reading function, which the source owns.
  std::shared_ptr<objstore::ObjectBody> owned(std::move(*body));
  // The count sits behind a shared pointer so that copies of the callback draw on one budget, and
  // so that its const call operator can change it.
  auto left = std::make_shared<int64_t>(limit);
  auto read = [owned, left](uint8_t* out, size_t n) -> int64_t {
    if (*left <= 0) return 0;
    // With a limit of 100 and full reads of 64, the calls ask for 64, then 36, and the third
    // returns 0 as the end.
    size_t want = static_cast<size_t>(std::min<int64_t>(*left, static_cast<int64_t>(n)));
    auto got = owned->Read(reinterpret_cast<char*>(out), want);
    if (!got.ok()) return -1;
    *left -= static_cast<int64_t>(*got);
    return static_cast<int64_t>(*got);
  };
  return demo::CallbackSource(std::move(read), limit);
}

}  // namespace korvane::app
