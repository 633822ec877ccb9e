// Reading a player's CFG text as hostile input: only statements that set a
// recognised view setting (view model, crosshair, HUD, radar) to one number
// inside its range survive, each rewritten as "name value" in a fixed form.
// Nothing else in the file — binds, aliases, exec, quoted tricks — can reach
// the output. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::app {

inline constexpr size_t kMaxViewCommands = 256;
inline constexpr size_t kMaxViewConfigBytes = 65536;
inline constexpr int kMaxViewConfigsPerAccount = 25;

inline constexpr size_t kMaxDroppedShown = 64;    // dropped statements kept for the import answer
inline constexpr size_t kMaxDroppedShownBytes = 120;  // each cut to this many bytes (at a character boundary)

struct ParsedViewConfig {
  std::vector<std::string> commands;  // file order; a repeated setting appears twice
  int skipped = 0;                    // non-empty statements not taken over
  // The first kMaxDroppedShown skipped statements, trimmed and shortened, so
  // the player can see what the import left out. Never applied anywhere.
  std::vector<std::string> dropped;
};

// The statements of one line: split at `;` and cut at `//` outside double
// quotes (a backslash inside quotes escapes the next character). The last
// statement may be empty.
std::vector<std::string> ViewStatements(std::string_view line);

// The accepted commands of `content` (a leading UTF-8 byte-order mark is
// dropped) and how many statements were skipped. At most kMaxViewCommands.
ParsedViewConfig ParseViewConfig(std::string_view content);

// The shortest plain decimal (no exponent) that reads back as `v`.
std::string PlainDecimal(double v);

// Whether `name` (already trimmed) is a usable configuration name: 1 to 96
// characters of valid UTF-8, without '/', '\\' or control characters.
bool ViewConfigNameOK(std::string_view name);

}  // namespace korvane::app
