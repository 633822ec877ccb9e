// JsonWriter: an append-only JSON text builder for the replay records, fast
// and allocation-light (one growing buffer, no tree).
//
// The caller drives the structure: Begin/End pairs, and inside an object a Key
// before each value. Commas are inserted automatically; the caller is trusted
// to nest correctly (checked by assert in debug builds). Texts are written as
// UTF-8 with '"', '\\' and control characters escaped; invalid UTF-8 bytes
// become U+FFFD so the output is always valid JSON. An HTML-safe writer also
// escapes '<', '>', '&', U+2028 and U+2029 (as \u003c, \u003e, \u0026,
// \u2028, \u2029): the same text as escaping those bytes in the finished
// JSON, without a second pass over it. Not thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::replay {

// Appends `value` in the shortest form that reads back to the same double: plain
// decimal notation, or exponent notation ("1e+21", "1.5e-7") when the magnitude
// is below 1e-6 or at least 1e21 (0 stays "0"). Integral values carry no ".0".
// Non-finite values have no JSON form and are written as 0; record producers
// keep them out.
void AppendJsonDouble(std::string& out, double value);

// Appends `text` as a JSON string literal, quotes included.
void AppendJsonString(std::string& out, std::string_view text);

class JsonWriter {
 public:
  JsonWriter() = default;
  // Reserves `capacity` bytes up front.
  explicit JsonWriter(std::size_t capacity) { buf_.resize(capacity); }

  // Turns HTML-safe escaping on or off for the texts written from now on.
  void SetHtmlSafe(bool on) { html_safe_ = on; }

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // Inside an object: the key of the next value.
  void Key(std::string_view key);

  void String(std::string_view value);
  void Int(std::int64_t value);
  void Uint(std::uint64_t value);
  void Double(double value);
  void Bool(bool value);
  void Null();

  // The text so far, valid until the next call on the writer. Valid JSON once
  // every Begin has its End.
  std::string_view text() const { return {buf_.data(), len_}; }
  // Hands the text over and leaves the writer empty (reusable).
  std::string Take();
  // Empties the writer, keeping its buffer (and its escaping).
  void Clear();
  // Appends bytes as they are (a newline after the value, say).
  void Raw(std::string_view bytes) { Put(bytes); }

 private:
  // Room for `n` more bytes; returns where they go. Commit(end) then marks
  // the bytes up to `end` as written.
  char* Reserve(std::size_t n);
  void Commit(const char* end) { len_ = static_cast<std::size_t>(end - buf_.data()); }
  void Put(char c) { *Reserve(1) = c, ++len_; }
  void Put(std::string_view bytes);
  void Separate();  // a comma when a value was completed at this level

  // The text is buf_[0, len_); the rest of buf_ is spare capacity, so that
  // appends are plain stores rather than std::string's checked growth.
  std::string buf_;
  std::size_t len_ = 0;
  bool need_comma_ = false;  // a value was completed at the current level
  bool html_safe_ = false;
#ifndef NDEBUG
  int depth_ = 0;
#endif
};

}  // namespace korvane::replay
