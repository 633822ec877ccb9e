// Entity: one networked game object and its decoded properties.
//
// An entity belongs to a server class (whose serializer describes its
// properties) and holds a tree of property nodes mirroring the serializer's
// nesting. Properties are read by full dotted name ("m_iHealth",
// "CBodyComponent.m_cellX", "m_pWeaponServices.m_hActiveWeapon") or by a
// field path resolved once. Entities are owned by the EntityTable and stay
// valid until they are deleted (after the delete notification has run).
// Not thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "demo/property_key.h"
#include "demo/serializer.h"
#include "demo/value.h"

namespace korvane::demo {

// Entity handles pack the index into the low 14 bits and the serial above.
constexpr int kEntityIndexBits = 14;
constexpr uint32_t kEntityIndexMask = (1u << kEntityIndexBits) - 1;
constexpr int kMaxEntities = 1 << kEntityIndexBits;
// The handle value that refers to no entity.
constexpr uint64_t kInvalidHandle = 0xFFFFFF;

struct ServerClass {
  int32_t id = 0;
  std::string name;
  const Serializer* serializer = nullptr;  // null when the send tables lack it

  // Resolves a property name once per class (cached). Nullopt when unknown.
  std::optional<FieldPath> Resolve(std::string_view name) const;
  // The same for a key, without hashing the name: the path, or null when
  // the class has no such property. The pointer stays valid until the next
  // call with a key the class has not seen.
  const FieldPath* Resolve(const PropertyKey& key) const {
    size_t id = key.id();
    if (id < by_key_.size()) {
      const Keyed& k = by_key_[id];
      if (k.state == Keyed::kPresent) return &k.path;
      if (k.state == Keyed::kAbsent) return nullptr;
    }
    return ResolveFirst(key);
  }

 private:
  const FieldPath* ResolveFirst(const PropertyKey& key) const;
  struct Keyed {
    enum : uint8_t { kUnknown, kAbsent, kPresent } state = kUnknown;
    FieldPath path;
  };
  mutable std::vector<Keyed> by_key_;  // by PropertyKey::id
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  mutable std::unordered_map<std::string, std::optional<FieldPath>, Hash, std::equal_to<>> cache_;
};

class Entity {
 public:
  // Bound on elements in one variable-length array property.
  static constexpr uint32_t kMaxArrayItems = 1 << 14;

  Entity(int32_t index, uint32_t serial, const ServerClass* cls);

  int32_t index() const { return index_; }
  uint32_t serial() const { return serial_; }
  uint64_t handle() const { return (uint64_t{serial_} << kEntityIndexBits) | static_cast<uint32_t>(index_); }
  const ServerClass& server_class() const { return *class_; }
  const std::string& class_name() const { return class_->name; }
  // False after the entity left the client's view (until it is updated again).
  bool active() const { return active_; }

  // The property's value, or nullopt when the name is unknown to the class or
  // the property was never sent. String values stay valid until the next
  // parser step.
  std::optional<Value> Get(std::string_view name) const;
  std::optional<Value> Get(const PropertyKey& key) const;
  std::optional<Value> Get(const FieldPath& path) const;
  // For strict reading: why `path`, as just applied, lies outside what the
  // class's serializer and the entity's current array lengths allow (an
  // element past a variable array's length, a step below a value), or null
  // when it lies inside.
  const char* CheckPath(const FieldPath& path) const;
  // Calls fn(name, value) for every property that holds a value, in field order.
  void ForEachProperty(const std::function<void(const std::string&, const Value&)>& fn) const;

  // Decoder side (used by EntityTable): applies the update at `path` from r.
  // *budget counts the property slots the update may still create; growing
  // past it throws DecodeError, so alternating array sizes in hostile data
  // cannot turn a small message into unbounded work.
  void ApplyUpdate(const FieldPath& path, BitReader& r, uint64_t* budget);
  // The same for every path of one update, in order. Consecutive paths that
  // differ only in their last index (nearly all of them) reuse where the
  // previous one led instead of walking again from the root.
  void ApplyUpdates(std::span<const FieldPath> paths, BitReader& r, uint64_t* budget);
  // A copy of `proto` (a decoded baseline) under a new index and serial.
  static std::unique_ptr<Entity> CopyOf(const Entity& proto, int32_t index, uint32_t serial);
  void set_active(bool a) { active_ = a; }

