// Strict reading of JSON request bodies and the JSON answer text.
//
// A body holds exactly one JSON value of at most kMaxJsonBody bytes; objects
// may hold only the keys their reader names, each of the declared type (JSON
// null counts as absent). Pure functions; thread-safe.
#pragma once

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace korvane::app {

inline constexpr size_t kMaxJsonBody = 131072;

enum class BodyError { kNone, kInvalid, kTrailing };

// Parses `body` (at most kMaxJsonBody bytes; a longer text is invalid) into
// `out`. kTrailing when anything but white space follows the first value.
BodyError ParseJsonBody(std::string_view body, nlohmann::json* out);

enum class JsonType { kString, kBool, kInt, kNumber, kObject, kArray, kAny };

struct JsonField {
  const char* key;
  JsonType type;
  // The 400 message for a NUL anywhere in this member (a text the database
  // would cut); null means "请求数据无效".
  const char* bad_text = nullptr;
};

// True when `v` is an object whose keys are all among `fields` with values of
// the declared types (or null).
bool CheckFields(const nlohmann::json& v, std::initializer_list<JsonField> fields);

// True when a string anywhere in `v` (values and object keys, at any depth)
// holds a NUL.
bool HoldsNul(const nlohmann::json& v);

// JSON text of `v` followed by a newline, with <, > and & written as Unicode
// escapes so the answer is safe to embed in HTML.
std::string EncodeJson(const nlohmann::ordered_json& v);
// The same escaping and newline for JSON text written elsewhere.
std::string EncodeJsonText(std::string text);
std::string EncodeJson(const nlohmann::json& v);

}  // namespace korvane::app
