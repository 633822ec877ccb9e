#include "app/http/json_body.h"

#include <algorithm>
#include <cstring>

namespace korvane::app {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Index just past the first JSON value starting at `i` (after white space), or
// npos when the text ends inside it. Only finds the extent; parsing checks it.
size_t EndOfFirstValue(std::string_view s, size_t i) {
  if (i >= s.size()) return std::string_view::npos;
  char c = s[i];
  if (c == '{' || c == '[') {
    int depth = 0;
    bool in_string = false;
    for (size_t j = i; j < s.size(); ++j) {
      char d = s[j];
      if (in_string) {
        if (d == '\\') {
          ++j;
        } else if (d == '"') {
          in_string = false;
        }
        continue;
      }
      if (d == '"') {
        in_string = true;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return j + 1;
      }
    }
    return std::string_view::npos;
  }
  if (c == '"') {
    for (size_t j = i + 1; j < s.size(); ++j) {
      if (s[j] == '\\') {
        ++j;
      } else if (s[j] == '"') {
        return j + 1;
      }
    }
    return std::string_view::npos;
  }
  size_t j = i;
  while (j < s.size() && !IsSpace(s[j]) && s[j] != '{' && s[j] != '[' && s[j] != '"' && s[j] != ',' &&
         s[j] != '}' && s[j] != ']')
    ++j;
  return j;
}

}  // namespace

BodyError ParseJsonBody(std::string_view body, nlohmann::json* out) {
  if (body.size() > kMaxJsonBody) return BodyError::kInvalid;
  size_t start = 0;
  while (start < body.size() && IsSpace(body[start])) ++start;
  size_t end = EndOfFirstValue(body, start);
  if (end == std::string_view::npos) return BodyError::kInvalid;
  *out = nlohmann::json::parse(body.substr(start, end - start), nullptr, false);
  if (out->is_discarded()) return BodyError::kInvalid;
  for (size_t j = end; j < body.size(); ++j) {
    if (!IsSpace(body[j])) return BodyError::kTrailing;
  }
  return BodyError::kNone;
}

namespace {
bool TypeMatches(const nlohmann::json& v, JsonType type) {
  if (v.is_null()) return true;
  switch (type) {
    case JsonType::kString: return v.is_string();
    case JsonType::kBool: return v.is_boolean();
    case JsonType::kInt: return v.is_number_integer();  // 1.0 is not an integer
    case JsonType::kNumber: return v.is_number();
    case JsonType::kObject: return v.is_object();
    case JsonType::kArray: return v.is_array();
    case JsonType::kAny: return true;
  }
  return false;
}
}  // namespace

bool CheckFields(const nlohmann::json& v, std::initializer_list<JsonField> fields) {
  if (!v.is_object()) return false;
  for (const auto& [key, value] : v.items()) {
    const JsonField* match = nullptr;
    for (const auto& f : fields) {
      if (key == f.key) {
        match = &f;
        break;
      }
    }
    if (!match || !TypeMatches(value, match->type)) return false;
  }
  return true;
}

bool HoldsNul(const nlohmann::json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>().find('\0') != std::string::npos;
  if (v.is_array()) return std::any_of(v.begin(), v.end(), [](const nlohmann::json& e) { return HoldsNul(e); });
  if (v.is_object()) {
    for (const auto& [key, value] : v.items()) {
      if (key.find('\0') != std::string::npos || HoldsNul(value)) return true;
    }
  }
  return false;
}

namespace {
// The index of the first byte that may start something to escape, or the
// size. strcspn is vectorised by the C library; a NUL inside the text stops it
// early, so the scan resumes after one.
size_t FirstMaybeEscaped(const std::string& text) {
  const char* base = text.c_str();
  size_t at = 0;
  while (at < text.size()) {
    at += std::strcspn(base + at, "<>&\xe2");
    if (at >= text.size() || base[at] != '\0') return std::min(at, text.size());
    ++at;
  }
  return text.size();
}

std::string EscapeHtmlSensitive(std::string text) {
  // Replay segments run to megabytes and rarely hold any of these bytes, so
  // the common case appends the newline and hands the text back uncopied.
  size_t first = FirstMaybeEscaped(text);
  if (first == text.size()) {
    text += '\n';
    return text;
  }
  std::string out;
  out.reserve(text.size() + 16);
  out.append(text, 0, first);
  for (size_t i = first; i < text.size(); ++i) {
    char c = text[i];
    // U+2028 and U+2029 end lines in JavaScript source; escape them too.
    if (c == '\xe2' && i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
      out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  out += '\n';
  return out;
}
}  // namespace

std::string EncodeJsonText(std::string text) { return EscapeHtmlSensitive(std::move(text)); }

std::string EncodeJson(const nlohmann::ordered_json& v) {
  return EscapeHtmlSensitive(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}
std::string EncodeJson(const nlohmann::json& v) {
  return EscapeHtmlSensitive(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace korvane::app
