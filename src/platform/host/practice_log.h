// What the practice window probe reads in the console log: whether the
// practice map is loaded on the local server. Shared by the probes that
// run inside this process (the PowerShell probe applies the same rules).
// Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace korvane::host {

enum class PracticeLogState {
  kLoading,  // not all the lines the probe waits for are there yet
  kLeftMap,  // the last map or connection is not the session's local one
  kReady,    // the session's map is loaded on a loopback connection
};

// `log` is the tail read from the session's nonce echo.
PracticeLogState ReadPracticeLogState(std::string_view log, std::string_view map);

// The probe's own input rules: nonce "kv_" + 24 lowercase hex digits, map
// made of lowercase letters, digits and "_".
bool ValidProbeNonce(std::string_view nonce);
bool ValidProbeMap(std::string_view map);

}  // namespace korvane::host
