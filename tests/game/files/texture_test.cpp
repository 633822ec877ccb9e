/*
 * Reads real compiled texture files and checks their headers, mips and decoded pixels.
 * ReadTextureInfo gives the layout, ReadMip uses it to fetch the unpacked bytes of one level, and
 * DecodeTexture goes from the file to RGBA in one call. Several tests decode blocks independently
 * from the ReadMip bytes and compare the texels with DecodeTexture's picture. The rest cover PNG
 * encoding and files that are cut short or altered.
 */
#include "game/files/texture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "game/files/blocks.h"
#include "game/files/image.h"
#include "game/files/test_files.h"

namespace korvane::game::files {
namespace {

using testing::MapsFile;
using testing::Slurp;

struct Case {
  const char* file;
  int format;
  int width, height, mips;
  bool decodes;  // false: read and laid out, but a format we do not turn into pixels
};

const Case kCases[] = {
    {"DXT5_announcer_axe_png.vtex_c", 2, 256, 256, 1, true},
    {"DXT5_lava_drops_sheet.vtex_c", 2, 32, 32, 2, true},
    {"DXT1_dota_default_cube_tga_c95513b9.vtex_c", 1, 256, 256, 1, true},
    {"BC7_testgrid_color_tga_2d6cc34.vtex_c", 20, 512, 512, 8, true},
    {"ATI2N_hotel_tarp_001_freedom_psd_993397bd.vtex_c", 21, 512, 512, 8, true},
    {"ETC2_banner_s0_lvl0_color_psd_953a8d49.vtex_c", 23, 128, 64, 5, true},
    {"RGBA8888_red_large_on_png.vtex_c", 4, 330, 70, 1, true},
    {"BGRA8888_cancel_search_png.vtex_c", 28, 38, 37, 1, true},
    {"subscriptions_gamerpvp_inhouse_png.vtex_c", 4, 256, 170, 1, true},
    {"PNG_RGBA8888_dynamic_images_ti7_sentinel.vtex_c", 16, 92, 52, 1, true},
    {"PNG_DXT5_gray_button_on_png.vtex_c", 18, 269, 33, 1, true},
};

std::string Vtex(const char* name) { return Slurp(MapsFile(std::string("vtex/") + name)); }

TEST(TextureTest, EveryRealTextureReads) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    std::string f = Vtex(c.file);
    // Slurp gives an empty string for a file it can't open, so a missing test file is told apart
    // from a parsing failure.
    ASSERT_FALSE(f.empty());
    auto info = ReadTextureInfo(f);
    ASSERT_TRUE(info.ok()) << info.status().ToString();
    EXPECT_EQ(info->format, c.format);
    EXPECT_EQ(info->width, c.width);
    EXPECT_EQ(info->height, c.height);
    EXPECT_EQ(info->mips, c.mips);
    // Every mip comes out at its size, raw or through LZ4.
    if (info->raw[0] != 0) {
      // A texture whose raw[0] is zero skips this loop and is checked through its decoded picture
      // alone.
      for (int m = 0; m < info->mips; m++) {
        auto mip = ReadMip(f, *info, m);
        ASSERT_TRUE(mip.ok()) << "mip " << m << ": " << mip.status().ToString();
        EXPECT_EQ(mip->size(), info->raw[m]);
      }
    }
    auto img = DecodeTexture(f);
    if (!c.decodes) {
      EXPECT_EQ(img.status().code(), Status::Code::kInvalidArgument);
      continue;
    }
    ASSERT_TRUE(img.ok()) << img.status().ToString();
    EXPECT_EQ(img->width, static_cast<uint32_t>(c.width));
    EXPECT_EQ(img->height, static_cast<uint32_t>(c.height));
    // Rows are packed without padding at four bytes a pixel: 330 by 70 gives 92,400 bytes.
    EXPECT_EQ(img->rgba.size(), static_cast<size_t>(c.width) * c.height * 4);
  }
}

