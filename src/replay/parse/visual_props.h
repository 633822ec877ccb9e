// Property readers: how the parse reads single entity properties
// by the game's own names without ever failing — a property that is missing
// or of another type leaves the reading absent (or 0 for numbers).
//
// The readers take a PropertySource rather than a demo::Entity so that the
// rules can be exercised without a demo; EntityProps adapts an entity.
// Stateless functions; thread-safe on sources no one is changing.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "demo/entity.h"
#include "demo/property_key.h"
#include "demo/value.h"

namespace korvane::replay {

// Anything whose properties can be read by full dotted name.
class PropertySource {
 public:
  virtual ~PropertySource() = default;
  // The property's value, or nullopt when it is unknown or was never sent.
  virtual std::optional<demo::Value> Get(std::string_view name) const = 0;
  // The same by key; sources that can resolve keys once (entities) do so.
  virtual std::optional<demo::Value> Get(const demo::PropertyKey& key) const { return Get(key.name()); }
};

// The properties of one entity (borrowed).
class EntityProps final : public PropertySource {
 public:
  explicit EntityProps(const demo::Entity& e) : e_(e) {}
  std::optional<demo::Value> Get(std::string_view name) const override { return e_.Get(name); }
  std::optional<demo::Value> Get(const demo::PropertyKey& key) const override { return e_.Get(key); }

 private:
  const demo::Entity& e_;
};

// Unsigned 32- or 64-bit, or signed 32-bit value as an unsigned 64-bit
// number; a negative signed value, any other type or a missing property give 0.
std::uint64_t VisualNumber(const PropertySource& p, std::string_view name);
// A 32-bit float that is not NaN and lies in [lo, hi]; otherwise absent.
std::optional<double> VisualFloat(const PropertySource& p, std::string_view name, double lo, double hi);
// A boolean; any other type gives absent.
std::optional<bool> VisualBool(const PropertySource& p, std::string_view name);
// "CBodyComponent.m_hModel" as decimal text unless it is 0 or all ones; else empty.
std::string ModelKey(const PropertySource& p);
// The paint kit in an item's attribute list (definition index 6), or 0.
std::uint32_t EconPaint(const PropertySource& p);
// A finite 32-bit float; absent otherwise.
std::optional<double> BombClock(const PropertySource& p, std::string_view name);
// The same readings by key, for what is read on every frame.
std::uint64_t VisualNumber(const PropertySource& p, const demo::PropertyKey& key);
std::optional<double> VisualFloat(const PropertySource& p, const demo::PropertyKey& key, double lo, double hi);
std::optional<bool> VisualBool(const PropertySource& p, const demo::PropertyKey& key);
std::optional<double> BombClock(const PropertySource& p, const demo::PropertyKey& key);

// Property keys built once: m_Attributes.%04d.m_iAttributeDefinitionIndex /
// .m_iRawValue32 for 24 slots, and m_bFireIsBurning.%04d / m_firePositions.%04d
// for 64 fire patches.
constexpr int kEconAttributeSlots = 24;
constexpr int kFirePatches = 64;
struct PropertyNames {
  std::deque<demo::PropertyKey> econ_index;
  std::deque<demo::PropertyKey> econ_value;
  std::deque<demo::PropertyKey> fire_burning;
  std::deque<demo::PropertyKey> fire_position;
};
const PropertyNames& Names();

}  // namespace korvane::replay
