// BC7: eight modes that differ in subsets, partition, rotation, endpoint
// precision, P-bits and index widths. Fields follow the mode bits from the
// lowest bit up: partition, rotation, index selection, colour endpoints (red
// of every endpoint, then green, blue), alpha endpoints, P-bits, primary and
// secondary indices. Tables are those of the format's definition.
#include <cstring>

#include "game/files/blocks.h"

namespace korvane::game::files {

namespace {

// Bit widths of one mode's fields, zero when the mode lacks the field. endpoint_pbits means one
// P-bit per endpoint, shared_pbits one per subset.
struct Mode {
  int subsets, partition_bits, rotation_bits, selection_bits, color_bits, alpha_bits, endpoint_pbits, shared_pbits,
      index_bits, index2_bits;
};

// Each row must make the fields add up to exactly 128 bits, since the reader has no bounds check.
// Mode 0: 1 mode bit, 4 partition, 6 endpoints * 3 channels * 4 = 72 colour, 6 P-bits and 16 * 3 -
// 3 = 45 index bits.
constexpr Mode kModes[8] = {
    {3, 4, 0, 0, 4, 0, 1, 0, 3, 0}, {2, 6, 0, 0, 6, 0, 0, 1, 3, 0}, {3, 6, 0, 0, 5, 0, 0, 0, 2, 0},
    {2, 6, 0, 0, 7, 0, 1, 0, 2, 0}, {1, 0, 2, 1, 5, 6, 0, 0, 2, 3}, {1, 0, 2, 0, 7, 8, 0, 0, 2, 2},
    {1, 0, 0, 0, 7, 7, 1, 0, 4, 0}, {2, 6, 0, 0, 5, 5, 1, 0, 2, 0},
};

// Subset of each texel for the 64 two-subset partitions, texels in row order.
constexpr const char* kPartition2[64] = {
    "0011001100110011", "0001000100010001", "0111011101110111", "0001001100110111", "0000000100010011",
    "0011011101111111", "0001001101111111", "0000000100110111", "0000000000010011", "0011011111111111",
    "0000000101111111", "0000000000010111", "0001011111111111", "0000000011111111", "0000111111111111",
    "0000000000001111", "0000100011101111", "0111000100000000", "0000000010001110", "0111001100010000",
    "0011000100000000", "0000100011001110", "0000000010001100", "0111001100110001", "0011000100010000",
    "0000100010001100", "0110011001100110", "0011011001101100", "0001011111101000", "0000111111110000",
    "0111000110001110", "0011100110011100", "0101010101010101", "0000111100001111", "0101101001011010",
    "0011001111001100", "0011110000111100", "0101010110101010", "0110100101101001", "0101101010100101",
    "0111001111001110", "0001001111001000", "0011001001001100", "0011101111011100", "0110100110010110",
    "0011110011000011", "0110011010011001", "0000011001100000", "0100111001000000", "0010011100100000",
    "0000001001110010", "0000010011100100", "0110110010010011", "0011011011001001", "0110001110011100",
    "0011100111000110", "0110110011001001", "0110001100111001", "0111111010000001", "0001100011100111",
    "0000111100110011", "0011001111110000", "0010001011101110", "0100010001110111",
};

constexpr const char* kPartition3[64] = {
    "0011001102212222", "0001001122112221", "0000200122112211", "0222002200110111", "0000000011221122",
    "0011001100220022", "0022002211111111", "0011001122112211", "0000000011112222", "0000111111112222",
    "0000111122222222", "0012001200120012", "0112011201120112", "0122012201220122", "0011011211221222",
    "0011200122002220", "0001001101121122", "0111001120012200", "0000112211221122", "0022002200221111",
    "0111011102220222", "0001000122212221", "0000001101220122", "0000110022102210", "0122012200110000",
    "0012001211222222", "0110122112210110", "0000011012211221", "0022110211020022", "0110011020022222",
    "0011012201220011", "0000200022112221", "0000000211221222", "0222002200120011", "0011001200220222",
    "0120012001200120", "0000111122220000", "0120120120120120", "0120201212010120", "0011220011220011",
    "0011112222000011", "0101010122222222", "0000000021212121", "0022112200221122", "0022001100220011",
    "0220122102201221", "0101222222220101", "0000212121212121", "0101010101012222", "0222011102220111",
    "0002111200021112", "0000211221122112", "0222011101110222", "0002111211120002", "0110011001102222",
    "0000000021122112", "0110011022222222", "0022001100110022", "0022112211220022", "0000000000002112",
    "0002000100020001", "0222122202221222", "0101222222222222", "0111201122012220",
};

// Anchor texel of the second subset (two subsets), of the second and third
// (three subsets).
constexpr uint8_t kAnchor2[64] = {
    15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 2,  8, 2,  2, 8, 8,  15, 2,  8, 2, 2,
    8,  8,  2,  2,  15, 15, 6,  8,  2,  8,  15, 15, 2,  8,  2,  2,  2,  15, 15, 6, 6,  2, 6, 8,  15, 15, 2, 2,
    15, 15, 15, 15, 15, 2,  2,  15,
};
constexpr uint8_t kAnchor3a[64] = {
    3, 3, 15, 15, 8, 3,  15, 15, 8, 8,  6,  6,  6,  5, 3,  3,  3,  3,  8, 15, 3, 3, 6,  10, 5,  8, 8,  6,  8,  5,  15, 15,
    8, 15, 3, 5,  6, 10, 8,  15, 15, 3, 15, 5,  15, 15, 15, 15, 3,  15, 5, 5,  5, 8, 5,  10, 5,  10, 8, 13, 15, 12, 3,  3,
};
constexpr uint8_t kAnchor3b[64] = {
    15, 8,  8,  3,  15, 15, 3,  8,  15, 15, 15, 15, 15, 15, 15, 8,  15, 8, 15, 3,  15, 8,  15, 8,  3,  15, 6,  10, 15, 15, 10, 8,
    15, 3,  15, 10, 10, 8,  9,  10, 6,  15, 8,  15, 3,  6,  6,  8,  15, 3, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 3,  15, 15, 8,
};

// Weights of the second endpoint in 64ths, one table per index width. The first endpoint gets 64
// minus the weight, so index 0 and the last index reproduce the endpoints exactly.
constexpr uint8_t kWeights2[4] = {0, 21, 43, 64};
constexpr uint8_t kWeights3[8] = {0, 9, 18, 27, 37, 46, 55, 64};
constexpr uint8_t kWeights4[16] = {0, 4, 9, 13, 17, 21, 26, 30, 34, 38, 43, 47, 51, 55, 60, 64};

const uint8_t* Weights(int bits) { return bits == 2 ? kWeights2 : bits == 3 ? kWeights3 : kWeights4; }

// Forward-only cursor over the block. The fields have to be taken in their stored order, even
// those whose value is not needed.
class Bits {
 public:
  explicit Bits(const uint8_t* b) : b_(b) {}
  // The first bit read becomes the lowest bit of the result, and a field may cross a byte
  // boundary. Take(0) returns 0 without moving, which lets the decoder request fields that a mode
  // does not have.
  int Take(int n) {
    int v = 0;
    for (int i = 0; i < n; i++, pos_++) v |= ((b_[pos_ >> 3] >> (pos_ & 7)) & 1) << i;
    return v;
  }

