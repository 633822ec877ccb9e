// A round window's finished answer, and the same answer kept for the next
// request of that window.
//
// A replay asks for the same windows again and again (every viewer of a
// round, every seek back). The answer is fixed by the window asked, the
// round's header, the segment objects the window touches (never rewritten:
// a new parse publishes under new keys) and the window's events; all but the
// segments come back from the request's one statement anyway, so an answer
// kept with those texts is still exact whenever they compare equal. The
// statement still runs on every request: the session and the demo's access
// are never taken from here.
// Immutable once built; shared between the requests that send it.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/pipeline/segment_text.h"

namespace korvane::app {

// The answer's body as it goes out: `pieces` in order, each either one of
// `owned` or a view into the sendable form of one of `segments`, which must
// stay alive while the pieces are read.
struct AnswerBytes {
  std::vector<std::string_view> pieces;
  std::deque<std::string> owned;  // a deque: its elements never move, the views stay valid
  uint64_t length = 0;            // bytes on the wire
};

struct BuiltAnswer {
  std::shared_ptr<const AnswerBytes> bytes;
  std::vector<std::shared_ptr<const SegmentText>> segments;
};

// A finished answer with the texts the statement returned for it (the
// round's header, the window's segment keys and its events) and the
// segments its pieces point into. It does not keep those alive: their own
// cache entries do, and the answer is of use only while they all are.
struct KeptWindow {
  std::string header, keys, events;
  std::shared_ptr<const AnswerBytes> bytes;
  std::vector<std::string> segment_keys;
  std::vector<std::weak_ptr<const SegmentText>> segments;

  bool Matches(std::string_view h, std::string_view k, std::string_view e) const {
    return header == h && keys == k && events == e;
  }
};

// The bytes a kept window holds of its own (not the segments').
int64_t MemoryOf(const KeptWindow& kept);

}  // namespace korvane::app
