// What the practice game writes to its console log (console.log, written
// because of -condebug) and what the service reads from it: the session's
// phase, whether the player flies (noclip), where the player stands and looks,
// and whether a grenade left the hand.
//
// The analysis functions are pure and thread-safe; the readers touch only the
// file they are given.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/host/console_log.h"
#include "platform/result.h"

namespace korvane::app::practice {

// The log readers take at most host::kConsoleLogTail trailing bytes of
// console.log, and at most this many bytes written after a snapshot.
using host::kConsoleLogTail;
inline constexpr int64_t kConsoleLogSinceLimit = 524288;

// The log's tail; `marked` when it starts at the last "+echo <nonce>" of the
// current session, so nothing in it was written by an earlier game.
using ConsoleLog = host::ConsoleLogText;

// The last kConsoleLogTail bytes of `path`, cut to begin at the last
// "+echo " + nonce when present. A missing or unreadable file gives an empty,
// unmarked log (the caller then sees the phase "starting").
ConsoleLog ReadConsoleLog(const std::string& path, std::string_view nonce);

// The file's size now, as a snapshot for ReadConsoleLogSince. NotFound when
// the file is missing.
Result<int64_t> ConsoleLogSize(const std::string& path);

// What was written after `offset` (at most kConsoleLogSinceLimit bytes; a log
// rewritten since is read from its start). Empty when unreadable.
std::string ReadConsoleLogSince(const std::string& path, int64_t offset);

enum class Phase { kStarting, kReady, kDisconnected };
const char* PhaseName(Phase p);

// The session's phase from its log. `ready` is the session's sticky flag: it
// is read, and set once the game is seen on `map` connected to its own
// loopback server.
Phase PracticePhase(const ConsoleLog& log, std::string_view map, bool& ready);

// Whether the player flies in noclip since the last map load or round start.
bool PracticeFlying(const ConsoleLog& log, bool ready);

// The last noclip state in `text`: "ON", "OFF" or "" when none.
std::string LastNoclip(std::string_view text);

// Whether the last position/angle echo in `text` is within `horizontal` units
// across, `vertical` units up or down, and 3 degrees of pitch and yaw of the
// planned pose ("x y z" and "pitch yaw 0"). False without an echo.
bool SamePracticePose(std::string_view text, std::string_view position, std::string_view angles,
                      double horizontal, double vertical);

// The server's log pattern for a throw of the game weapon `weapon` (RE2
// syntax): the projectile name the server logs may differ from the weapon's.
std::string ReleasePattern(std::string_view weapon);

// Whether `text` holds the server's throw line for `weapon`.
bool Released(std::string_view text, std::string_view weapon);

}  // namespace korvane::app::practice
