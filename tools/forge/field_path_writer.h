// Field path encoding: the mirror of demo::ReadFieldPaths.
//
// Writes a list of field paths as Huffman-coded cursor operations followed
// by the finish symbol. Small steps along one level use the cheap "plus"
// operations; everything else uses the two general operations (push with
// non-topological deltas, pop with non-topological deltas), which reach any
// path from any other. Stateless; thread-safe.
#pragma once

#include <span>

#include "bit_writer.h"
#include "demo/serializer.h"

namespace korvane::forge {

void WriteFieldPaths(std::span<const demo::FieldPath> paths, BitWriter& w);

}  // namespace korvane::forge
