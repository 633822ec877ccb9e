#include "platform/log.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>

namespace korvane::log {

namespace {

std::atomic<int> g_format{static_cast<int>(Format::kText)};
std::atomic<int> g_min_level{[] {
  const char* env = std::getenv("KORVANE_LOG_LEVEL");
  return (env && std::string_view(env) == "debug") ? 0 : 1;
}()};
std::mutex g_write_mu;

const char* LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarning: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

std::string NowText(Format format) {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm tm{};
  char buf[64];
  if (format == Format::kJson) {
    gmtime_r(&secs, &tm);
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros));
  } else {
    localtime_r(&secs, &tm);
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  return buf;
}

bool NeedsQuotes(std::string_view v) {
  if (v.empty()) return true;
  for (char c : v) {
    if (c == ' ' || c == '"' || c == '=' || static_cast<unsigned char>(c) < 0x20) return true;
  }
  return false;
}

}  // namespace

Attr::Attr(std::string_view k, double v) : key(k), raw(true) {
  nlohmann::json j = v;
  value = j.dump();
}

void SetFormat(Format format) { g_format = static_cast<int>(format); }
void SetMinLevel(Level level) { g_min_level = static_cast<int>(level); }

std::string FormatRecord(Format format, Level level, std::string_view message, const std::vector<Attr>& attrs,
                   std::string_view time_text) {
  if (format == Format::kJson) {
    nlohmann::ordered_json rec;
    rec["time"] = time_text;
    rec["level"] = LevelName(level);
    rec["msg"] = message;
    for (const auto& a : attrs) {
      if (a.raw) {
        rec[a.key] = nlohmann::ordered_json::parse(a.value, nullptr, false);
      } else {
        rec[a.key] = a.value;
      }
    }
    return rec.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  std::string line(time_text);
  line += ' ';
  line += LevelName(level);
  line += ' ';
  // One record, one line: a line break in a message (often an error text
  // from elsewhere) must not forge a record of its own.
  for (char c : message) {
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else {
      line += c;
    }
  }
  for (const auto& a : attrs) {
    line += ' ';
    line += a.key;
    line += '=';
    if (!a.raw && NeedsQuotes(a.value)) {
      line += nlohmann::json(a.value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } else {
      line += a.value;
    }
  }
  return line;
}

void Write(Level level, std::string_view message, const std::vector<Attr>& attrs) {
  if (static_cast<int>(level) < g_min_level.load()) return;
  auto format = static_cast<enum Format>(g_format.load());
  std::string line = FormatRecord(format, level, message, attrs, NowText(format));
  line += '\n';
  std::lock_guard<std::mutex> lock(g_write_mu);
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

void Write(Level level, std::string_view message, std::initializer_list<Attr> attrs) {
  Write(level, message, std::vector<Attr>(attrs));
}

}  // namespace korvane::log
