// A round window's finished answer, and the same answer kept for the next
// request of that window.
//
// A replay asks for the same windows again and again (every viewer of a
// round, every seek back). The answer is fixed by the window asked, the
// round's header, the segment objects the window touches (never rewritten:
// a new parse publishes under new keys) and the window's events. The rows
// change only with the demo's replay version, which the database moves on
// every change of them, so an answer kept with the version it was made at is
// still exact while the demo shows that version. The statement still runs on
// every request: the session and the demo's access are never taken from here.
// Immutable once built; shared between the requests that send it.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/pipeline/segment_text.h"
#include "platform/memory_file.h"

namespace korvane::app {

// The answer's body as it goes out: `pieces` in order, each either one of
// `owned` or a view into the sendable form of one of `segments`, which must
// stay alive while the pieces are read.
struct AnswerBytes {
  std::vector<std::string_view> pieces;
  std::deque<std::string> owned;  // a deque: its elements never move, the views stay valid
  uint64_t length = 0;            // bytes on the wire
};

// An answer as sent: its pieces (with the segments they point into), or a
// memory file holding all its bytes.
struct BuiltAnswer {
  std::shared_ptr<const AnswerBytes> bytes;
  std::vector<std::shared_ptr<const SegmentText>> segments;
  std::shared_ptr<const MemoryFile> file;
};

// A finished answer with the demo's replay version it was made at (see the
// schema: any change of the demo's replay rounds, segments or events gives a
// new version). Its bytes are kept in a memory file, which the connection
// sends without copying; where there are no such files, as the pieces, with
// the segments they point into. It does not keep those segments alive: their
// own cache entries do, and such an answer is of use only while they all are.
struct KeptWindow {
  int64_t version = 0;
  std::shared_ptr<const MemoryFile> file;
  std::shared_ptr<const AnswerBytes> bytes;
  std::vector<std::string> segment_keys;
  std::vector<std::weak_ptr<const SegmentText>> segments;
};

// The bytes a kept window holds of its own (not the segments').
int64_t MemoryOf(const KeptWindow& kept);

}  // namespace korvane::app