TEST(TextureTest, LargeMipsOfTheLz4TextureAreCompressed) {
  std::string f = Vtex("ATI2N_hotel_tarp_001_freedom_psd_993397bd.vtex_c");
  auto info = ReadTextureInfo(f);
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info->lz4);
  // stored is a mip's byte count in the file and raw its size once unpacked. The two are equal for
  // the last mip, so the lz4 flag alone doesn't mean that each mip is compressed.
  EXPECT_LT(info->stored[0], info->raw[0]);
  EXPECT_EQ(info->stored[7], info->raw[7]);  // the 1×1 mip is stored raw
}

// The 16 texels of a BC1-style colour block worked out from its bytes.
void HandColor(const uint8_t* b, bool four, uint8_t out[16][3]) {
  // Scales a 5- or 6-bit channel to 0..255, rounding down: red 16 gives 16 * 255 / 31 = 131.
  // Repeating the top bits instead would give 132, which is why the caller allows a difference of
  // 1.
  auto expand = [](uint16_t c, int k) {
    int r = c >> 11, g = (c >> 5) & 63, bl = c & 31;
    int v[3] = {r * 255 / 31, g * 255 / 63, bl * 255 / 31};
    return v[k];
  };
  uint16_t c0 = b[0] | (b[1] << 8), c1 = b[2] | (b[3] << 8);
  for (int t = 0; t < 16; t++) {
    // Each row of four texels has one byte, with the leftmost texel in the lowest two bits. Texel
    // 6 is in b[5], shifted right by 4.
    int idx = (b[4 + t / 4] >> (2 * (t % 4))) & 3;
    for (int k = 0; k < 3; k++) {
      int e0 = expand(c0, k), e1 = expand(c1, k);
      // With ends 90 and 30, indices 2 and 3 give 70 and 50 in four-colour mode, but 60 and 0 in
      // three-colour mode. BC1 picks the mode by the order of c0 and c1. The colour half of a DXT5
      // block uses four colours whatever the order, so its caller sets four.
      int v = idx == 0 ? e0 : idx == 1 ? e1 : (four || c0 > c1) ? (idx == 2 ? (2 * e0 + e1) / 3 : (e0 + 2 * e1) / 3)
                                                                : (idx == 2 ? (e0 + e1) / 2 : 0);
      out[t][k] = static_cast<uint8_t>(v);
    }
  }
}

// Rows run from the top without padding. There is no bounds check, and the pointer is good only
// while the image's buffer lives.
const uint8_t* Pixel(const Image& img, int x, int y) { return &img.rgba[(static_cast<size_t>(y) * img.width + x) * 4]; }

TEST(TextureTest, BlockTexelsMatchTheirBytes) {
  for (const char* name : {"DXT1_dota_default_cube_tga_c95513b9.vtex_c", "DXT5_lava_drops_sheet.vtex_c"}) {
    SCOPED_TRACE(name);
    std::string f = Vtex(name);
    auto info = ReadTextureInfo(f);
    ASSERT_TRUE(info.ok());
    auto mip = ReadMip(f, *info, 0);
    ASSERT_TRUE(mip.ok());
    auto img = DecodeTexture(f);
    ASSERT_TRUE(img.ok());
    bool dxt5 = info->format == 2;
    int block_bytes = dxt5 ? 16 : 8;
    int blocks_wide = info->width / 4;
    // A few blocks across the picture, corners and middle.
    for (int bi : {0, blocks_wide - 1, blocks_wide * blocks_wide / 2 + blocks_wide / 3, blocks_wide * blocks_wide - 1}) {
      const uint8_t* b = mip->data() + static_cast<size_t>(bi) * block_bytes;
      uint8_t want[16][3];
      // A DXT5 block holds 8 bytes of alpha and then 8 of colour, so the colour half starts at b +
      // 8.
      HandColor(dxt5 ? b + 8 : b, dxt5, want);
      int bx = bi % blocks_wide, by = bi / blocks_wide;
      for (int t = 0; t < 16; t++) {
        const uint8_t* got = Pixel(*img, bx * 4 + t % 4, by * 4 + t / 4);
        for (int k = 0; k < 3; k++) EXPECT_NEAR(got[k], want[t][k], 1) << "block " << bi << " texel " << t;
        if (dxt5) {
          // Alpha: two end values and 3-bit indices over the next six bytes.
          uint64_t bits = 0;
          for (int i = 0; i < 6; i++) bits |= uint64_t{b[2 + i]} << (8 * i);
          int idx = (bits >> (3 * t)) & 7, a0 = b[0], a1 = b[1], a;
          // With a0 = 200 and a1 = 60, index 2 gives (6 * 200 + 60) / 7 = 180. With the ends
          // swapped the ladder has fewer steps, index 2 gives (4 * 60 + 200) / 5 = 88, and 6 and 7
          // mean fully clear and fully opaque.
          if (idx == 0) a = a0;
          else if (idx == 1) a = a1;
          else if (a0 > a1) a = ((8 - idx) * a0 + (idx - 1) * a1) / 7;
          else a = idx == 6 ? 0 : idx == 7 ? 255 : ((6 - idx) * a0 + (idx - 1) * a1) / 5;
          EXPECT_EQ(got[3], a) << "block " << bi << " texel " << t;
        } else {
          EXPECT_EQ(got[3], 255);
        }
      }
    }
  }
}

