#include "replay/parse/visual_props.h"

#include <cmath>
#include <cstdio>

namespace korvane::replay {

using demo::Value;
using demo::ValueType;

const PropertyNames& Names() {
  static const PropertyNames& names = *[] {
    auto* owned = new PropertyNames();
    PropertyNames& n = *owned;
    char buf[64];
    for (int i = 0; i < kEconAttributeSlots; ++i) {
      std::snprintf(buf, sizeof buf, "m_Attributes.%04d.", i);
      n.econ_index.emplace_back(std::string(buf) + "m_iAttributeDefinitionIndex");
      n.econ_value.emplace_back(std::string(buf) + "m_iRawValue32");
    }
    for (int i = 0; i < kFirePatches; ++i) {
      std::snprintf(buf, sizeof buf, "m_bFireIsBurning.%04d", i);
      n.fire_burning.emplace_back(buf);
      std::snprintf(buf, sizeof buf, "m_firePositions.%04d", i);
      n.fire_position.emplace_back(buf);
    }
    return owned;
  }();
  return names;
}

namespace {

template <typename Name>
std::uint64_t Number(const PropertySource& p, const Name& name) {
  std::optional<Value> v = p.Get(name);
  if (!v) return 0;
  switch (v->type) {
    case ValueType::kUInt32: return v->u32;
    case ValueType::kUInt64: return v->u64;
    case ValueType::kInt32: return v->i32 < 0 ? 0 : static_cast<std::uint64_t>(v->i32);
    default: return 0;
  }
}

template <typename Name>
std::optional<double> Float(const PropertySource& p, const Name& name, double lo, double hi) {
  std::optional<Value> v = p.Get(name);
  if (!v || !v->is(ValueType::kFloat) || std::isnan(v->f)) return std::nullopt;
  double f = v->f;
  if (f < lo || f > hi) return std::nullopt;
  return f;
}

template <typename Name>
std::optional<bool> Bool(const PropertySource& p, const Name& name) {
  std::optional<Value> v = p.Get(name);
  if (!v || !v->is(ValueType::kBool)) return std::nullopt;
  return v->b;
}

template <typename Name>
std::optional<double> Clock(const PropertySource& p, const Name& name) {
  std::optional<Value> v = p.Get(name);
  if (!v || !v->is(ValueType::kFloat) || !std::isfinite(v->f)) return std::nullopt;
  return v->f;
}

const demo::PropertyKey kModel("CBodyComponent.m_hModel");

}  // namespace

std::uint64_t VisualNumber(const PropertySource& p, std::string_view name) { return Number(p, name); }
std::uint64_t VisualNumber(const PropertySource& p, const demo::PropertyKey& key) { return Number(p, key); }
std::optional<double> VisualFloat(const PropertySource& p, std::string_view name, double lo, double hi) {
  return Float(p, name, lo, hi);
}
std::optional<double> VisualFloat(const PropertySource& p, const demo::PropertyKey& key, double lo, double hi) {
  return Float(p, key, lo, hi);
}
std::optional<bool> VisualBool(const PropertySource& p, std::string_view name) { return Bool(p, name); }
std::optional<bool> VisualBool(const PropertySource& p, const demo::PropertyKey& key) { return Bool(p, key); }
std::optional<double> BombClock(const PropertySource& p, std::string_view name) { return Clock(p, name); }
std::optional<double> BombClock(const PropertySource& p, const demo::PropertyKey& key) { return Clock(p, key); }

std::string ModelKey(const PropertySource& p) {
  std::uint64_t h = VisualNumber(p, kModel);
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

}  // namespace korvane::replay
