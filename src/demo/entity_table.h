// EntityTable: the client's entity list, kept current from packet entities
// messages.
//
// Each message lists updated entity slots: create (class, serial, then the
// class baseline and the sent properties), update, leave (the entity stays
// but is inactive) and delete. Changes are collected while the message is
// applied and reported afterwards, so observers always see a consistent
// list. Deleted entities stay alive until ReleaseDeleted(). Entity indexes,
// class ids and array sizes are bounded. Not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "demo/demo_messages.h"
#include "demo/entity.h"
#include "demo/serializer.h"
#include "demo/strict_log.h"

namespace korvane::demo {

enum EntityOp : uint8_t {
  kEntityCreated = 1,
  kEntityEntered = 2,  // (re)entered the client's view
  kEntityUpdated = 4,
  kEntityLeft = 8,
  kEntityDeleted = 16,
};

struct EntityChange {
  uint8_t ops = 0;  // EntityOp bits
  Entity* entity = nullptr;
  // Range in the changed-path buffer: the properties this message set (for a
  // created entity: those sent with it, not its baseline).
  size_t paths_begin = 0;
  size_t paths_end = 0;
};

class EntityTable {
 public:
  EntityTable() = default;
  EntityTable(const EntityTable&) = delete;
  EntityTable& operator=(const EntityTable&) = delete;

  // Installs the server classes (from class info) and their serializers.
  void SetClasses(const std::vector<ServerClassInfo>& classes, const SerializerSet& serializers);
  // The bit width of class ids in create commands, from the server's class count.
  void SetMaxClasses(int32_t max_classes);
  // Sets a class's baseline data (the instancebaseline string table).
  void SetBaseline(int32_t class_id, std::string_view data);

  // Applies one message. Appends the changes in message order to *changes and
  // their property paths to *paths. Throws DecodeError on malformed data.
  void Apply(const PacketEntitiesView& msg, std::vector<EntityChange>* changes, std::vector<FieldPath>* paths);
  // With a log, Apply also files what the game never sends (a create over
  // a live entity, an update of one that left, a delete of one that is not
  // there, a field path outside its serializer, data left over) and reads
  // on. Borrowed; null (the default) turns the checks off.
  void set_strict(StrictLog* log) { strict_ = log; }
  // Frees the entities deleted by the last Apply.
  void ReleaseDeleted() { graveyard_.clear(); }

  // The entity at `index`, or null.
  const Entity* Get(int32_t index) const;
  // The entity a handle refers to (index and serial must match), or null.
  const Entity* FromHandle(uint64_t handle) const;
  const std::vector<std::unique_ptr<Entity>>& entities() const { return entities_; }
  const ServerClass* FindClass(int32_t id) const;
  const std::vector<ServerClass>& classes() const { return classes_; }

 private:
  const Entity& Baseline(int32_t class_id, const ServerClass& cls);
  void ReadFields(Entity& e, BitReader& r, std::vector<FieldPath>* paths);
  // Files the first of paths[begin..] that lies outside e's serializer.
  void CheckPaths(const Entity& e, const std::vector<FieldPath>& paths, size_t begin);

  // Property slots one message (or one baseline) may create.
  static constexpr uint64_t kGrowthBudget = uint64_t{1} << 23;
  uint64_t budget_ = kGrowthBudget;

  std::vector<ServerClass> classes_;  // indexed by class id
  uint32_t class_id_bits_ = 0;
  struct BaselineSlot {
    std::string data;
    std::unique_ptr<Entity> decoded;
    uint64_t nodes = 0;  // property slots in `decoded`, charged on every copy
  };
  std::unordered_map<int32_t, BaselineSlot> baselines_;
  std::vector<std::unique_ptr<Entity>> entities_;
  std::vector<std::unique_ptr<Entity>> graveyard_;
  std::vector<FieldPath> scratch_paths_;
  bool full_update_seen_ = false;
  StrictLog* strict_ = nullptr;
};

}  // namespace korvane::demo
