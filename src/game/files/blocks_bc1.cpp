// BC1, BC3, BC4 and BC5: two endpoints and 2- or 3-bit indices per texel.
#include <algorithm>
#include <cmath>

#include "game/files/blocks.h"

namespace korvane::game::files {

namespace {

// Widens each field to 8 bits by repeating its top bits in the gap, so the full range is reached:
// a five-bit 31 becomes 248 | 7 = 255, and 0 stays 0.
void Rgb565(uint16_t c, int rgb[3]) {
  int r = (c >> 11) & 31, g = (c >> 5) & 63, b = c & 31;
  rgb[0] = (r << 3) | (r >> 2);
  rgb[1] = (g << 2) | (g >> 4);
  rgb[2] = (b << 3) | (b >> 2);
}

// The colour half of BC1/BC3. `four` forces the four-colour palette (BC3).
void DecodeColor(const uint8_t* b, uint8_t out[64], bool four) {
  uint16_t c0 = static_cast<uint16_t>(b[0] | (b[1] << 8));
  uint16_t c1 = static_cast<uint16_t>(b[2] | (b[3] << 8));
  int p[4][3];
  Rgb565(c0, p[0]);
  Rgb565(c1, p[1]);
  for (int k = 0; k < 3; k++) {
    // The order of the raw 565 values picks the palette, so equal endpoints take the three-colour
    // branch. With red at 255 and 0 the four-colour entries are 170 and 85.
    if (four || c0 > c1) {
      p[2][k] = (2 * p[0][k] + p[1][k]) / 3;
      p[3][k] = (p[0][k] + 2 * p[1][k]) / 3;
    } else {
      p[2][k] = (p[0][k] + p[1][k]) / 2;
      p[3][k] = 0;
    }
  }
  uint32_t bits = static_cast<uint32_t>(b[4]) | (static_cast<uint32_t>(b[5]) << 8) |
                  (static_cast<uint32_t>(b[6]) << 16) | (static_cast<uint32_t>(b[7]) << 24);
  for (int i = 0; i < 16; i++) {
    int idx = (bits >> (2 * i)) & 3;
    // Alpha is left unwritten here; both callers fill it in themselves.
    out[4 * i + 0] = static_cast<uint8_t>(p[idx][0]);
    out[4 * i + 1] = static_cast<uint8_t>(p[idx][1]);
    out[4 * i + 2] = static_cast<uint8_t>(p[idx][2]);
  }
}

}  // namespace

void DecodeBc4Channel(const uint8_t* b, uint8_t* out, int channel) {
  int a0 = b[0], a1 = b[1];
  int p[8];
  p[0] = a0;
  p[1] = a1;
  // Endpoints 70 and 0 give the steps 60, 50, 40, 30, 20, 10. Endpoints 0 and 50 give 10, 20, 30,
  // 40, then the fixed 0 and 255.
  if (a0 > a1) {
    for (int i = 1; i < 7; i++) p[i + 1] = ((7 - i) * a0 + i * a1) / 7;
  } else {
    for (int i = 1; i < 5; i++) p[i + 1] = ((5 - i) * a0 + i * a1) / 5;
    p[6] = 0;
    p[7] = 255;
  }
  uint64_t bits = 0;
  for (int i = 0; i < 6; i++) bits |= static_cast<uint64_t>(b[2 + i]) << (8 * i);
  for (int i = 0; i < 16; i++) out[4 * i + channel] = static_cast<uint8_t>(p[(bits >> (3 * i)) & 7]);
}

void DecodeBc1(const uint8_t* block, uint8_t out[64]) {
  DecodeColor(block, out, false);
  for (int i = 0; i < 16; i++) out[4 * i + 3] = 255;
}

void DecodeBc3(const uint8_t* block, uint8_t out[64]) {
  DecodeColor(block + 8, out, true);
  DecodeBc4Channel(block, out, 3);
}

void DecodeBc5(const uint8_t* block, uint8_t out[64]) {
  DecodeBc4Channel(block, out, 0);
  DecodeBc4Channel(block + 8, out, 1);
  for (int i = 0; i < 16; i++) {
    double x = out[4 * i] / 127.5 - 1, y = out[4 * i + 1] / 127.5 - 1;
    // x and y can lie outside the unit circle, and the clamp keeps the root real. Both bytes at
    // 255 give 1 - 1 - 1 = -1, so z is 0 and blue becomes 128.
    double z = std::sqrt(std::max(0.0, 1 - x * x - y * y));
    out[4 * i + 2] = static_cast<uint8_t>(std::lround((z + 1) * 127.5));
    out[4 * i + 3] = 255;
  }
}

}  // namespace korvane::game::files
