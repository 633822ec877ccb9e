// ETC2 RGB: 64-bit blocks read most significant byte first. Individual and
// differential modes of ETC1 (two sub-blocks, a base colour and a modifier
// table each), and ETC2's T, H and planar modes, chosen by differential
// colours that leave their 5-bit range.
#include <algorithm>

#include "game/files/blocks.h"

namespace korvane::game::files {

namespace {

constexpr int kModifiers[8][2] = {{2, 8}, {5, 17}, {9, 29}, {13, 42}, {18, 60}, {24, 80}, {33, 106}, {47, 183}};
constexpr int kDistances[8] = {3, 6, 11, 16, 23, 32, 41, 64};

int Clamp(int v) { return std::clamp(v, 0, 255); }
int Ext4(int v) { return (v << 4) | v; }
int Ext5(int v) { return (v << 3) | (v >> 2); }
int Ext6(int v) { return (v << 2) | (v >> 4); }
int Ext7(int v) { return (v << 1) | (v >> 6); }

// The 2-bit index of texel (x, y): its high bit in bits 16..31, its low bit
// in bits 0..15 of the block's low word, texels counted down the columns.
int Index(uint32_t low, int x, int y) {
  int p = x * 4 + y;
  return (((low >> (p + 16)) & 1) << 1) | ((low >> p) & 1);
}

void Put(uint8_t out[64], int x, int y, int r, int g, int b) {
  uint8_t* o = &out[4 * (4 * y + x)];
  o[0] = static_cast<uint8_t>(Clamp(r));
  o[1] = static_cast<uint8_t>(Clamp(g));
  o[2] = static_cast<uint8_t>(Clamp(b));
  o[3] = 255;
}

// T and H modes: four paint colours picked per texel by its index.
void Paint(uint8_t out[64], uint32_t low, const int paint[4][3]) {
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++) {
      const int* c = paint[Index(low, x, y)];
      Put(out, x, y, c[0], c[1], c[2]);
    }
}

}  // namespace

void DecodeEtc2(const uint8_t* b, uint8_t out[64]) {
  uint32_t low = (uint32_t{b[4]} << 24) | (uint32_t{b[5]} << 16) | (uint32_t{b[6]} << 8) | b[7];
  bool diff = b[3] & 2;
  bool flip = b[3] & 1;
  int base[2][3];
  if (!diff) {
    for (int c = 0; c < 3; c++) {
      base[0][c] = Ext4(b[c] >> 4);
      base[1][c] = Ext4(b[c] & 15);
    }
  } else {
    int c5[3], d[3], second[3];
    for (int c = 0; c < 3; c++) {
      c5[c] = b[c] >> 3;
      d[c] = (b[c] & 7) >= 4 ? (b[c] & 7) - 8 : (b[c] & 7);
      second[c] = c5[c] + d[c];
    }
    if (second[0] < 0 || second[0] > 31) {
      // T mode.
      int c1[3] = {Ext4(((b[0] >> 1) & 0xc) | (b[0] & 3)), Ext4(b[1] >> 4), Ext4(b[1] & 15)};
      int c2[3] = {Ext4(b[2] >> 4), Ext4(b[2] & 15), Ext4(b[3] >> 4)};
      int dist = kDistances[((b[3] >> 1) & 6) | (b[3] & 1)];
      int paint[4][3];
      for (int c = 0; c < 3; c++) {
        paint[0][c] = c1[c];
        paint[1][c] = Clamp(c2[c] + dist);
        paint[2][c] = c2[c];
        paint[3][c] = Clamp(c2[c] - dist);
      }
      return Paint(out, low, paint);
    }
    if (second[1] < 0 || second[1] > 31) {
      // H mode.
      int r1 = (b[0] >> 3) & 15, g1 = ((b[0] & 7) << 1) | ((b[1] >> 4) & 1);
      int b1 = (b[1] & 8) | ((b[1] & 3) << 1) | (b[2] >> 7);
      int r2 = (b[2] >> 3) & 15, g2 = ((b[2] & 7) << 1) | (b[3] >> 7), b2 = (b[3] >> 3) & 15;
      int order = ((r1 << 8) | (g1 << 4) | b1) >= ((r2 << 8) | (g2 << 4) | b2) ? 1 : 0;
      int dist = kDistances[(b[3] & 4) | ((b[3] & 1) << 1) | order];
      int c1[3] = {Ext4(r1), Ext4(g1), Ext4(b1)}, c2[3] = {Ext4(r2), Ext4(g2), Ext4(b2)};
      int paint[4][3];
      for (int c = 0; c < 3; c++) {
        paint[0][c] = Clamp(c1[c] + dist);
        paint[1][c] = Clamp(c1[c] - dist);
        paint[2][c] = Clamp(c2[c] + dist);
        paint[3][c] = Clamp(c2[c] - dist);
      }
      return Paint(out, low, paint);
    }
    if (second[2] < 0 || second[2] > 31) {
      // Planar mode: a colour at the origin and at the right and bottom edges.
      uint64_t v = 0;
      for (int i = 0; i < 8; i++) v = (v << 8) | b[i];
      auto bits = [v](int hi, int n) { return static_cast<int>((v >> (hi - n + 1)) & ((1u << n) - 1)); };
      int ro = Ext6(bits(62, 6)), go = Ext7((bits(56, 1) << 6) | bits(54, 6));
      int bo = Ext6((bits(48, 1) << 5) | (bits(44, 2) << 3) | bits(41, 3));
      int rh = Ext6((bits(38, 5) << 1) | bits(32, 1)), gh = Ext7(bits(31, 7)), bh = Ext6(bits(24, 6));
      int rv = Ext6(bits(18, 6)), gv = Ext7(bits(12, 7)), bv = Ext6(bits(5, 6));
      for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++) {
          Put(out, x, y, (x * (rh - ro) + y * (rv - ro) + 4 * ro + 2) >> 2, (x * (gh - go) + y * (gv - go) + 4 * go + 2) >> 2,
              (x * (bh - bo) + y * (bv - bo) + 4 * bo + 2) >> 2);
        }
      return;
    }
    for (int c = 0; c < 3; c++) {
      base[0][c] = Ext5(c5[c]);
      base[1][c] = Ext5(second[c]);
    }
  }
  int table[2] = {(b[3] >> 5) & 7, (b[3] >> 2) & 7};
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++) {
      int sub = flip ? (y >= 2) : (x >= 2);
      int idx = Index(low, x, y);
      const int* m = kModifiers[table[sub]];
      int mod = idx == 0 ? m[0] : idx == 1 ? m[1] : idx == 2 ? -m[0] : -m[1];
      Put(out, x, y, base[sub][0] + mod, base[sub][1] + mod, base[sub][2] + mod);
    }
}

}  // namespace korvane::game::files
