// pg::Param: one query parameter ($1, $2, ...) in PostgreSQL's text format.
//
// Every parameter travels as text (or SQL NULL) and the server casts it to the
// type the statement expects, so a statement names a cast where the type is
// not obvious from context (`$1::jsonb`, `$2::timestamptz`). Values are copied
// at construction; a Param is an independent value, safe to copy and to share.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvane::pg {

class Param {
 public:
  Param(std::nullptr_t) {}  // SQL NULL  // NOLINT: implicit by design
  Param(const char* text) : text_(std::string(text)) {}  // NOLINT
  Param(std::string_view text) : text_(std::string(text)) {}  // NOLINT
  Param(const std::string& text) : text_(text) {}  // NOLINT
  Param(std::string&& text) : text_(std::move(text)) {}  // NOLINT
  Param(bool value) : text_(value ? "true" : "false") {}  // NOLINT
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Param(T value) : text_(std::to_string(value)) {}  // NOLINT
  Param(double value);  // NOLINT
  // Compact JSON text, for jsonb and json columns.
  Param(const nlohmann::json& value) : text_(value.dump()) {}  // NOLINT
  // ISO 8601 in UTC with microseconds, for timestamptz columns.
  Param(std::chrono::system_clock::time_point value);  // NOLINT
  template <typename T>
  Param(const std::optional<T>& value) {  // NOLINT: NULL when empty
    if (value) *this = Param(*value);
  }

  // Raw bytes for a bytea parameter (sent as hex text, so any byte is allowed).
  static Param Bytes(std::string_view raw);
  static Param Null() { return Param(nullptr); }

  bool is_null() const { return !text_.has_value(); }
  // Preconditions: !is_null().
  const std::string& text() const { return *text_; }

 private:
  std::optional<std::string> text_;
};

}  // namespace korvane::pg
