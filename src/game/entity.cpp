#include "game/entity.h"

#include <string>

namespace korvane::game {
namespace {

// Cell width in world units and the cell that holds the world origin.
constexpr double kCellWidth = 512.0;
constexpr double kOriginOffset = 16384.0;

const demo::PropertyKey kCellX("CBodyComponent.m_cellX"), kCellY("CBodyComponent.m_cellY"),
    kCellZ("CBodyComponent.m_cellZ");
const demo::PropertyKey kVecX("CBodyComponent.m_vecX"), kVecY("CBodyComponent.m_vecY"),
    kVecZ("CBodyComponent.m_vecZ");

std::optional<float> Axis(const demo::Entity& e, const demo::PropertyKey& cell, const demo::PropertyKey& offset) {
  std::optional<demo::Value> c = e.Get(cell);
  std::optional<demo::Value> v = e.Get(offset);
  if (!c || !v || !v->is(demo::ValueType::kFloat)) return std::nullopt;
  int64_t n = 0;
  if (!c->AsInteger(&n)) return std::nullopt;
  // Summed in double and rounded once, as the game computes it.
  return static_cast<float>(static_cast<double>(n) * kCellWidth - kOriginOffset + v->f);
}

}  // namespace

std::optional<Vec3> EntityPosition(const demo::Entity& e) {
  std::optional<float> x = Axis(e, kCellX, kVecX);
  std::optional<float> y = Axis(e, kCellY, kVecY);
  std::optional<float> z = Axis(e, kCellZ, kVecZ);
  if (!x || !y || !z) return std::nullopt;
  return Vec3{*x, *y, *z};
}

namespace {

template <typename Name>
Result<demo::Value> Require(const demo::Entity& e, const Name& name, std::string_view text) {
  std::optional<demo::Value> v = e.Get(name);
  if (!v) {
    return Status::Corruption("entity " + std::to_string(e.index()) + " (" + e.class_name() +
                              ") has no property " + std::string(text));
  }
  return *v;
}

template <typename Name>
std::optional<int64_t> Int(const demo::Entity& e, const Name& name) {
  std::optional<demo::Value> v = e.Get(name);
  int64_t n = 0;
  if (!v || !v->AsInteger(&n)) return std::nullopt;
  return n;
}

template <typename Name>
std::optional<bool> Bool(const demo::Entity& e, const Name& name) {
  std::optional<demo::Value> v = e.Get(name);
  if (!v || !v->is(demo::ValueType::kBool)) return std::nullopt;
  return v->b;
}

template <typename Name>
uint64_t Handle(const demo::Entity& e, const Name& name) {
  std::optional<demo::Value> v = e.Get(name);
  if (!v || !v->is(demo::ValueType::kUInt64)) return demo::kInvalidHandle;
  return v->u64;
}

}  // namespace

Result<demo::Value> RequireProperty(const demo::Entity& e, std::string_view name) { return Require(e, name, name); }
Result<demo::Value> RequireProperty(const demo::Entity& e, const demo::PropertyKey& key) {
  return Require(e, key, key.name());
}
std::optional<int64_t> IntProperty(const demo::Entity& e, std::string_view name) { return Int(e, name); }
std::optional<int64_t> IntProperty(const demo::Entity& e, const demo::PropertyKey& key) { return Int(e, key); }
std::optional<bool> BoolProperty(const demo::Entity& e, std::string_view name) { return Bool(e, name); }
std::optional<bool> BoolProperty(const demo::Entity& e, const demo::PropertyKey& key) { return Bool(e, key); }
uint64_t HandleProperty(const demo::Entity& e, std::string_view name) { return Handle(e, name); }
uint64_t HandleProperty(const demo::Entity& e, const demo::PropertyKey& key) { return Handle(e, key); }

std::optional<float> FloatProperty(const demo::Entity& e, const demo::PropertyKey& key) {
  std::optional<demo::Value> v = e.Get(key);
  if (!v || !v->is(demo::ValueType::kFloat)) return std::nullopt;
  return v->f;
}

std::optional<std::array<demo::FieldPath, 3>> FindViewOffsetPaths(const demo::ServerClass& cls) {
  if (!cls.serializer) return std::nullopt;
  static constexpr std::string_view kNames[3] = {"m_vecX", "m_vecY", "m_vecZ"};
  std::array<demo::FieldPath, 3> paths;
  std::array<bool, 3> found{};
  const std::vector<const demo::Field*>& fields = cls.serializer->fields;
  for (size_t i = 0; i < fields.size(); ++i) {
    for (size_t axis = 0; axis < 3; ++axis) {
      if (fields[i] && fields[i]->name == kNames[axis]) {
        paths[axis].indexes[0] = static_cast<int32_t>(i);
        paths[axis].last = 0;
        found[axis] = true;
      }
    }
  }
  if (!found[0] || !found[1] || !found[2]) return std::nullopt;
  return paths;
}

uint64_t HandleFromEventValue(int64_t v) {
  if (v < 0 && v != -1) return static_cast<uint32_t>(v);
  if (v == -1 || v > 0xFFFFFFFFll) return demo::kInvalidHandle;
  return static_cast<uint64_t>(v);
}

}  // namespace korvane::game
