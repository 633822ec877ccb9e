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

#include <bit>
#include <cassert>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace korvane::replay {

// Appends `value` in the shortest form that reads back to the same double: plain
// decimal notation, or exponent notation ("1e+21", "1.5e-7") when the magnitude
// is below 1e-6 or at least 1e21 (0 stays "0"). Integral values carry no ".0".
// Non-finite values have no JSON form and are written as 0; record producers
// keep them out.
void AppendJsonDouble(std::string& out, double value);

// The text of AppendJsonDouble written at `p`, which has room for
// kJsonDoubleRoom bytes (more than the text takes); returns its end.
constexpr std::size_t kJsonDoubleRoom = 48;
char* WriteJsonDouble(char* p, double value);

// Appends `text` as a JSON string literal, quotes included.
void AppendJsonString(std::string& out, std::string_view text);

// A key spelled out in the program, laid out as JSON text ('"key":') when the
// program is compiled, so that writing it takes a few stores of constants and
// no escaping. Keys are up to kMaxSize bytes of printable ASCII that no writer
// escapes (so not '"', '\\', '<', '>' or '&'); any other literal fails to
// compile.
class JsonKey {
 public:
  static constexpr std::size_t kMaxSize = 28;
  static constexpr std::size_t kRoom = 32;  // the laid-out text with its padding

  template <std::size_t N>
  consteval JsonKey(const char (&key)[N]) : size_(N + 2) {
    static_assert(N >= 1 && N - 1 <= kMaxSize, "key too long to lay out");
    static_assert(std::endian::native == std::endian::little);
    if (key[N - 1] != '\0') throw "not a string literal";
    char text[kRoom] = {};
    text[0] = '"';
    for (std::size_t i = 0; i + 1 < N; ++i) {
      const char c = key[i];
      if (c < 0x20 || c > 0x7E || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
        throw "a key that would be escaped";
      }
      text[i + 1] = c;
    }
    text[N] = '"';
    text[N + 1] = ':';
    // Held as little-endian words, the first byte lowest.
    for (std::size_t i = 0; i < kRoom; ++i) {
      words_[i / 8] |= std::uint64_t{static_cast<unsigned char>(text[i])} << (8 * (i % 8));
    }
  }

  // Writes the text at `p`, with padding up to the next multiple of 8 bytes
  // (kRoom at most); returns the end of the text.
  char* WriteTo(char* p) const {
    for (std::size_t i = 0; i * 8 < size_; ++i) std::memcpy(p + 8 * i, &words_[i], 8);
    return p + size_;
  }

 private:
  std::uint64_t words_[kRoom / 8] = {};
  std::size_t size_;
};

class JsonWriter {
 public:
  JsonWriter() = default;
  // Reserves `capacity` bytes up front.
  explicit JsonWriter(std::size_t capacity) { buf_.resize(capacity); }

  // Turns HTML-safe escaping on or off for the texts written from now on.
  void SetHtmlSafe(bool on) { html_safe_ = on; }

  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  // Inside an object: the key of the next value. A literal key is laid out
  // when the program is compiled (see JsonKey); any other text is escaped as
  // String does.
  void Key(const JsonKey& key) {
    Commit(key.WriteTo(StartValue(JsonKey::kRoom)));
    need_comma_ = false;
  }
  template <typename T>
    requires(std::is_convertible_v<const T&, std::string_view> && !std::is_array_v<T>)
  void Key(const T& key) {
    TextKey(key);
  }

  void String(std::string_view value);
  void Int(std::int64_t value) {
    char* p = StartValue(20);
    Commit(std::to_chars(p, p + 20, value).ptr);
    need_comma_ = true;
  }
  void Uint(std::uint64_t value) {
    char* p = StartValue(20);
    Commit(std::to_chars(p, p + 20, value).ptr);
    need_comma_ = true;
  }
  void Double(double value) {
    Commit(WriteJsonDouble(StartValue(kJsonDoubleRoom), value));
    need_comma_ = true;
  }
  void Bool(bool value) {
    // "true" and a spare byte, or "false".
    char* p = StartValue(5);
    std::memcpy(p, value ? "true" : "false", 5);
    Commit(p + (value ? 4 : 5));
    need_comma_ = true;
  }
  void Null() {
    char* p = StartValue(4);
    std::memcpy(p, "null", 4);
    Commit(p + 4);
    need_comma_ = true;
  }

  // The text so far, valid until the next call on the writer. Valid JSON once
  // every Begin has its End.
  std::string_view text() const { return {buf_.data(), len_}; }
  // Hands the text over and leaves the writer empty (reusable).
  std::string Take();
  // Empties the writer, keeping its buffer (and its escaping).
  void Clear();
  // Appends bytes as they are (a newline after the value, say).
  void Raw(std::string_view bytes) {
    char* p = Reserve(bytes.size());
    std::memcpy(p, bytes.data(), bytes.size());
    Commit(p + bytes.size());
  }

 private:
  // Room for `n` more bytes; returns where they go. Commit(end) then marks
  // the bytes up to `end` as written.
  char* Reserve(std::size_t n) {
    if (buf_.size() - len_ < n) [[unlikely]]
      Grow(n);
    return buf_.data() + len_;
  }
  void Grow(std::size_t n);
  void Commit(const char* end) { len_ = static_cast<std::size_t>(end - buf_.data()); }
  // Room for a comma and `n` bytes: the comma is written when a value was
  // completed at this level; returns where the value goes.
  char* StartValue(std::size_t n) {
    char* p = Reserve(n + 1);
    *p = ',';
    return p + need_comma_;
  }
  void Open(char bracket) {
    char* p = StartValue(1);
    *p = bracket;
    Commit(p + 1);
    need_comma_ = false;
#ifndef NDEBUG
    ++depth_;
#endif
  }
  void Close(char bracket) {
#ifndef NDEBUG
    assert(depth_-- > 0);
#endif
    char* p = Reserve(1);
    *p = bracket;
    Commit(p + 1);
    need_comma_ = true;
  }
  void TextKey(std::string_view key);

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