// A DXT5 texture its compiler turned into scaled YCoCg (named in the edit
// info, not in the flags) comes back as plain opaque colour.
TEST(TextureTest, YCoCgTexturesComeBackAsRgb) {
  std::string f = Vtex("DXT5_announcer_axe_png.vtex_c");
  auto info = ReadTextureInfo(f);
  ASSERT_TRUE(info.ok());
  // The flag bit is clear although the texture is YCoCg, so callers must go by info->ycocg and not
  // by the flags.
  EXPECT_EQ(info->flags & kTextureYCoCg, 0);
  EXPECT_TRUE(info->ycocg);
  EXPECT_FALSE(ReadTextureInfo(Vtex("DXT5_lava_drops_sheet.vtex_c"))->ycocg);
  auto mip = ReadMip(f, *info, 0);
  auto img = DecodeTexture(f);
  ASSERT_TRUE(mip.ok() && img.ok());
  int gray = 0;
  uint8_t raw[64];
  // The picture is 64 blocks wide, so a step of 97 moves one row down and 33 columns along,
  // spreading the samples over the whole picture.
  for (int bi = 0; bi < 64 * 64; bi += 97) {
    // DecodeBc3 gives the stored channels before colour conversion: Co in red, Cg in green and
    // luma in alpha.
    DecodeBc3(mip->data() + 16 * bi, raw);
    for (int t = 0; t < 16; t++) {
      const uint8_t* got = Pixel(*img, (bi % 64) * 4 + t % 4, (bi / 64) * 4 + t / 4);
      EXPECT_EQ(got[3], 255);
      // No chroma (Co and Cg at their middle): grey at the luma.
      if (raw[4 * t] == 128 && raw[4 * t + 1] == 128) {
        gray++;
        for (int c = 0; c < 3; c++) EXPECT_NEAR(got[c], raw[4 * t + 3], 1);
      }
    }
  }
  // Without a grey texel among the samples the colour check would never have run.
  EXPECT_GT(gray, 0);
}

