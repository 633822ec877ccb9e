// Entity encoding: the mirror of demo::EntityTable::Apply.
//
// PropValue is one property value the forge sends (owning its string).
// EncodeFields writes a property set as the decoder reads it: the field
// paths (sorted, as the engine sends them), then each value with the
// decoder its field uses. PacketEntitiesBuilder collects the creates,
// updates and deletes of one packet entities message and writes them in
// entity index order. Not thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bit_writer.h"
#include "demo/serializer.h"
#include "demo/value.h"

namespace korvane::forge {

struct PropValue {
  demo::Value value;
  std::string text;  // the string of a string value (value.str is set on use)

  static PropValue Of(demo::Value v) { return {v, {}}; }
  static PropValue String(std::string s) { return {demo::Value::String(""), std::move(s)}; }
  static PropValue Vector(float x, float y, float z);
  demo::Value Get() const;
  bool operator==(const PropValue& o) const;
};

// One property to send: its resolved path and value.
struct PropWrite {
  demo::FieldPath path;
  PropValue value;
};

// Resolves a dotted property name against a serializer. Nullopt when the
// class has no such property.
std::optional<demo::FieldPath> ResolveProperty(const demo::Serializer& s, const std::string& name);

// Writes the paths then the values of `props` (sorted here by path).
// Throws std::invalid_argument when a path does not name a value.
void EncodeFields(const demo::Serializer& s, std::vector<PropWrite> props, BitWriter& w);

// Entity data (a path list and its values, as in a baseline) without the
// properties named in `names`; every other value keeps its bits. Throws
// demo::DecodeError when `data` does not decode with `s`.
std::string WithoutProperties(const demo::Serializer& s, std::string_view data, const std::vector<std::string>& names);

class PacketEntitiesBuilder {
 public:
  explicit PacketEntitiesBuilder(uint32_t class_id_bits) : class_id_bits_(class_id_bits) {}

  void Create(int32_t index, int32_t class_id, uint32_t serial, const demo::Serializer& s, std::vector<PropWrite> props);
  void Update(int32_t index, const demo::Serializer& s, std::vector<PropWrite> props);
  void Delete(int32_t index);
  // The entity leaves the client's view but stays (only crafted faults use it).
  void Leave(int32_t index);
  bool empty() const { return entries_.empty(); }

  // The svc_PacketEntities message body. `is_delta` is false only for the
  // first message, which starts the client's entity list.
  std::string Build(bool is_delta, int32_t max_entries) const;

 private:
  uint32_t class_id_bits_;
  std::map<int32_t, BitWriter> entries_;  // index -> command and data
};

}  // namespace korvane::forge
