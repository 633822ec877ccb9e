#include "platform/host/practice_log.h"

#include <re2/re2.h>

namespace korvane::host {
namespace {

const RE2& MapLine() {
  static const RE2 re(R"re(\[Client\] Map: "([^"\r\n]+)")re");
  return re;
}
const RE2& ConnectionLine() {
  static const RE2 re(R"(\[Client\] (?:CL:  Connected to '([^'\r\n]+)'|Disconnected from server:))");
  return re;
}

}  // namespace

bool ValidProbeNonce(std::string_view nonce) {
  static const RE2 re("kv_[a-f0-9]{24}");
  return RE2::FullMatch(nonce, re);
}

bool ValidProbeMap(std::string_view map) {
  static const RE2 re("[a-z0-9_]+");
  return RE2::FullMatch(map, re);
}

PracticeLogState ReadPracticeLogState(std::string_view log, std::string_view map) {
  static const RE2 execing(R"((?:^|\W)execing\s+korvane_practice\.cfg)");
  static const RE2 vac("(?i)VAC secure mode disabled");
  if (!RE2::PartialMatch(log, execing) || !RE2::PartialMatch(log, vac)) return PracticeLogState::kLoading;

  std::string last_map, last_address, value;
  bool any_map = false, any_connection = false;
  re2::StringPiece input(log.data(), log.size());
  while (RE2::FindAndConsume(&input, MapLine(), &value)) {
    any_map = true;
    last_map = value;
  }
  input = re2::StringPiece(log.data(), log.size());
  while (RE2::FindAndConsume(&input, ConnectionLine(), &value)) {
    any_connection = true;
    last_address = value;  // empty for a disconnection
  }
  if (!any_map || !any_connection) return PracticeLogState::kLoading;
  static const RE2 loopback("loopback:[0-9]+");
  if (last_map != map || !RE2::FullMatch(last_address, loopback)) return PracticeLogState::kLeftMap;
  return PracticeLogState::kReady;
}

}  // namespace korvane::host