// BC7 mode 6 (one subset, 7-bit endpoints with a P-bit each, 4-bit indices),
// read from the block as one 128-bit number.
bool HandMode6(const uint8_t* b, uint8_t out[16][4]) {
  // The mode is the position of the lowest set bit: six zeros and then a one mean mode 6. For
  // other modes out is left unwritten.
  if ((b[0] & 0x7f) != 0x40) return false;
  unsigned __int128 v = 0;
  // Loading from the last byte down puts b[0] in the lowest bits, where take starts. Each take
  // removes what it reads, so the calls must follow the block's field order: 7 + 56 + 2 + 3 + 60 =
  // 128 bits.
  for (int i = 15; i >= 0; i--) v = (v << 8) | b[i];
  auto take = [&v](int n) {
    int r = static_cast<int>(v & ((1u << n) - 1));
    v >>= n;
    return r;
  };
  take(7);
  int e[2][4];
  // The two endpoints alternate within each channel: red 0, red 1, green 0, green 1, and so on
  // through alpha.
  for (int c = 0; c < 4; c++) e[0][c] = take(7), e[1][c] = take(7);
  int p0 = take(1), p1 = take(1);
  // One P-bit becomes the lowest bit of all four channels of its endpoint: 100 with a P-bit of 1
  // becomes 201.
  for (int c = 0; c < 4; c++) e[0][c] = (e[0][c] << 1) | p0, e[1][c] = (e[1][c] << 1) | p1;
  static const int w[16] = {0, 4, 9, 13, 17, 21, 26, 30, 34, 38, 43, 47, 51, 55, 60, 64};
  for (int t = 0; t < 16; t++) {
    // The first texel is the anchor. Its top index bit is implied to be zero and not stored, so it
    // takes 3 bits.
    int idx = take(t == 0 ? 3 : 4);
    // Weights are out of 64 and the 32 rounds to nearest. With ends 10 and 201 and index 1 (weight
    // 4), (600 + 804 + 32) >> 6 gives 22.
    for (int c = 0; c < 4; c++) out[t][c] = static_cast<uint8_t>(((64 - w[idx]) * e[0][c] + w[idx] * e[1][c] + 32) >> 6);
  }
  return true;
}

TEST(TextureTest, Bc7ModeSixBlocksMatchTheirBytes) {
  std::string f = Vtex("BC7_testgrid_color_tga_2d6cc34.vtex_c");
  auto info = ReadTextureInfo(f);
  ASSERT_TRUE(info.ok());
  auto mip = ReadMip(f, *info, 0);
  ASSERT_TRUE(mip.ok());
  auto img = DecodeTexture(f);
  ASSERT_TRUE(img.ok());
  int checked = 0;
  for (int bi = 0; bi < 128 * 128; bi++) {
    uint8_t want[16][4];
    if (!HandMode6(mip->data() + 16 * bi, want)) continue;
    checked++;
    for (int t = 0; t < 16; t++) {
      const uint8_t* got = Pixel(*img, (bi % 128) * 4 + t % 4, (bi / 128) * 4 + t / 4);
      // BC7 decoding is bit-exact, so no tolerance is allowed here, unlike for the BC1 colours.
      for (int c = 0; c < 4; c++) ASSERT_EQ(got[c], want[t][c]) << "block " << bi << " texel " << t;
    }
  }
  EXPECT_GT(checked, 0);
}

// The next mip of a real chain is close to the halved largest one: catches
// wrong partitions, anchors, modes or endpoint orders in every mode the files use.
TEST(TextureTest, BlockMipsAgreeWithEachOther) {
  struct Chain {
    const char* file;
    void (*decode)(const uint8_t*, uint8_t*);
    int block_bytes;
  } chains[] = {
      {"BC7_testgrid_color_tga_2d6cc34.vtex_c", DecodeBc7, 16},
      {"ETC2_banner_s0_lvl0_color_psd_953a8d49.vtex_c", DecodeEtc2, 8},
  };
  for (const Chain& c : chains) {
    SCOPED_TRACE(c.file);
    std::string f = Vtex(c.file);
    auto info = ReadTextureInfo(f);
    ASSERT_TRUE(info.ok());
    auto img = DecodeTexture(f);
    ASSERT_TRUE(img.ok());
    auto mip1 = ReadMip(f, *info, 1);
    ASSERT_TRUE(mip1.ok());
    const int w = info->width / 2, h = info->height / 2, bw = w / 4, bh = h / 4;
    double error = 0;
    uint8_t texels[64];
    for (int bi = 0; bi < bw * bh; bi++) {
      // The smaller mip is decoded straight from its blocks, so texels is indexed within a block
      // while the large picture is indexed by pixel.
      c.decode(mip1->data() + c.block_bytes * bi, texels);
      for (int t = 0; t < 16; t++) {
        int x = (bi % bw) * 4 + t % 4, y = (bi / bw) * 4 + t / 4;
        for (int k = 0; k < 4; k++) {
          // Texel (x, y) of the small mip covers the 2 by 2 pixels starting at (2x, 2y) of the
          // large one.
          double avg = (Pixel(*img, 2 * x, 2 * y)[k] + Pixel(*img, 2 * x + 1, 2 * y)[k] +
                        Pixel(*img, 2 * x, 2 * y + 1)[k] + Pixel(*img, 2 * x + 1, 2 * y + 1)[k]) /
                       4.0;
          error += std::abs(avg - texels[4 * t + k]);
        }
      }
    }
    // The sum becomes a mean difference per channel. The limit leaves room for a mip filter other
    // than this plain average, while badly decoded blocks would push it up.
    error /= w * h * 4.0;
    EXPECT_LT(error, 12.0);
  }
}

