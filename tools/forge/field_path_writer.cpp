#include "field_path_writer.h"

#include "demo/field_path.h"

namespace korvane::forge {
namespace {

// Operation numbers as the decoder's table orders them.
constexpr int kPlusOne = 0;
constexpr int kPlusN = 4;
constexpr int kPushNAndNonTopological = 26;
constexpr int kPopNAndNonTopological = 35;
constexpr int kFinish = 39;

void Op(int op, BitWriter& w) {
  demo::FieldPathCode c = demo::FieldPathOpCode(op);
  w.WriteBits(c.bits, c.length);
}

int32_t At(const demo::FieldPath& p, int i) { return p.indexes[static_cast<size_t>(i)]; }

// Moves the cursor from `from` to `to` with one operation.
void Step(const demo::FieldPath& from, const demo::FieldPath& to, BitWriter& w) {
  bool same_prefix = from.last == to.last;
  for (int i = 0; same_prefix && i < to.last; ++i) same_prefix = At(from, i) == At(to, i);
  int32_t delta = At(to, to.last) - At(from, from.last);
  if (same_prefix && delta >= 1 && delta <= 4) {
    Op(kPlusOne + delta - 1, w);
    return;
  }
  if (same_prefix && delta >= 5) {
    Op(kPlusN, w);
    w.WriteUBitVarFieldPath(static_cast<uint32_t>(delta - 5));
    return;
  }
  if (to.last >= from.last) {
    // Adjust the levels both share, then push the deeper ones as absolute values.
    Op(kPushNAndNonTopological, w);
    for (int i = 0; i <= from.last; ++i) {
      int32_t d = At(to, i) - At(from, i);
      w.WriteBool(d != 0);
      if (d != 0) w.WriteVarInt32(d - 1);
    }
    w.WriteUBitVar(static_cast<uint32_t>(to.last - from.last));
    for (int i = from.last + 1; i <= to.last; ++i) w.WriteUBitVarFieldPath(static_cast<uint32_t>(At(to, i)));
    return;
  }
  // Pop to the target depth (popped levels reset to zero), then adjust.
  Op(kPopNAndNonTopological, w);
  w.WriteUBitVarFieldPath(static_cast<uint32_t>(from.last - to.last));
  for (int i = 0; i <= to.last; ++i) {
    int32_t d = At(to, i) - At(from, i);
    w.WriteBool(d != 0);
    if (d != 0) w.WriteVarInt32(d);
  }
}

}  // namespace

void WriteFieldPaths(std::span<const demo::FieldPath> paths, BitWriter& w) {
  demo::FieldPath cursor;
  cursor.indexes[0] = -1;
  for (const demo::FieldPath& p : paths) {
    Step(cursor, p, w);
    cursor = p;
  }
  Op(kFinish, w);
}

}  // namespace korvane::forge
