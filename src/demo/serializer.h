// Serializers: the game's flattened send tables.
//
// The send tables frame carries one protobuf message with every serializer
// (a named, versioned list of fields), a symbol table and the fields. Each
// field gets a model: a simple value, a fixed array of values, a pointer to
// one nested serializer (with a presence bit; polymorphic on newer builds),
// a variable-length array of values, or a variable-length array of nested
// serializers. A field path (up to seven indexes) walks this structure.
// Property names are the field names joined with dots; array elements add
// their index as four digits ("m_Attributes.0003.m_iRawValue32").
// A SerializerSet is immutable once built and may be read from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "demo/field_decoder.h"

namespace korvane::demo {

// A path to one property: indexes[0..last].
struct FieldPath {
  static constexpr int kMaxDepth = 7;
  std::array<int32_t, kMaxDepth> indexes{};
  int32_t last = 0;

  bool operator==(const FieldPath& o) const {
    if (last != o.last) return false;
    for (int i = 0; i <= last; ++i) {
      if (indexes[static_cast<size_t>(i)] != o.indexes[static_cast<size_t>(i)]) return false;
    }
    return true;
  }
};

enum class FieldModel : uint8_t { kSimple, kFixedArray, kFixedTable, kVariableArray, kVariableTable };

struct Serializer;

// Names and types are views into the send tables data that the owning
// SerializerSet keeps.
struct Field {
  std::string_view name;
  std::string_view type;  // as declared, e.g. "CNetworkUtlVectorBase< CHandle< CBaseEntity > >"
  std::string_view encoder;
  FieldModel model = FieldModel::kSimple;
  Decoder decoder;   // the value, or each element of an array
  int32_t count = 0; // length of a fixed array
  const Serializer* serializer = nullptr;     // nested tables
  std::vector<const Serializer*> polymorphic; // type index i selects polymorphic[i - 1]
};

// What decoding an update needs of a field, kept small and side by side
// in its serializer so that the entity update loop touches one short
// array rather than a large Field per property.
struct FieldInfo {
  Decoder decoder;
  FieldModel model = FieldModel::kSimple;
  bool polymorphic = false;  // field->polymorphic is not empty
  int32_t count = 0;
  const Serializer* serializer = nullptr;
  const Field* field = nullptr;
};

struct Serializer {
  std::string name;
  int32_t version = 0;
  std::vector<const Field*> fields;

  // What decoding an update needs of each field, in field order. Empty
  // until Prepare, which an entity calls before it decodes anything: a
  // recording sends thousands of serializers and instantiates a few hundred.
  const std::vector<FieldInfo>& infos() const { return infos_; }
  // Fills infos() of this serializer and of every serializer nested in it,
  // once each; safe to call from several threads.
  void Prepare() const;

  // The path of a full dotted property name, or nullopt when unknown.
  std::optional<FieldPath> Resolve(std::string_view name) const;
  // The dotted name of a path; empty when the path does not fit.
  std::string NameOf(const FieldPath& path) const;
  // The index of the field with this name, or -1.
  int32_t IndexOf(std::string_view field_name) const;

 private:
  // Built on the first look-up by name: a recording holds thousands of
  // serializers and a reader asks about a few dozen.
  mutable std::once_flag index_once_;
  mutable std::unordered_map<std::string_view, int32_t> index_by_name_;
  mutable std::once_flag infos_once_;
  mutable std::vector<FieldInfo> infos_;
};

class SerializerSet {
 public:
  // Parses the payload of a send tables frame. Throws DecodeError when it is
  // malformed (bad symbol or field references, unparsable types).
  static std::unique_ptr<SerializerSet> Parse(std::string_view send_tables_data);

  // The latest serializer with this name, or null.
  const Serializer* Find(std::string_view name) const;
  size_t size() const { return serializers_.size(); }

 private:
  std::string data_;  // the serializer message; fields' names point into it
  std::deque<Field> fields_;
  std::deque<Serializer> serializers_;
  std::unordered_map<std::string_view, const Serializer*> by_name_;  // keys point into data_
};

}  // namespace korvane::demo
