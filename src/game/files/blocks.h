// Decoders of 4×4 compressed texel blocks. Each writes the block's 16 texels as
// RGBA, row by row (texel (x, y) at out[4 * (4 * y + x)]). Every bit pattern
// decodes to some colour; BC7's reserved mode gives transparent black, as the
// format asks.
#pragma once

#include <cstdint>

namespace korvane::game::files {

// BC1 (DXT1), 8 bytes. The 3-colour mode's fourth colour is opaque black: the
// game's textures carry no 1-bit alpha.
void DecodeBc1(const uint8_t* block, uint8_t out[64]);
// BC3 (DXT5), 16 bytes: BC4 alpha then a BC1 colour block (always 4-colour).
void DecodeBc3(const uint8_t* block, uint8_t out[64]);
// BC5 (ATI2N), 16 bytes: two BC4 channels into red and green; blue is
// rebuilt from them as the normal map's third component, alpha opaque.
void DecodeBc5(const uint8_t* block, uint8_t out[64]);
// BC7, 16 bytes, all eight modes.
void DecodeBc7(const uint8_t* block, uint8_t out[64]);

// ETC2 RGB, 8 bytes: ETC1's individual and differential modes and ETC2's T,
// H and planar modes; alpha opaque.
void DecodeEtc2(const uint8_t* block, uint8_t out[64]);

// One BC4 channel (8 bytes) into out[channel], out[channel + 4], …
void DecodeBc4Channel(const uint8_t* block, uint8_t* out, int channel);

}  // namespace korvane::game::files
