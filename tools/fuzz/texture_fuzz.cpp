// libFuzzer target for the compiled texture reader and the PNG reader behind
// it. Every input must end in a picture or a Status, never in a crash, leak
// or undefined behaviour. Seed with the real textures.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "game/files/image.h"
#include "game/files/texture.h"

namespace gf = korvane::game::files;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.substr(0, 4) == "\x89PNG") {
    (void)gf::DecodePng(input);
    return 0;
  }
  auto info = gf::ReadTextureInfo(input);
  if (!info.ok()) return 0;
  for (int m = 0; m < info->mips; m++) (void)gf::ReadMip(input, *info, m);
  (void)gf::DecodeTexture(input);
  return 0;
}
