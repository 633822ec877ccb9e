/*
 * Decodes entity messages from a bit stream into a slot list indexed by entity index. Classes must
 * be installed before baselines, because installing them clears baselines and entities. A create
 * copies its class's decoded baseline and then applies the sent fields on top, while an update
 * applies fields to the entity already in the slot. Baseline decoding and entity updates share one
 * path reader and one growth budget, which is reset for each message.
 */
#include "demo/entity_table.h"

#include <cmath>

#include "demo/bit_reader.h"
#include "demo/field_path.h"

namespace korvane::demo {
namespace {

// Width of the serial in a create command; FromHandle masks with the same width.
constexpr int kSerialBits = 17;
constexpr int32_t kMaxClasses = 1 << 16;

}  // namespace

void EntityTable::SetClasses(const std::vector<ServerClassInfo>& classes, const SerializerSet& serializers) {
  // Entities point at their classes; a new class list starts a new world.
  entities_.clear();
  baselines_.clear();
  classes_.clear();
  int32_t max_id = -1;
  for (const ServerClassInfo& c : classes) {
    // The lists are already cleared here, so a throw leaves no classes or entities installed.
    if (c.id < 0 || c.id >= kMaxClasses) throw DecodeError("class id out of range");
    max_id = std::max(max_id, c.id);
  }
  // Ids may have gaps: ids 0 and 3 give four slots, and FindClass treats the unnamed 1 and 2 as
  // unknown. An empty list gives size 0.
  classes_.resize(static_cast<size_t>(max_id + 1));
  for (const ServerClassInfo& c : classes) {
    ServerClass& sc = classes_[static_cast<size_t>(c.id)];
    sc.id = c.id;
    sc.name = c.network_name;
    sc.serializer = serializers.Find(c.network_name);
  }
  // A width that is already set is kept; otherwise the table size serves as the class count.
  if (class_id_bits_ == 0) SetMaxClasses(static_cast<int32_t>(classes_.size()));
}

void EntityTable::SetMaxClasses(int32_t max_classes) {
  if (max_classes <= 0) return;
  // The bit length of the count itself: 255 gives 8 bits, 256 gives 9.
  class_id_bits_ = static_cast<uint32_t>(std::floor(std::log2(static_cast<double>(max_classes)))) + 1;
}

void EntityTable::SetBaseline(int32_t class_id, std::string_view data) {
  BaselineSlot& slot = baselines_[class_id];
  // Identical data keeps the decoded prototype; changed data drops it, and the next create of the
  // class decodes again.
  if (slot.data == data && slot.decoded) return;
  slot.data.assign(data);
  slot.decoded.reset();
}

const ServerClass* EntityTable::FindClass(int32_t id) const {
  if (id < 0 || static_cast<size_t>(id) >= classes_.size() || classes_[static_cast<size_t>(id)].name.empty()) {
    return nullptr;
  }
  return &classes_[static_cast<size_t>(id)];
}

const Entity* EntityTable::Get(int32_t index) const {
  if (index < 0 || static_cast<size_t>(index) >= entities_.size()) return nullptr;
  return entities_[static_cast<size_t>(index)].get();
}

const Entity* EntityTable::FromHandle(uint64_t handle) const {
  // Without this test the value would split into index 16383 and serial 1023 and could match a
  // real entity.
  if (handle == kInvalidHandle) return nullptr;
  const Entity* e = Get(static_cast<int32_t>(handle & kEntityIndexMask));
  if (!e || (handle >> kEntityIndexBits) != (e->serial() & ((1u << kSerialBits) - 1))) return nullptr;
  return e;
}

// All paths of an update come before its values in the stream, so they are read as a batch. New
// paths go after those already in the list, and the span is taken only after the resize, which may
// move the storage.
void EntityTable::ReadFields(Entity& e, BitReader& r, std::vector<FieldPath>* paths) {
  // The paths are decoded straight into the caller's list when there is one.
  std::vector<FieldPath>* into = paths ? paths : &scratch_paths_;
  size_t at = paths ? paths->size() : 0;
  size_t n = ReadFieldPaths(r, into, at);
  into->resize(at + n);
  e.ApplyUpdates(std::span<const FieldPath>(into->data() + at, n), r, &budget_);
}

const Entity& EntityTable::Baseline(int32_t class_id, const ServerClass& cls) {
  BaselineSlot& slot = baselines_[class_id];
  if (!slot.decoded) {
    auto proto = std::make_unique<Entity>(-1, 0, &cls);
    if (!slot.data.empty()) {
      BitReader r(slot.data);
      // Decoding runs on its own budget, so the message that first needs a class does not pay for
      // it. The amount spent is kept in nodes and charged for each copy.
      uint64_t outer = budget_;
      budget_ = kGrowthBudget;
      ReadFields(*proto, r, nullptr);
      slot.nodes = kGrowthBudget - budget_;
      budget_ = outer;
    }
    slot.decoded = std::move(proto);
  }
  return *slot.decoded;
}

void EntityTable::Apply(const PacketEntitiesView& msg, std::vector<EntityChange>* changes,
                        std::vector<FieldPath>* paths) {
  // Full (non-delta) updates repeat state we already hold from the deltas;
  // only the first one, which starts the entity list, is applied.
  if (!msg.is_delta) {
    if (full_update_seen_) return;
    full_update_seen_ = true;
  }
  if (msg.updated_entries < 0 || msg.updated_entries > kMaxEntities) throw DecodeError("bad entity update count");
  BitReader r(msg.entity_data);
  budget_ = kGrowthBudget;
  // Entries store the gap from the previous index: from -1, gaps 0, 0 and 3 reach indexes 0, 1 and
  // 5. Indexes strictly increase, so a message visits a slot at most once.
  int64_t index = -1;
  for (int32_t n = 0; n < msg.updated_entries; ++n) {
    index += int64_t{r.ReadUBitVar()} + 1;
    if (index >= kMaxEntities) throw DecodeError("entity index " + std::to_string(index) + " out of range");
    uint32_t cmd = r.ReadBits(2);
    // Growing must come before taking the slot reference, which a resize would invalidate.
    if (static_cast<size_t>(index) >= entities_.size()) entities_.resize(static_cast<size_t>(index) + 1);
    std::unique_ptr<Entity>& slot = entities_[static_cast<size_t>(index)];
    EntityChange change;
    change.paths_begin = paths->size();
    // The two command bits read as 0 update, 1 leave, 2 create, 3 delete.
    if ((cmd & 1) == 0 && (cmd & 2) != 0) {
      int32_t class_id = static_cast<int32_t>(r.ReadBits(class_id_bits_));
      uint32_t serial = r.ReadBits(kSerialBits);
      // The value is unused but must be consumed, since the field paths follow it.
      r.ReadVarUInt32();
      const ServerClass* cls = FindClass(class_id);
      if (!cls) throw DecodeError("entity " + std::to_string(index) + " of unknown class " + std::to_string(class_id));
      if (slot) {
        if (strict_) strict_->Add(static_cast<int32_t>(index), "create over a live entity that was not deleted");
        // A create over a live slot replaces that entity: report its deletion first.
        changes->push_back({kEntityLeft | kEntityDeleted, slot.get(), paths->size(), paths->size()});
        graveyard_.push_back(std::move(slot));
      }
      const Entity& baseline = Baseline(class_id, *cls);
      // The extra one means that even a create from an empty baseline uses budget.
      uint64_t cost = baselines_[class_id].nodes + 1;
      if (cost > budget_) throw DecodeError("entity message creates too many properties");
      budget_ -= cost;
      slot = Entity::CopyOf(baseline, static_cast<int32_t>(index), serial);
      ReadFields(*slot, r, paths);
      if (strict_) CheckPaths(*slot, *paths, change.paths_begin);
      change.ops = kEntityCreated | kEntityEntered;
    } else if ((cmd & 1) == 0) {
      // When the low bit is set the entry ends here, with no fields to read and no change
      // reported.
      if (msg.has_pvs_vis_bits > 0 && (r.ReadBits(2) & 1) != 0) continue;
      if (!slot) throw DecodeError("update of missing entity " + std::to_string(index));
      change.ops = kEntityUpdated;
      if (!slot->active()) {
        if (strict_) strict_->Add(static_cast<int32_t>(index), "update of an entity that left without a new create");
        slot->set_active(true);
        change.ops |= kEntityEntered;
      }
      ReadFields(*slot, r, paths);
      if (strict_) CheckPaths(*slot, *paths, change.paths_begin);
    } else {
      if (!slot || !slot->active()) {
        if (strict_) {
          strict_->Add(static_cast<int32_t>(index), std::string(!slot ? "delete of a missing entity" : "delete of an entity that already left"));
        }
        continue;
      }
      change.ops = kEntityLeft;
      slot->set_active(false);
      if (cmd & 2) change.ops |= kEntityDeleted;
    }
    change.entity = slot.get();
    change.paths_end = paths->size();
    changes->push_back(change);
    // Moving the pointer leaves the object where it is, so change.entity stays valid until
    // ReleaseDeleted.
    if (change.ops & kEntityDeleted) graveyard_.push_back(std::move(slot));
  }
  // The writer pads the last byte with zero bits, nothing more.
  if (strict_ && r.bits_left() >= 8) {
    strict_->Add(-1, "entity data: " + std::to_string(r.bits_left()) + " bits left after " +
                         std::to_string(msg.updated_entries) + " entries");
  }
}

void EntityTable::CheckPaths(const Entity& e, const std::vector<FieldPath>& paths, size_t begin) {
  // Runs after the whole update is applied, so paths are judged against the final array lengths.
  for (size_t i = begin; i < paths.size(); ++i) {
    if (const char* why = e.CheckPath(paths[i])) {
      strict_->Add(e.index(), std::string(why) + " (" + e.class_name() + ")");
      return;
    }
  }
}

}  // namespace korvane::demo
