// Source 2 compiled textures (.vtex_c): the resource header and block table,
// the DATA block's texture header with its extra data, and the pixel data
// after the blocks, mips stored smallest first, each raw or LZ4-compressed.
// Decodes the largest mip of the first face/slice to RGBA.
//
// The file is untrusted: every offset, size, count, mip size and decompressed
// length is checked against the file and kMaxImageSide; a bad file gives
// Corruption, a format this reader does not decode gives InvalidArgument.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "game/files/image.h"
#include "platform/result.h"

namespace korvane::game::files {

enum class TextureFormat : uint8_t {
  kDxt1 = 1,
  kDxt5 = 2,
  kI8 = 3,
  kRgba8888 = 4,
  kPngRgba8888 = 16,
  kPngDxt5 = 18,
  kBc7 = 20,
  kAti2n = 21,
  kEtc2 = 23,
  kAti1n = 27,
  kBgra8888 = 28,
};

inline constexpr uint16_t kTextureCube = 0x10;
inline constexpr uint16_t kTextureVolume = 0x20;
inline constexpr uint16_t kTextureArray = 0x40;
inline constexpr uint16_t kTextureYCoCg = 0x100;

struct TextureInfo {
  uint16_t width = 0, height = 0, depth = 0;
  uint8_t format = 0;  // TextureFormat's value (others are read but not decoded)
  uint8_t mips = 0;
  uint16_t flags = 0;
  uint64_t pixel_offset = 0;         // where the smallest mip starts in the file
  std::vector<uint64_t> stored;      // stored bytes per mip, index 0 the largest
  std::vector<uint64_t> raw;         // decoded bytes per mip (all faces)
  bool lz4 = false;                  // mips whose stored size is below raw are LZ4 blocks
  // DXT5 blocks hold scaled YCoCg (R=Co, G=Cg, B=scale, A=Y): the flag, or the
  // compiler's conversion step named in the edit info.
  bool ycocg = false;
};

// Reads the headers and lays out the mips; checks that they fit in the file.
Result<TextureInfo> ReadTextureInfo(std::string_view file);

// The decompressed bytes of mip `level` (all faces of it).
Result<std::vector<uint8_t>> ReadMip(std::string_view file, const TextureInfo& info, int level);

// The largest mip as RGBA (first face of a cube). An embedded PNG is decoded
// as it stands.
Result<Image> DecodeTexture(std::string_view file);

}  // namespace korvane::game::files
