// Readings of single entities shared by the game state: world position,
// handles, and properties that must be present.
//
// Positions: the game sends an entity's origin as a cell index per axis
// ("CBodyComponent.m_cellX", 512 units per cell, cell 32 at the origin) plus
// an offset inside the cell ("CBodyComponent.m_vecX"). Stateless; safe to
// call from any thread on entities no one is changing.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>

#include "demo/entity.h"
#include "demo/property_key.h"
#include "demo/value.h"
#include "platform/result.h"

namespace korvane::game {

struct Vec3 {
  float x = 0, y = 0, z = 0;

  bool finite() const { return std::isfinite(x) && std::isfinite(y) && std::isfinite(z); }
  bool operator==(const Vec3&) const = default;
};

// The entity's world position; nullopt when it has no body component cells.
std::optional<Vec3> EntityPosition(const demo::Entity& e);

// The property's value; a Corruption status naming the class and property
// when the entity's class does not know it or it was never sent.
Result<demo::Value> RequireProperty(const demo::Entity& e, std::string_view name);

// An integer property (any integer type); nullopt when missing or not an integer.
std::optional<int64_t> IntProperty(const demo::Entity& e, std::string_view name);
// A boolean property; nullopt when missing or of another type.
std::optional<bool> BoolProperty(const demo::Entity& e, std::string_view name);
// An entity handle property (uint64), or kInvalidHandle when missing.
uint64_t HandleProperty(const demo::Entity& e, std::string_view name);
// The same readings by key (resolved once per class; see property_key.h):
// what the game state reads on every tick goes through these.
Result<demo::Value> RequireProperty(const demo::Entity& e, const demo::PropertyKey& key);
std::optional<int64_t> IntProperty(const demo::Entity& e, const demo::PropertyKey& key);
std::optional<bool> BoolProperty(const demo::Entity& e, const demo::PropertyKey& key);
std::optional<float> FloatProperty(const demo::Entity& e, const demo::PropertyKey& key);
uint64_t HandleProperty(const demo::Entity& e, const demo::PropertyKey& key);

// The paths of a player pawn's view offset (eye height above the origin).
// The pawn class flattens two vectors into top-level fields named m_vecX,
// m_vecY and m_vecZ — the velocity first, the view offset later — so the
// offset is the last field of each name, which a lookup by name cannot
// reach. Nullopt when the class has no such fields.
std::optional<std::array<demo::FieldPath, 3>> FindViewOffsetPaths(const demo::ServerClass& cls);

// Game events carry entity handles as 32-bit signed numbers; this restores
// the unsigned handle (kInvalidHandle for -1 and for values that are no handle).
uint64_t HandleFromEventValue(int64_t v);

}  // namespace korvane::game