TEST(TextureTest, UncompressedChannelsKeepTheirOrder) {
  for (const char* name : {"RGBA8888_red_large_on_png.vtex_c", "BGRA8888_cancel_search_png.vtex_c"}) {
    SCOPED_TRACE(name);
    std::string f = Vtex(name);
    auto info = ReadTextureInfo(f);
    ASSERT_TRUE(info.ok());
    auto raw = ReadMip(f, *info, 0);
    auto img = DecodeTexture(f);
    ASSERT_TRUE(raw.ok() && img.ok());
    bool bgra = info->format == 28;
    for (size_t i = 0; i < img->rgba.size(); i += 4) {
      const uint8_t* s = raw->data() + i;
      // Red and blue trade places for BGRA: stored bytes 10, 20, 30, 40 must come out as 30, 20,
      // 10, 40.
      uint8_t want[4] = {bgra ? s[2] : s[0], s[1], bgra ? s[0] : s[2], s[3]};
      ASSERT_EQ(std::memcmp(&img->rgba[i], want, 4), 0) << i;
    }
  }
}

TEST(TextureTest, PngRoundTrip) {
  auto img = DecodeTexture(Vtex("DXT5_announcer_axe_png.vtex_c"));
  ASSERT_TRUE(img.ok());
  auto png = EncodePng(*img);
  ASSERT_TRUE(png.ok()) << png.status().ToString();
  // A PNG signature has one non-text byte before these three letters.
  EXPECT_EQ(png->substr(1, 3), "PNG");
  auto back = DecodePng(*png);
  ASSERT_TRUE(back.ok()) << back.status().ToString();
  EXPECT_EQ(back->width, img->width);
  EXPECT_EQ(back->height, img->height);
  // PNG is lossless, so the pixels must come back identical, alpha included.
  EXPECT_EQ(back->rgba, img->rgba);
  EXPECT_FALSE(EncodePng(Image{}).ok());
  EXPECT_FALSE(DecodePng(png->substr(0, png->size() / 2)).ok());
}

TEST(TextureTest, DamagedTexturesAreRefused) {
  std::string good = Vtex("ATI2N_hotel_tarp_001_freedom_psd_993397bd.vtex_c");
  // The whole file must decode first, or the refusals below would prove nothing about the cuts.
  ASSERT_TRUE(DecodeTexture(good).ok());
  // Cut anywhere: never a crash, and never a picture from missing mips.
  for (size_t n : {size_t{0}, size_t{15}, size_t{100}, size_t{1948}, good.size() / 2, good.size() - 1}) {
    EXPECT_FALSE(DecodeTexture(good.substr(0, n)).ok()) << n;
  }
  // Flip every byte of the headers in turn.
  for (size_t i = 0; i < 1948; i++) {
    // A fresh copy each time means that exactly one byte differs from the good file.
    std::string bad = good;
    bad[i] = static_cast<char>(bad[i] ^ 0xff);
    auto img = DecodeTexture(bad);
    // Some flipped bytes may still leave a readable texture, so success is allowed. What must hold
    // then is the width limit, which keeps a corrupted size from passing through.
    if (img.ok()) {
      EXPECT_LE(img->width, kMaxImageSide);
    }
  }
}

}  // namespace
}  // namespace korvane::game::files
