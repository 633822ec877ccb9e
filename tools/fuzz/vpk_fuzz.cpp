// libFuzzer target for the VPK archive reader and the overview text reader.
//
// An input that starts with the VPK signature is parsed as an archive held in
// memory and every entry is read; any other input is parsed as an overview
// file. Every input must end in a value or a Status, never in a crash, leak
// or undefined behaviour. Seed with the real archives and overview files.
#include <cstddef>
#include <cstdint>
#include <string>

#include "game/files/overview.h"
#include "game/files/vpk.h"

namespace gf = korvane::game::files;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  if (input.compare(0, 4, "\x34\x12\xaa\x55", 4) == 0) {
    auto vpk = gf::Vpk::Parse(input);
    if (vpk.ok()) {
      for (const auto& e : vpk->entries()) {
        (void)vpk->Find(e.path);
        (void)vpk->Read(e, 1 << 24);
      }
    }
    return 0;
  }
  auto overview = gf::ParseOverview(input);
  if (overview.ok()) (void)gf::LevelAt(*overview, 0);
  return 0;
}
