// Process-wide structured logging to standard error.
//
// Records carry an English message and named attributes. The format is chosen
// once at start: plain lines with a date-time prefix (local sites, commands) or
// one JSON object per line (public sites). Safe to call from any thread; each
// record is written with a single write so lines never interleave.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::log {

enum class Level { kDebug = 0, kInfo = 1, kWarning = 2, kError = 3 };
enum class Format { kText, kJson };

// One named attribute. Values are kept as text; numbers and booleans are marked
// so the JSON form writes them unquoted.
struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, bool v) : key(k), value(v ? "true" : "false"), raw(true) {}
  Attr(std::string_view k, int v) : key(k), value(std::to_string(v)), raw(true) {}
  Attr(std::string_view k, long v) : key(k), value(std::to_string(v)), raw(true) {}
  Attr(std::string_view k, long long v) : key(k), value(std::to_string(v)), raw(true) {}
  Attr(std::string_view k, unsigned v) : key(k), value(std::to_string(v)), raw(true) {}
  Attr(std::string_view k, unsigned long v) : key(k), value(std::to_string(v)), raw(true) {}
  Attr(std::string_view k, unsigned long long v) : key(k), value(std::to_string(v)), raw(true) {}
  Attr(std::string_view k, double v);
  std::string key;
  std::string value;
  bool raw = false;  // written without quotes in JSON
};

void SetFormat(Format format);
void SetMinLevel(Level level);  // default kInfo; KORVANE_LOG_LEVEL=debug lowers it

void Write(Level level, std::string_view message, std::initializer_list<Attr> attrs = {});
void Write(Level level, std::string_view message, const std::vector<Attr>& attrs);

inline void Debug(std::string_view m, std::initializer_list<Attr> a = {}) { Write(Level::kDebug, m, a); }
inline void Info(std::string_view m, std::initializer_list<Attr> a = {}) { Write(Level::kInfo, m, a); }
inline void Warn(std::string_view m, std::initializer_list<Attr> a = {}) { Write(Level::kWarning, m, a); }
inline void Error(std::string_view m, std::initializer_list<Attr> a = {}) { Write(Level::kError, m, a); }

// The line Write would produce, without the trailing newline (for tests).
std::string FormatRecord(Format format, Level level, std::string_view message, const std::vector<Attr>& attrs,
                   std::string_view time_text);

}  // namespace korvane::log