 private:
  // One property slot. A string's value holds its text's offset in text_
  // (high 32 bits) and length (low 32); a table's value.aux holds its
  // polymorphic type index. Its children (array
  // elements, a nested table's fields) are the `count` nodes from `first` in
  // the entity's one node array, so that creating an entity from a baseline
  // is a single copy and a nested path costs one index step per level.
  struct Node {
    Scalar value;
    uint32_t first = 0;
    uint32_t count = 0;
  };

 public:
  Entity(const Entity& o) = default;
  Entity& operator=(const Entity&) = default;

 private:
  struct Prepared {};
  // For copies: the class's serializers are already prepared.
  Entity(int32_t index, uint32_t serial, const ServerClass* cls, Prepared);
  // The node for child `index` of `parent`, growing the parent to hold it.
  uint32_t Slot(uint32_t parent, int32_t index, uint32_t limit, uint64_t* budget) {
    const Node& p = nodes_[parent];
    if (index >= 0 && static_cast<uint32_t>(index) < p.count && static_cast<uint32_t>(index) < limit) {
      return p.first + static_cast<uint32_t>(index);
    }
    return GrowSlot(parent, index, limit, budget);
  }
  uint32_t GrowSlot(uint32_t parent, int32_t index, uint32_t limit, uint64_t* budget);
  // Sets the number of children of `parent`. A range that cannot grow where
  // it is moves to the end of nodes_; the old one is left unreachable until
  // the next Compact.
  void Resize(uint32_t parent, uint32_t n, uint64_t* budget);
  // Rebuilds nodes_ with only the reachable nodes.
  void Compact();
  // Where a path that stored a value led: the node holding its parent, and
  // how the last index reads there. Valid while moves_ has not changed
  // since: then a path with as many indexes and the same ones before the
  // last only needs its last step. A path that changes a polymorphic
  // table's type or cuts a table array short counts as a move too, so no
  // kept serializer or parent outlives a change above it (a value array's
  // length needs none: its elements' parent stays, and Slot regrows it).
  struct Tail {
    FieldPath path;
    uint64_t moves = 0;
    uint32_t parent = 0;
    uint32_t limit = 0;                 // bound on the last index
    const Serializer* level = nullptr;  // the parent holds this serializer's fields
    const Decoder* element = nullptr;   // or the parent is an array of these
    bool valid = false;
  };
  // A few tails per entity, kept across updates: root fields share one, and
  // deeper paths spread over the rest by their first index, so that the
  // few places an entity's updates go (its root, a body component, an
  // animation array) each keep theirs.
  static constexpr size_t kTails = 4;
  Tail& TailFor(const FieldPath& fp) {
    if (fp.last == 0) return tails_[0];
    return tails_[1 + (static_cast<uint32_t>(fp.indexes[0]) + static_cast<uint32_t>(fp.last)) % (kTails - 1)];
  }
  // The whole walk from the root, leaving *tail set when the path stored a
  // value and cleared otherwise.
  void ApplyPath(const FieldPath& path, BitReader& r, uint64_t* budget, Tail* tail);
  void WalkPath(const FieldPath& path, BitReader& r, uint64_t* budget, Tail* tail);
  void Store(Node& node, const Decoder& d, BitReader& r) {
    if (!DecodePlain(d, r, &node.value)) StoreOther(node, d, r);
  }
  void StoreOther(Node& node, const Decoder& d, BitReader& r);
  void CompactText();
  Value Load(const Node& node) const;
  void Walk(const Serializer* s, uint32_t parent, std::string& prefix,
            const std::function<void(const std::string&, const Value&)>& fn) const;

  int32_t index_;
  uint32_t serial_;
  const ServerClass* class_;
  bool active_ = true;
  // nodes_[0] is the root: its children are the class serializer's fields.
  std::vector<Node> nodes_;
  // Compact once nodes_ grows past this (twice its size after the last one),
  // which bounds the unreachable nodes and keeps moves amortised O(1).
  size_t compact_at_ = kMinCompactSize;
  // Counts every move of a range of nodes (a relocating Resize, Compact)
  // and every change of shape: tails kept across one are stale.
  uint64_t moves_ = 0;
  std::array<Tail, kTails> tails_{};
  static constexpr size_t kMinCompactSize = 256;
  // String property values back to back, so that copying an entity copies
  // one buffer. A longer new value goes to the end; the old one is left
  // until CompactText, which runs when at most half the buffer is in use.
  std::string text_;
  size_t live_text_ = 0;
  static constexpr size_t kMinCompactText = 1024;
  std::string scratch_;
};

}  // namespace korvane::demo
