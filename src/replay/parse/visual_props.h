// Property readers: how the parse reads single entity properties
// by the game's own names without ever failing — a property that is missing
// or of another type leaves the reading absent (or 0 for numbers).
//
// The readers take a PropertySource rather than a demo::Entity so that the
// rules can be exercised without a demo; EntityProps adapts an entity.
// Stateless functions; thread-safe on sources no one is changing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "demo/entity.h"
#include "demo/value.h"

namespace korvane::replay {

// Anything whose properties can be read by full dotted name.
class PropertySource {
 public:
  virtual ~PropertySource() = default;
  // The property's value, or nullopt when it is unknown or was never sent.
  virtual std::optional<demo::Value> Get(std::string_view name) const = 0;
};

// The properties of one entity (borrowed).
class EntityProps final : public PropertySource {
 public:
  explicit EntityProps(const demo::Entity& e) : e_(e) {}
  std::optional<demo::Value> Get(std::string_view name) const override { return e_.Get(name); }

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

// Property names built once: m_Attributes.%04d.m_iAttributeDefinitionIndex /
// .m_iRawValue32 for 24 slots, and m_bFireIsBurning.%04d / m_firePositions.%04d
// for 64 fire patches.
constexpr int kEconAttributeSlots = 24;
constexpr int kFirePatches = 64;
struct PropertyNames {
  std::string econ_index[kEconAttributeSlots];
  std::string econ_value[kEconAttributeSlots];
  std::string fire_burning[kFirePatches];
  std::string fire_position[kFirePatches];
};
const PropertyNames& Names();

}  // namespace korvane::replay
