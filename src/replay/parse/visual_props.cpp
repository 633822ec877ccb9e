#include "replay/parse/visual_props.h"

#include <cmath>
#include <cstdio>

namespace korvane::replay {

using demo::Value;
using demo::ValueType;

const PropertyNames& Names() {
  static const PropertyNames names = [] {
    PropertyNames n;
    char buf[64];
    for (int i = 0; i < kEconAttributeSlots; ++i) {
      std::snprintf(buf, sizeof buf, "m_Attributes.%04d.", i);
      n.econ_index[i] = std::string(buf) + "m_iAttributeDefinitionIndex";
      n.econ_value[i] = std::string(buf) + "m_iRawValue32";
    }
    for (int i = 0; i < kFirePatches; ++i) {
      std::snprintf(buf, sizeof buf, "m_bFireIsBurning.%04d", i);
      n.fire_burning[i] = buf;
      std::snprintf(buf, sizeof buf, "m_firePositions.%04d", i);
      n.fire_position[i] = buf;
    }
    return n;
  }();
  return names;
}

std::uint64_t VisualNumber(const PropertySource& p, std::string_view name) {
  std::optional<Value> v = p.Get(name);
  if (!v) return 0;
  switch (v->type) {
    case ValueType::kUInt32: return v->u32;
    case ValueType::kUInt64: return v->u64;
    case ValueType::kInt32: return v->i32 < 0 ? 0 : static_cast<std::uint64_t>(v->i32);
    default: return 0;
  }
}

std::optional<double> VisualFloat(const PropertySource& p, std::string_view name, double lo, double hi) {
  std::optional<Value> v = p.Get(name);
  if (!v || !v->is(ValueType::kFloat) || std::isnan(v->f)) return std::nullopt;
  double f = v->f;
  if (f < lo || f > hi) return std::nullopt;
  return f;
}

std::optional<bool> VisualBool(const PropertySource& p, std::string_view name) {
  std::optional<Value> v = p.Get(name);
  if (!v || !v->is(ValueType::kBool)) return std::nullopt;
  return v->b;
}

std::string ModelKey(const PropertySource& p) {
  std::uint64_t h = VisualNumber(p, "CBodyComponent.m_hModel");
  if (h == 0 || h == ~std::uint64_t{0}) return {};
  return std::to_string(h);
}

std::uint32_t EconPaint(const PropertySource& p) {
  const PropertyNames& n = Names();
  for (int i = 0; i < kEconAttributeSlots; ++i) {
    std::uint64_t def = VisualNumber(p, n.econ_index[i]);
    if (def == 0) return 0;
    if (def != 6) continue;
    std::optional<Value> raw = p.Get(n.econ_value[i]);
    if (!raw) return 0;
    if (raw->is(ValueType::kUInt32)) return raw->u32 <= 65536 ? raw->u32 : 0;
    if (raw->is(ValueType::kFloat)) {
      float f = raw->f;
      if (f > 0 && f <= 65536 && std::floor(f) == f) return static_cast<std::uint32_t>(f);
    }
    return 0;
  }
  return 0;
}

std::optional<double> BombClock(const PropertySource& p, std::string_view name) {
  std::optional<Value> v = p.Get(name);
  if (!v || !v->is(ValueType::kFloat) || !std::isfinite(v->f)) return std::nullopt;
  return v->f;
}

}  // namespace korvane::replay