 private:
  const uint8_t* b_;
  int pos_ = 0;
};

// The partition strings hold subset numbers as digits, hence the '0' subtraction. Mode 0 has only
// 4 partition bits and so reaches just the first 16 three-subset entries.
int Subset(const Mode& m, int partition, int texel) {
  if (m.subsets == 2) return kPartition2[partition][texel] - '0';
  if (m.subsets == 3) return kPartition3[partition][texel] - '0';
  return 0;
}

// Each subset has one anchor texel whose index is stored one bit short, its top bit being 0. Texel
// 0 is the anchor of the first subset. A wrong answer here would shift every index that follows.
bool Anchor(const Mode& m, int partition, int texel) {
  if (texel == 0) return true;
  if (m.subsets == 2) return texel == kAnchor2[partition];
  if (m.subsets == 3) return texel == kAnchor3a[partition] || texel == kAnchor3b[partition];
  return false;
}

// A value of `bits` bits (P-bit included) widened to 8 by repeating its top bits.
int Expand(int v, int bits) {
  // Five bits 10110 (22) become 10110000, then 10110101 (181). One repeat is enough because the
  // widths used here are at least 5; at 8 bits the value comes back unchanged.
  v <<= 8 - bits;
  return v | (v >> bits);
}

}  // namespace

void DecodeBc7(const uint8_t* block, uint8_t out[64]) {
  int mode = 0;
  while (mode < 8 && !((block[0] >> mode) & 1)) mode++;
  // No mode bit is set in the first byte. Returning here also keeps mode 8 from indexing past
  // kModes.
  if (mode == 8) {
    std::memset(out, 0, 64);
    return;
  }
  const Mode& m = kModes[mode];
  Bits bits(block);
  // Skips the mode's leading zeros and the 1 that ends them.
  bits.Take(mode + 1);
  int partition = bits.Take(m.partition_bits);
  int rotation = bits.Take(m.rotation_bits);
  int selection = bits.Take(m.selection_bits);
  int ends = m.subsets * 2;
  // Sized for the largest case, three subsets of two endpoints. Subset s owns rows 2 * s and 2 * s
  // + 1.
  int e[6][4] = {};  // endpoint × channel
  for (int c = 0; c < 3; c++)
    for (int i = 0; i < ends; i++) e[i][c] = bits.Take(m.color_bits);
  // Modes without alpha bits get 255 at both ends, already 8 bits wide, so the P-bit and widening
  // steps below leave it alone and interpolation returns 255.
  for (int i = 0; i < ends; i++) e[i][3] = m.alpha_bits ? bits.Take(m.alpha_bits) : 255;
  int cbits = m.color_bits, abits = m.alpha_bits;
  if (m.endpoint_pbits || m.shared_pbits) {
    int p[6];
    if (m.endpoint_pbits) {
      for (int i = 0; i < ends; i++) p[i] = bits.Take(1);
    } else {
      // A shared P-bit is stored once per subset and copied to both of its endpoints.
      for (int s = 0; s < m.subsets; s++) p[2 * s] = p[2 * s + 1] = bits.Take(1);
    }
    for (int i = 0; i < ends; i++) {
      for (int c = 0; c < 3; c++) e[i][c] = (e[i][c] << 1) | p[i];
      if (m.alpha_bits) e[i][3] = (e[i][3] << 1) | p[i];
    }
    // The P-bit became the lowest bit of each value, so the widths given to Expand have to grow by
    // one too.
    cbits++;
    if (abits) abits++;
  }
  for (int i = 0; i < ends; i++) {
    for (int c = 0; c < 3; c++) e[i][c] = Expand(e[i][c], cbits);
    if (m.alpha_bits) e[i][3] = Expand(e[i][3], abits);
  }
  int index[16], index2[16];
  for (int t = 0; t < 16; t++) {
    // An anchor in a mode with 4-bit indices reads 3 bits, so its index is at most 7.
    index[t] = bits.Take(Anchor(m, partition, t) ? m.index_bits - 1 : m.index_bits);
  }
  for (int t = 0; t < 16; t++) {
    // All primary indices precede the secondary ones, so this needs its own loop. Modes with
    // secondary indices have a single subset, which leaves texel 0 as the only anchor.
    index2[t] = m.index2_bits ? bits.Take(t == 0 ? m.index2_bits - 1 : m.index2_bits) : 0;
  }
  for (int t = 0; t < 16; t++) {
    int s = Subset(m, partition, t);
    const int* a = e[2 * s];
    const int* b = e[2 * s + 1];
    int ci = index[t], cb = m.index_bits;
    int ai = index[t], ab = m.index_bits;
    if (m.index2_bits) {
      // Colour uses the primary indices and alpha the secondary ones unless the selection bit
      // swaps them. In mode 4, the only one with that bit, a swap gives colour the 3-bit indices
      // and alpha the 2-bit ones.
      if (selection) {
        ci = index2[t];
        cb = m.index2_bits;
      } else {
        ai = index2[t];
        ab = m.index2_bits;
      }
    }
    const uint8_t* cw = Weights(cb);
    const uint8_t* aw = Weights(ab);
    int px[4];
    // Adding 32 before the shift by 6 rounds to nearest. From 0 to 255 with weight 21: (21 * 255 +
    // 32) >> 6 = 84.
    for (int c = 0; c < 3; c++) px[c] = ((64 - cw[ci]) * a[c] + cw[ci] * b[c] + 32) >> 6;
    px[3] = ((64 - aw[ai]) * a[3] + aw[ai] * b[3] + 32) >> 6;
    // Rotation 1, 2 or 3 exchanges alpha with red, green or blue. It has to follow interpolation,
    // because the stored alpha endpoints and indices belong to the channel that was moved there.
    if (rotation) {
      int tmp = px[3];
      px[3] = px[rotation - 1];
      px[rotation - 1] = tmp;
    }
    for (int c = 0; c < 4; c++) out[4 * t + c] = static_cast<uint8_t>(px[c]);
  }
}

}  // namespace korvane::game::files
