// Building blocks of the replay JSON readers (used by model_json*.cpp and
// replay/performance/model_json.cpp only; not part of the replay API).
//
// Read(value, &field) reads one JSON value of the field's C++ type; records
// go through their ReadJson. ObjectReader reads the keys of one object into
// fields: a missing key or JSON null leaves the field as it is (callers start
// from a default record), unknown keys are ignored, and the first wrong type
// stops the reading with a Status whose message carries the key path, for
// example "players[2].hp: expected integer".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/status.h"
#include "replay/model/json.h"

namespace korvane::replay::json_read {

using nlohmann::json;

// A leaf refusal: "expected <what>".
Status Expected(std::string_view what);
// `inner` with `segment` ("hp" or "[2]") put in front of its key path.
Status Nest(std::string_view segment, const Status& inner);

Status Read(const json& j, std::string* out);
Status Read(const json& j, bool* out);
Status Read(const json& j, double* out);
Status Read(const json& j, int* out);
Status Read(const json& j, std::int64_t* out);
Status Read(const json& j, std::uint32_t* out);

template <typename T>
Status Read(const json& j, T* out) {
  return ReadJson(j, out);
}

template <typename T>
Status Read(const json& j, std::optional<T>* out) {
  if (j.is_null()) {
    out->reset();
    return Status::OK();
  }
  T value{};
  Status s = Read(j, &value);
  if (s.ok()) *out = std::move(value);
  return s;
}

template <typename T>
Status Read(const json& j, std::vector<T>* out) {
  out->clear();
  if (j.is_null()) return Status::OK();
  if (!j.is_array()) return Expected("array");
  out->reserve(j.size());
  for (std::size_t i = 0; i < j.size(); ++i) {
    Status s = Read(j[i], &out->emplace_back());
    if (!s.ok()) return Nest("[" + std::to_string(i) + "]", s);
  }
  return Status::OK();
}

template <typename T>
Status Read(const json& j, std::map<std::string, T>* out) {
  out->clear();
  if (j.is_null()) return Status::OK();
  if (!j.is_object()) return Expected("object");
  for (const auto& [key, value] : j.items()) {
    Status s = Read(value, &(*out)[key]);
    if (!s.ok()) return Nest(key, s);
  }
  return Status::OK();
}

class ObjectReader {
 public:
  // Refuses (through status()) a value that is not an object.
  explicit ObjectReader(const json& j) : j_(j) {
    if (!j.is_object()) status_ = Expected("object");
  }

  template <typename T>
  ObjectReader& operator()(std::string_view key, T* out) {
    if (!status_.ok()) return *this;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return *this;
    Status s = Read(*it, out);
    if (!s.ok()) status_ = Nest(key, s);
    return *this;
  }

  const Status& status() const { return status_; }

 private:
  const json& j_;
  Status status_;
};

}  // namespace korvane::replay::json_read
