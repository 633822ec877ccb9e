/*
 * Turns resolved property writes into the bit layout of entity updates. EncodeFields sorts the
 * writes, emits their paths as one list and then their values in the same order, using TargetOf to
 * find how a value is written. PacketEntitiesBuilder stores one bit string per entity index, and
 * Build joins them behind index gaps. WithoutProperties works on data already encoded: it decodes
 * to find where values begin and end, then copies the bits it keeps.
 */
#include "entity_writer.h"

#include <algorithm>
#include <stdexcept>

#include "demo/bit_reader.h"
#include "demo/entity.h"
#include "demo/field_path.h"
#include "field_encoder.h"
#include "field_path_writer.h"
#include "proto_writer.h"

namespace korvane::forge {
namespace {

using demo::Field;
using demo::FieldModel;
using demo::FieldPath;

// What a path names: a value with a decoder, an array length, or a
// pointer's presence flag.
struct Target {
  enum Kind { kValue, kLength, kPresence } kind = kValue;
  const demo::Decoder* decoder = nullptr;
  bool polymorphic = false;
};

// Walks the path down the nested serializers until a field decides how the value is written. A
// path that stops on a variable array or table means its length, and one that stops on a fixed
// table means its presence flag. An index outside the field list, or a table without a serializer,
// throws.
Target TargetOf(const demo::Serializer& root, const FieldPath& p) {
  const demo::Serializer* s = &root;
  for (int i = 0; i <= p.last; ++i) {
    int32_t idx = p.indexes[static_cast<size_t>(i)];
    if (!s || idx < 0 || static_cast<size_t>(idx) >= s->fields.size()) throw std::invalid_argument("bad field path");
    const Field& f = *s->fields[static_cast<size_t>(idx)];
    bool last = i == p.last;
    switch (f.model) {
      case FieldModel::kSimple: return {Target::kValue, &f.decoder};
      case FieldModel::kFixedArray: return {Target::kValue, &f.decoder};
      case FieldModel::kVariableArray:
        return last ? Target{Target::kLength} : Target{Target::kValue, &f.decoder};
      case FieldModel::kFixedTable:
        if (last) return {Target::kPresence, nullptr, !f.polymorphic.empty()};
        s = f.serializer;
        break;
      case FieldModel::kVariableTable:
        if (last) return {Target::kLength};
        // Together with the loop's own step this skips one level. For path 4, 2, 7 with field 4 a
        // variable table, 2 is the element and 7 is looked up in the element's serializer. Path 4,
        // 2 runs out here and reaches the throw below.
        ++i;  // the element index
        s = f.serializer;
        break;
    }
  }
  throw std::invalid_argument("field path ends inside a table");
}

bool PathLess(const FieldPath& a, const FieldPath& b) {
  for (int i = 0; i <= std::min(a.last, b.last); ++i) {
    if (a.indexes[static_cast<size_t>(i)] != b.indexes[static_cast<size_t>(i)]) {
      return a.indexes[static_cast<size_t>(i)] < b.indexes[static_cast<size_t>(i)];
    }
  }
  // A shorter path sorts before the paths it is a prefix of, so a table's length goes out ahead of
  // its elements.
  return a.last < b.last;
}

}  // namespace

PropValue PropValue::Vector(float x, float y, float z) {
  demo::Value v;
  v.type = demo::ValueType::kFloatArray;
  v.count = 3;
  v.floats[0] = x;
  v.floats[1] = y;
  v.floats[2] = z;
  return {v, {}};
}

demo::Value PropValue::Get() const {
  demo::Value v = value;
  // The string lives in text and enters the Value here, which is why operator== compares text for
  // strings.
  if (v.type == demo::ValueType::kString) v.str = text;
  return v;
}

bool PropValue::operator==(const PropValue& o) const {
  // The type counts too: an Int32 5 and a UInt64 5 differ, so switching types sends the property
  // again.
  if (value.type != o.value.type) return false;
  switch (value.type) {
    case demo::ValueType::kString: return text == o.text;
    case demo::ValueType::kFloatArray:
      return value.count == o.value.count && std::equal(value.floats, value.floats + value.count, o.value.floats);
    case demo::ValueType::kFloat: return value.f == o.value.f;
    case demo::ValueType::kBool: return value.b == o.value.b;
    case demo::ValueType::kInt32:
    case demo::ValueType::kUInt32: return value.u32 == o.value.u32;
    default: return value.u64 == o.value.u64;
  }
}

std::optional<FieldPath> ResolveProperty(const demo::Serializer& s, const std::string& name) {
  return s.Resolve(name);
}

void EncodeFields(const demo::Serializer& s, std::vector<PropWrite> props, BitWriter& w) {
  std::stable_sort(props.begin(), props.end(), [](const PropWrite& a, const PropWrite& b) { return PathLess(a.path, b.path); });
  std::vector<FieldPath> paths;
  for (const PropWrite& p : props) paths.push_back(p.path);
  // The path list is already in w when TargetOf can throw below, so the caller must discard w
  // after an exception.
  WriteFieldPaths(paths, w);
  for (const PropWrite& p : props) {
    Target t = TargetOf(s, p.path);
    demo::Value v = p.value.Get();
    int64_t n = 0;
    switch (t.kind) {
      case Target::kValue: Encode(*t.decoder, v, w); break;
      case Target::kLength:
        v.AsInteger(&n);
        w.WriteVarUInt32(static_cast<uint32_t>(n));
        break;
      case Target::kPresence:
        v.AsInteger(&n);
        w.WriteBool(n != 0);
        // This extra field follows the flag even when the flag is false.
        if (t.polymorphic) w.WriteUBitVar(0);
        break;
    }
  }
}

std::string WithoutProperties(const demo::Serializer& s, std::string_view data, const std::vector<std::string>& names) {
  std::vector<FieldPath> drop;
  for (const std::string& n : names) {
    // Names the class lacks are skipped, so one list of names can serve several classes.
    if (std::optional<FieldPath> p = s.Resolve(n)) drop.push_back(*p);
  }
  // A scratch entity consumes each value exactly as the decoder does, which
  // gives the bit range of every value.
  demo::ServerClass cls;
  cls.name = s.name;
  cls.serializer = &s;
  demo::Entity scratch(0, 0, &cls);
  demo::BitReader r(data);
  std::vector<FieldPath> paths;
  demo::ReadFieldPaths(r, &paths);
  uint64_t budget = uint64_t{1} << 23;
  std::vector<FieldPath> kept;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (const FieldPath& p : paths) {
    uint64_t start = r.position();
    // Dropped values are decoded as well, since the reader must pass over them to find where the
    // next one starts.
    scratch.ApplyUpdate(p, r, &budget);
    if (std::find(drop.begin(), drop.end(), p) != drop.end()) continue;
    kept.push_back(p);
    ranges.emplace_back(start, r.position());
  }
  BitWriter w;
  // Paths are encoded as steps from the previous path, so removing one changes the next step and
  // the list has to be written anew.
  WriteFieldPaths(kept, w);
  demo::BitReader copy(data);
  uint64_t at = 0;
  for (auto [begin, end] : ranges) {
    // Skips the old path list and dropped values in reads of at most 32 bits. With ranges 100-140
    // and 180-200 it skips 100 bits, copies 40, skips 40 and copies 20.
    for (; at < begin; at += std::min<uint64_t>(32, begin - at)) copy.ReadBits(static_cast<unsigned>(std::min<uint64_t>(32, begin - at)));
    for (; at < end;) {
      unsigned n = static_cast<unsigned>(std::min<uint64_t>(32, end - at));
      w.WriteBits(copy.ReadBits(n), n);
      at += n;
    }
  }
  w.WriteBits(0, 32);  // readers peek ahead of the last value
  return w.bytes();
}

void PacketEntitiesBuilder::Create(int32_t index, int32_t class_id, uint32_t serial, const demo::Serializer& s,
                                   std::vector<PropWrite> props) {
  // Assigning a fresh writer replaces an earlier command for this index, so the last call before
  // Build wins.
  BitWriter& w = entries_[index] = BitWriter();
  w.WriteBits(2, 2);
  w.WriteBits(static_cast<uint32_t>(class_id), class_id_bits_);
  // The serial has to fit in 17 bits, as higher bits are not written.
  w.WriteBits(serial, 17);
  w.WriteVarUInt32(0);
  EncodeFields(s, std::move(props), w);
}

void PacketEntitiesBuilder::Update(int32_t index, const demo::Serializer& s, std::vector<PropWrite> props) {
  BitWriter& w = entries_[index] = BitWriter();
  w.WriteBits(0, 2);
  EncodeFields(s, std::move(props), w);
}

void PacketEntitiesBuilder::Delete(int32_t index) {
  BitWriter& w = entries_[index] = BitWriter();
  w.WriteBits(3, 2);
}

void PacketEntitiesBuilder::Leave(int32_t index) {
  BitWriter& w = entries_[index] = BitWriter();
  w.WriteBits(1, 2);
}

std::string PacketEntitiesBuilder::Build(bool is_delta, int32_t max_entries) const {
  BitWriter data;
  int32_t last = -1;
  for (const auto& [index, entry] : entries_) {
    // Sends the number of indexes skipped since the previous entry: 3, 4 and 10 become 3, 0 and 5.
    // The map's ascending order keeps the gap from going negative, provided indexes start at 0 or
    // above.
    data.WriteUBitVar(static_cast<uint32_t>(index - last - 1));
    // Entries are joined bit by bit without padding, so the next index starts right after the last
    // bit of this one.
    data.Append(entry);
    last = index;
  }
  ProtoWriter m;
  m.Int32(1, max_entries);
  m.Int32(2, static_cast<int32_t>(entries_.size()));
  m.Bool(3, is_delta);
  m.Bytes(7, data.bytes());
  return m.Take();
}

}  // namespace korvane::forge
