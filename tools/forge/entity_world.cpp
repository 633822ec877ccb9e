/*
 * Tracks what the client holds for a set of entities and turns changes into delta packets. Set
 * compares a value with the entity's sent map and queues a difference in pending. Flush later
 * moves that queue into a PacketEntitiesBuilder as a create or an update. The sent map outlives a
 * flush, because later calls are measured against it. An entity must exist before its properties
 * are set, and both create methods fill theirs through Set.
 */
#include "entity_world.h"

#include <cmath>
#include <stdexcept>
#include <string_view>

#include "demo/entity.h"

namespace korvane::forge {
namespace {

// World coordinates travel as a 512-unit cell plus an offset inside it.
constexpr double kCellWidth = 512.0;
constexpr double kMaxCoord = 16384.0;

// Variable lists the forge fills itself: the template's entries would name
// entities or patches of the recording's world.
constexpr std::string_view kOwnLists[] = {"m_pWeaponServices.m_hMyWeapons", "m_Attributes", "m_firePositions",
                                          "m_bFireIsBurning", "m_aPlayers", "m_aPawns"};

// Matches a list or anything below it: m_aPlayers and m_aPlayers.0001 match, but m_aPlayersX does
// not, as the next character is not a dot. The size test comes first and keeps name[list.size()]
// in range.
bool OwnList(const std::string& name) {
  for (std::string_view list : kOwnLists) {
    if (name.size() >= list.size() && name.compare(0, list.size(), list) == 0 &&
        (name.size() == list.size() || name[list.size()] == '.')) {
      return true;
    }
  }
  return false;
}

}  // namespace

uint64_t EntityWorld::Create(int32_t index, const std::string& class_name) {
  auto id = template_.class_ids.find(class_name);
  const demo::Serializer* s = template_.SerializerOf(class_name);
  if (id == template_.class_ids.end() || !s) throw std::invalid_argument("template has no class " + class_name);
  Ent e;
  e.serializer = s;
  e.class_id = id->second;
  // Serials stay below 2^10 so handles fit the 24 bits the game uses.
  uint32_t& serial = serials_[index];
  // Gives 1 to 1000: a fresh index gets 1, 1000 wraps to 1, and 1500 left by CreateAs gives 501.
  // The changed serial keeps handles to the previous entity apart from the new one.
  serial = serial % 1000 + 1;
  e.serial = serial;
  e.created = true;
  // Replacing the whole Ent drops the old sent map and queue, so the template values below count
  // as new. It must precede Set, which looks the entity up.
  entities_[index] = std::move(e);
  auto live = template_.live.find(class_name);
  if (live != template_.live.end()) {
    for (const auto& [name, value] : live->second) {
      if (!OwnList(name)) Set(index, name, value);
    }
  }
  return Handle(index);
}

uint64_t EntityWorld::CreateAs(int32_t index, const std::string& class_name, uint32_t serial,
                               const std::vector<std::pair<std::string, PropValue>>& props) {
  auto id = template_.class_ids.find(class_name);
  const demo::Serializer* s = template_.SerializerOf(class_name);
  if (id == template_.class_ids.end() || !s) throw std::invalid_argument("template has no class " + class_name);
  Ent e;
  e.serializer = s;
  e.class_id = id->second;
  e.serial = serial;
  e.created = true;
  // Remembered so that a later Create at this index moves on from the recorded serial.
  serials_[index] = serial;
  entities_[index] = std::move(e);
  for (const auto& [name, value] : props) Set(index, name, value);
  return Handle(index);
}

void EntityWorld::Delete(int32_t index) {
  // Deleting an index with no entity queues nothing. serials_ keeps its entry, so the index does
  // not restart at serial 1.
  if (entities_.erase(index)) deleted_.push_back(index);
}

uint64_t EntityWorld::Handle(int32_t index) const {
  auto it = entities_.find(index);
  if (it == entities_.end()) return demo::kInvalidHandle;
  return (uint64_t{it->second.serial} << demo::kEntityIndexBits) | static_cast<uint32_t>(index);
}

// Caches per serializer and name. Later insertions into a std::map leave references valid, so the
// returned path can be held.
const demo::FieldPath& EntityWorld::PathOf(const Ent& e, const std::string& name) {
  auto key = std::make_pair(e.serializer, name);
  auto it = paths_.find(key);
  if (it != paths_.end()) return it->second;
  std::optional<demo::FieldPath> p = ResolveProperty(*e.serializer, name);
  if (!p) throw std::invalid_argument("class " + e.serializer->name + " has no property " + name);
  return paths_.emplace(key, *p).first->second;
}

bool EntityWorld::HasProperty(int32_t index, const std::string& name) const {
  auto it = entities_.find(index);
  return it != entities_.end() && ResolveProperty(*it->second.serializer, name).has_value();
}

void EntityWorld::Set(int32_t index, const std::string& name, const PropValue& v) {
  auto it = entities_.find(index);
  if (it == entities_.end()) throw std::invalid_argument("no entity at " + std::to_string(index));
  Ent& e = it->second;
  auto old = e.sent.find(name);
  if (old != e.sent.end() && old->second == v) return;
  // Resolved before sent is touched, so an unknown name throws without being recorded as sent.
  const demo::FieldPath& path = PathOf(e, name);
  e.sent[name] = v;
  // A path is queued once per flush: setting 100 and then 90 leaves one write of 90.
  for (PropWrite& p : e.pending) {
    if (p.path == path) {
      p.value = v;
      return;
    }
  }
  e.pending.push_back({path, v});
}

void EntityWorld::SetTableLength(int32_t index, const std::string& element_name, uint64_t n) {
  auto it = entities_.find(index);
  if (it == entities_.end()) throw std::invalid_argument("no entity at " + std::to_string(index));
  Ent& e = it->second;
  demo::FieldPath path = PathOf(e, element_name);
  // For list.0000.field the path has three indexes, so last goes from 2 to 0 and names the list
  // itself, whose value is its length.
  if (path.last < 2) throw std::invalid_argument(element_name + " is not a table element");
  path.last -= 2;  // the element's field and index
  PropValue v = PropValue::Of(demo::Value::UInt64(n));
  const std::string key = "#length of " + element_name;
  auto old = e.sent.find(key);
  if (old != e.sent.end() && old->second == v) return;
  e.sent[key] = v;
  for (PropWrite& p : e.pending) {
    if (p.path == path) {
      p.value = v;
      return;
    }
  }
  e.pending.push_back({path, v});
}

void EntityWorld::SetIfKnown(int32_t index, const std::string& name, const PropValue& v) {
  if (HasProperty(index, name)) Set(index, name, v);
}

void EntityWorld::SetPosition(int32_t index, float x, float y, float z) {
  const char* axes[3][2] = {{"CBodyComponent.m_cellX", "CBodyComponent.m_vecX"},
                            {"CBodyComponent.m_cellY", "CBodyComponent.m_vecY"},
                            {"CBodyComponent.m_cellZ", "CBodyComponent.m_vecZ"}};
  float v[3] = {x, y, z};
  for (int i = 0; i < 3; ++i) {
    // Shifting by 16384 makes cells count from zero, so coordinates must not be below -16384. For
    // x = -600 the shifted value is 15784, which gives cell 30 and offset 15784 - 15360 = 424.
    double shifted = static_cast<double>(v[i]) + kMaxCoord;
    uint32_t cell = static_cast<uint32_t>(std::floor(shifted / kCellWidth));
    SetUInt(index, axes[i][0], cell);
    SetFloat(index, axes[i][1], static_cast<float>(shifted - cell * kCellWidth));
  }
}

bool EntityWorld::Flush(PacketEntitiesBuilder* out) {
  bool any = !deleted_.empty();
  for (int32_t index : deleted_) {
    // An index deleted and created again before the flush is sent as a create alone.
    if (!entities_.count(index)) out->Delete(index);
  }
  deleted_.clear();
  for (auto& [index, e] : entities_) {
    if (e.created) {
      out->Create(index, e.class_id, e.serial, *e.serializer, std::move(e.pending));
      e.created = false;
      any = true;
    } else if (!e.pending.empty()) {
      out->Update(index, *e.serializer, std::move(e.pending));
      any = true;
    }
    e.pending.clear();
  }
  return any;
}

}  // namespace korvane::forge
