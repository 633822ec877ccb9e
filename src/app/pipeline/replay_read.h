// Reading published replays: the match, any time window of a round (segments
// merged with the round's events) and the stored findings. Read-only; safe
// from any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/result.h"
#include "replay/model/model.h"

namespace korvane::app {

class Server;
class Router;

// The match of a ready, non-deleted demo; NotFound otherwise.
Result<replay::Match> GetMatch(Server& s, const ContextPtr& ctx, const std::string& demo_id);

// Round `number` with the frames, trails and effects of every segment that
// overlaps [from, to] (to = 0: the whole round) and the events inside it.
Result<replay::RoundData> LoadRound(Server& s, const ContextPtr& ctx, const std::string& demo_id, int number,
                                    int64_t from, int64_t to);

// One gzip-compressed segment object, at most 32 MiB once decompressed.
Result<replay::Segment> ReadSegment(Server& s, const ContextPtr& ctx, const std::string& key);

// The part of [from, to] (to = 0: the whole round) inside the round, as
// {lower, upper}; 400 when the two do not meet.
Result<std::pair<int64_t, int64_t>> WindowInRound(const replay::Round& round, int64_t from, int64_t to);

// Merges segments read in time order into `out` (see the read rules: frames
// only when later, trails by id with later points, effects once and only
// when they overlap [lower, upper]).
void MergeSegment(const replay::Segment& seg, int64_t lower, int64_t upper, replay::Segment* out);

void RegisterReplayRoutes(Server& s, Router& r);

}  // namespace korvane::app
