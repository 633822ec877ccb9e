#include "app/practice/console_log.h"

#include <re2/re2.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace korvane::app::practice {

namespace {

// The log is bytes, not necessarily valid UTF-8 (a cut may split a
// character): the patterns are ASCII, so they read it as Latin-1.
RE2::Options LogOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

const RE2& MapPattern() {
  static const RE2 re(R"re(\[Client\] Map: "([^"\r\n]+)")re", LogOptions());
  return re;
}

const RE2& ConnectionPattern() {
  static const RE2 re(R"re(\[Client\] (?:CL:  Connected to '([^'\r\n]+)'|Disconnected from server:))re", LogOptions());
  return re;
}

const RE2& NoclipPattern() {
  static const RE2 re(R"re((?m)^(?:\d{2}/\d{2} \d{2}:\d{2}:\d{2} )?noclip (ON|OFF)\r?$)re", LogOptions());
  return re;
}

const RE2& PosePattern() {
  static const RE2 re(
      R"re(setpos_exact\s+(-?\d+(?:\.\d+)?)\s+(-?\d+(?:\.\d+)?)\s+(-?\d+(?:\.\d+)?)\s*;\s*setang_exact\s+(-?\d+(?:\.\d+)?)\s+(-?\d+(?:\.\d+)?))re",
      LogOptions());
  return re;
}

re2::StringPiece Piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

// The last match of `re` in `text`: its start offset and first group (the
// group stays empty when it did not take part). False when none.
bool LastMatch(std::string_view text, const RE2& re, size_t* start, std::string* group) {
  re2::StringPiece input = Piece(text);
  re2::StringPiece m[2];
  size_t pos = 0;
  bool found = false;
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, m, 2)) {
    found = true;
    *start = static_cast<size_t>(m[0].data() - text.data());
    *group = m[1].data() ? std::string(m[1].data(), m[1].size()) : std::string();
    pos = *start + (m[0].empty() ? 1 : m[0].size());
  }
  return found;
}

bool ParseNumbers(std::string_view text, double* out, int count) {
  std::string s(text);
  const char* p = s.c_str();
  for (int i = 0; i < count; ++i) {
    char* end = nullptr;
    out[i] = std::strtod(p, &end);
    if (end == p || !std::isfinite(out[i])) return false;
    p = end;
  }
  return true;
}

}  // namespace

ConsoleLog ReadConsoleLog(const std::string& path, std::string_view nonce) {
  auto log = host::ReadConsoleLogTail(path, nonce);
  return log.ok() ? std::move(*log) : ConsoleLog{};
}

Result<int64_t> ConsoleLogSize(const std::string& path) { return host::ConsoleLogSize(path); }

std::string ReadConsoleLogSince(const std::string& path, int64_t offset) {
  auto text = host::ReadConsoleLogFrom(path, offset, kConsoleLogSinceLimit);
  return text.ok() ? std::move(*text) : std::string();
}

const char* PhaseName(Phase p) {
  switch (p) {
    case Phase::kReady: return "ready";
    case Phase::kDisconnected: return "disconnected";
    case Phase::kStarting: break;
  }
  return "starting";
}

Phase PracticePhase(const ConsoleLog& log, std::string_view map, bool& ready) {
  if (log.text.empty()) return Phase::kStarting;
  size_t at = 0;
  std::string last_map, last_conn;
  bool has_map = LastMatch(log.text, MapPattern(), &at, &last_map);
  bool has_conn = LastMatch(log.text, ConnectionPattern(), &at, &last_conn);
  bool local = last_conn.rfind("loopback:", 0) == 0;
  bool own_map = last_map == map;
  if (has_map && has_conn) {
    if (!own_map || !local) {
      std::string own_line = "[Client] Map: \"" + std::string(map) + "\"";
      if (ready || (log.marked && log.text.find(own_line) != std::string::npos)) return Phase::kDisconnected;
    }
    if (own_map && local &&
        (ready || (log.marked && log.text.find("VAC secure mode disabled") != std::string::npos))) {
      ready = true;
      return Phase::kReady;
    }
  }
  if (ready) {
    bool map_ok = !has_map || own_map;
    bool conn_ok = !has_conn || local;
    return map_ok && conn_ok ? Phase::kReady : Phase::kDisconnected;
  }
  return Phase::kStarting;
}

bool PracticeFlying(const ConsoleLog& log, bool ready) {
  if (!log.marked && !ready) return false;
  std::string_view text = log.text;
  size_t from = 0;
  for (std::string_view mark : {std::string_view("[Client] Map:"), std::string_view("World triggered \"Round_Start\"")}) {
    size_t at = text.rfind(mark);
    if (at != std::string_view::npos && at > from) from = at;
  }
  return LastNoclip(text.substr(from)) == "ON";
}

std::string LastNoclip(std::string_view text) {
  size_t at = 0;
  std::string state;
  if (!LastMatch(text, NoclipPattern(), &at, &state)) return {};
  return state;
}

bool SamePracticePose(std::string_view text, std::string_view position, std::string_view angles,
                      double horizontal, double vertical) {
  re2::StringPiece input = Piece(text);
  re2::StringPiece m[6];
  size_t pos = 0;
  bool found = false;
  double seen[5] = {};
  while (pos <= text.size() && PosePattern().Match(input, pos, text.size(), RE2::UNANCHORED, m, 6)) {
    found = true;
    for (int i = 0; i < 5; ++i) seen[i] = std::strtod(std::string(m[i + 1].data(), m[i + 1].size()).c_str(), nullptr);
    pos = static_cast<size_t>(m[0].data() - text.data()) + m[0].size();
  }
  if (!found) return false;
  double want[3], turn[2];
  if (!ParseNumbers(position, want, 3) || !ParseNumbers(angles, turn, 2)) return false;
  double dx = seen[0] - want[0], dy = seen[1] - want[1], dz = seen[2] - want[2];
  double dyaw = std::remainder(seen[4] - turn[1], 360.0);
  return std::sqrt(dx * dx + dy * dy) <= horizontal && std::fabs(dz) <= vertical &&
         std::fabs(seen[3] - turn[0]) <= 3 && std::fabs(dyaw) <= 3;
}

std::string ReleasePattern(std::string_view weapon) {
  std::string projectile;
  if (weapon == "flashbang") {
    projectile = "(?:flashbang|flashgrenade)";
  } else if (weapon == "incgrenade") {
    projectile = "(?:incgrenade|molotov)";
  } else if (weapon == "decoy") {
    projectile = "(?:decoy|decoygrenade)";
  } else {
    projectile = RE2::QuoteMeta(Piece(weapon));
  }
  return R"re((?m)^.*\[Server\] L [^\r\n]+?"\s+sv_throw_)re" + projectile + R"re(\s+-?\d)re";
}

bool Released(std::string_view text, std::string_view weapon) {
  RE2 re(ReleasePattern(weapon), LogOptions());
  return re.ok() && RE2::PartialMatch(Piece(text), re);
}

}  // namespace korvane::app::practice
