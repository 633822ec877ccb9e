// Field path decoding: the list of properties an entity update changes.
//
// An update starts with a sequence of Huffman-coded operations (40 symbols,
// weights fixed by the engine) that move a cursor through the serializer's
// nested fields; after each operation except "finish" the cursor names one
// changed property. ReadFieldPaths decodes that sequence. Depth and count are
// bounded; a cursor that would leave [0, 7) levels throws DecodeError.
// Thread-safe: the code table is built once and never changed.
#pragma once

#include <cstdint>
#include <vector>

#include "demo/bit_reader.h"
#include "demo/serializer.h"

namespace korvane::demo {

// Upper bound on the properties one update may change.
constexpr size_t kMaxPathsPerUpdate = 1 << 16;

// Decodes field paths until the finish symbol; fills (*paths)[0..n) and
// returns n. The vector only grows, so it can be reused across updates.
size_t ReadFieldPaths(BitReader& r, std::vector<FieldPath>* paths);
// The same from (*paths)[at] on: fills (*paths)[at..at + n) and returns n
// (at <= paths->size()).
size_t ReadFieldPaths(BitReader& r, std::vector<FieldPath>* paths, size_t at);

// The Huffman code of an operation, for tests: bits in reading order
// (first bit read = lowest bit) and the code length.
struct FieldPathCode {
  uint32_t bits;
  uint32_t length;
};
FieldPathCode FieldPathOpCode(int op);

}  // namespace korvane::demo
