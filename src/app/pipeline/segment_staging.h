// Staging a round's segments under a run prefix, and reading a stored demo
// back for a parse: the pieces the parse job's round staging shares with the
// refresh jobs. Safe to call from several threads with different rounds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "demo/byte_source.h"
#include "platform/context.h"
#include "platform/result.h"
#include "replay/model/model.h"

namespace korvane::s3 {
class ObjectBody;
}

namespace korvane::app {

class Server;

// One uploaded segment: its window in the round, its key and stored size.
struct StagedSegment {
  int64_t from = 0;
  int64_t to = 0;
  std::string key;
  int64_t bytes = 0;
};

// Cuts `round` into its windows and uploads each, gzip-compressed, as
// `prefix` + round + "/" + from + ".json.gz". On failure the segments already
// uploaded stay under the prefix: the caller owns the prefix's clean-up.
Result<std::vector<StagedSegment>> StageSegments(Server& s, const ContextPtr& ctx, const std::string& prefix,
                                                 const replay::RoundData& round);

// The demo object `key` as a parse input that ends after `limit` bytes (the
// row's size), so a store answering with more cannot make the parse read on.
Result<std::unique_ptr<demo::ByteSource>> OpenStoredDemo(Server& s, const ContextPtr& ctx, const std::string& key,
                                                         int64_t limit);

}  // namespace korvane::app
