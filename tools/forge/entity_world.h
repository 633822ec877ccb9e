// EntityWorld: the forged server's entity list, sending only what changed.
//
// Entities are created at a chosen index with a class from the template;
// Set() records a property value and queues it only when it differs from
// what the client already holds, so every packet is a true delta. Flush()
// moves the queued creates, updates and deletes into one packet entities
// message. Handles use the engine's packing (serial above 14 index bits).
// Unknown property names throw std::invalid_argument: a forge bug, not
// input to tolerate. Not thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "entity_writer.h"
#include "template_demo.h"

namespace korvane::forge {

class EntityWorld {
 public:
  explicit EntityWorld(const TemplateDemo& t) : template_(t) {}

  // Creates an entity of `class_name` at `index` (replacing any there),
  // carrying every property the template's live entity of the class
  // carries, with its values, except the lists the forge keeps itself
  // (weapons, attributes, fire patches, team members). Returns its handle.
  // Throws std::invalid_argument for unknown classes.
  uint64_t Create(int32_t index, const std::string& class_name);
  // Creates an entity of the recording's world as it was: its serial and
  // exactly `props` (no class defaults).
  uint64_t CreateAs(int32_t index, const std::string& class_name, uint32_t serial,
                    const std::vector<std::pair<std::string, PropValue>>& props);
  void Delete(int32_t index);
  bool Exists(int32_t index) const { return entities_.count(index) != 0; }
  uint64_t Handle(int32_t index) const;
  bool HasProperty(int32_t index, const std::string& name) const;

  void Set(int32_t index, const std::string& name, const PropValue& v);
  void SetInt(int32_t index, const std::string& name, int32_t v) { Set(index, name, PropValue::Of(demo::Value::Int32(v))); }
  void SetUInt(int32_t index, const std::string& name, uint64_t v) { Set(index, name, PropValue::Of(demo::Value::UInt64(v))); }
  void SetFloat(int32_t index, const std::string& name, float v) { Set(index, name, PropValue::Of(demo::Value::Float(v))); }
  void SetBool(int32_t index, const std::string& name, bool v) { Set(index, name, PropValue::Of(demo::Value::Bool(v))); }
  // Sets the length of the table that holds the element property
  // `element_name` ("list.0000.field"): a class may have several tables of
  // one name, and the length must be the one of the table the elements
  // resolve into.
  void SetTableLength(int32_t index, const std::string& element_name, uint64_t n);
  // Sets the property only when the class has it (fields vary by build).
  void SetIfKnown(int32_t index, const std::string& name, const PropValue& v);
  // CBodyComponent cell and offset coordinates of a world position.
  void SetPosition(int32_t index, float x, float y, float z);

  // Writes everything queued since the last flush into *out; returns false
  // when nothing changed.
  bool Flush(PacketEntitiesBuilder* out);

 private:
  struct Ent {
    const demo::Serializer* serializer = nullptr;
    int32_t class_id = 0;
    uint32_t serial = 0;
    bool created = false;  // the create is still queued
    std::unordered_map<std::string, PropValue> sent;
    std::vector<PropWrite> pending;
  };
  const demo::FieldPath& PathOf(const Ent& e, const std::string& name);

  const TemplateDemo& template_;
  std::map<int32_t, Ent> entities_;
  std::vector<int32_t> deleted_;
  std::map<int32_t, uint32_t> serials_;
  std::map<std::pair<const demo::Serializer*, std::string>, demo::FieldPath> paths_;
};

}  // namespace korvane::forge
