// A replay segment kept ready to be sent: its frames as final answer bytes.
//
// A round window answer is mostly the frames of whole segments, unchanged
// from one request to the next; writing them as JSON (and compressing them)
// per request costs far more than copying them. This form holds each frame's
// JSON text once, HTML-escaped as answers are, and the same frames already
// deflated in pieces that can be spliced into a gzip answer; the small parts
// that do depend on the window (trails, effects) stay decoded.
// Immutable once built; shared between requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "replay/model/model.h"

namespace korvane::app {

// Raw deflate bytes that end on a byte boundary without a final block, so
// pieces compressed apart can follow each other in one stream; `crc` and
// `length` are those of the uncompressed bytes.
struct DeflatePiece {
  std::string bytes;
  uint32_t crc = 0;
  uint64_t length = 0;
};

struct SegmentText {
  // The frames' JSON texts joined by commas, each frame written and escaped
  // exactly as inside a whole answer.
  std::string frames;
  // Per frame: its ms and where its text starts in `frames`.
  struct FrameAt {
    int64_t ms;
    size_t offset;
  };
  std::vector<FrameAt> at;
  // True when the frames are in strictly increasing time order; splicing
  // relies on it (a merge then keeps a tail of the frames in one piece).
  bool ordered = true;
  // The segment's trails and effects; its frames are left empty.
  replay::Segment rest;
  // first is frame 0 deflated (an answer's frames start with it when the
  // segment is the first with frames); lead[i] is "," + frame i deflated,
  // for the first kLeadFrames frames; body is "," + the frames after those,
  // joined, deflated (empty when none).
  static constexpr size_t kLeadFrames = 4;
  DeflatePiece first;
  std::vector<DeflatePiece> lead;
  DeflatePiece body;

  // Frame i's text.
  std::string_view Frame(size_t i) const;
  // "," + frames i..end (i >= 1), as stored.
  std::string_view CommaTail(size_t i) const;
};

// Builds the sendable form of a decoded segment (frames are copied out of
// `segment`'s text, not kept decoded).
SegmentText MakeSegmentText(const replay::Segment& segment);

// Raw deflate of `text` ending in a full flush (no final block), at `level`.
DeflatePiece DeflateFlushed(std::string_view text, int level);

// The bytes the form holds in memory, every heap block by capacity.
int64_t MemoryOf(const SegmentText& text);

}  // namespace korvane::app
