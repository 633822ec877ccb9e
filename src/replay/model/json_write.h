// Building blocks of the replay JSON writers (used by model_json*.cpp and
// replay/performance/model_json.cpp only; not part of the replay API).
#pragma once

#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "replay/model/json_writer.h"
#include "replay/model/frame.h"
#include "replay/model/json.h"

namespace korvane::replay::json_write {

inline bool IsFinite(const Point& p) {
  return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}

// The record values of `list` as a JSON array ([] when empty).
template <typename T>
void List(JsonWriter& w, std::span<const T> list) {
  w.BeginArray();
  for (const T& item : list) WriteJson(w, item);
  w.EndArray();
}

template <typename T>
void List(JsonWriter& w, const std::vector<T>& list) {
  w.BeginArray();
  for (const T& item : list) WriteJson(w, item);
  w.EndArray();
}

inline void Texts(JsonWriter& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const std::string& text : list) w.String(text);
  w.EndArray();
}

// Keys left out when their value is empty, zero, false or absent.
inline void TextIfSet(JsonWriter& w, const JsonKey& key, const std::string& v) {
  if (v.empty()) return;
  w.Key(key);
  w.String(v);
}

inline void IntIfSet(JsonWriter& w, const JsonKey& key, std::int64_t v) {
  if (v == 0) return;
  w.Key(key);
  w.Int(v);
}

inline void TrueIfSet(JsonWriter& w, const JsonKey& key, bool v) {
  if (!v) return;
  w.Key(key);
  w.Bool(true);
}

inline void DoubleIfSet(JsonWriter& w, const JsonKey& key, double v) {
  if (v == 0) return;
  w.Key(key);
  w.Double(v);
}

inline void TextsIfSet(JsonWriter& w, const JsonKey& key, const std::vector<std::string>& v) {
  if (v.empty()) return;
  w.Key(key);
  Texts(w, v);
}

// A position that is absent or not finite in every coordinate is left out.
inline void PointIfSet(JsonWriter& w, const JsonKey& key, const std::optional<Point>& p) {
  if (!p || !IsFinite(*p)) return;
  w.Key(key);
  WriteJson(w, *p);
}

inline void OptionalBool(JsonWriter& w, const JsonKey& key, const std::optional<bool>& v) {
  if (!v) return;
  w.Key(key);
  w.Bool(*v);
}

inline void OptionalInt(JsonWriter& w, const JsonKey& key, const std::optional<std::int64_t>& v) {
  if (!v) return;
  w.Key(key);
  w.Int(*v);
}

inline void OptionalDouble(JsonWriter& w, const JsonKey& key, const std::optional<double>& v) {
  if (!v) return;
  w.Key(key);
  w.Double(*v);
}

}  // namespace korvane::replay::json_write
