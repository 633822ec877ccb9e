/*
 * Turns a compiled texture held in memory into RGBA pixels. ReadTextureInfo checks the headers and
 * works out a decoded and a stored size per mip; ReadMip uses those two tables to find a mip and
 * copy or decompress it; DecodeTexture chains the two for level 0 and expands pixels or 4×4
 * blocks. Textures with an embedded PNG leave this path after the headers and go to DecodePng.
 * Nothing is kept between calls, so a TextureInfo must be used with the same bytes it was read
 * from.
 */
#include "game/files/texture.h"

#include <lz4.h>

#include <algorithm>
#include <cstring>

#include "game/files/blocks.h"
#include "game/files/bytes.h"

namespace korvane::game::files {

namespace {

constexpr uint32_t kVpkSignature = 0x55AA1234;
constexpr uint32_t kMaxBlocks = 64;
constexpr uint32_t kMaxExtraData = 64;
constexpr uint32_t kExtraCompressedMipSize = 4;
constexpr int kMaxMips = 16;
constexpr std::string_view kYCoCgStep = "Texture Compiler Version Image YCoCg Conversion";

Status Bad(std::string_view what) { return Status::Corruption(std::string("texture: ") + std::string(what)); }

// Bytes per 4×4 block, or 0 for formats stored per pixel.
int BlockBytes(uint8_t format) {
  switch (static_cast<TextureFormat>(format)) {
    case TextureFormat::kDxt1:
    case TextureFormat::kEtc2:
    case TextureFormat::kAti1n:
      return 8;
    case TextureFormat::kDxt5:
    case TextureFormat::kBc7:
    case TextureFormat::kAti2n:
      return 16;
    default:
      return 0;
  }
}

int PixelBytes(uint8_t format) {
  switch (static_cast<TextureFormat>(format)) {
    case TextureFormat::kI8:
      return 1;
    case TextureFormat::kRgba8888:
    case TextureFormat::kBgra8888:
      return 4;
    default:
      return 0;
  }
}

bool Embedded(uint8_t format) {
  return format == static_cast<uint8_t>(TextureFormat::kPngRgba8888) ||
         format == static_cast<uint8_t>(TextureFormat::kPngDxt5);
}

// Sides halve and round down but stop at 1: a side of 5 gives 5, 2, 1, 1. The mip cap keeps the
// shift below 32.
uint32_t MipSide(uint32_t side, int level) { return std::max<uint32_t>(1, side >> level); }

// Converts YCoCg-scaled DXT5 texels (R=Co, G=Cg, B=scale, A=Y) back to RGB.
void FromYCoCg(uint8_t* px) {
  // Reduces to 1 / (B / 8 + 1): B = 0 leaves the chroma as it is, B = 8 halves it. Chroma is
  // centred on 128, so R = G = 128 gives a grey of value A.
  double scale = 1.0 / ((255.0 / 8.0) * (px[2] / 255.0) + 1.0);
  double co = (px[0] / 255.0 - 128.0 / 255.0) * scale;
  double cg = (px[1] / 255.0 - 128.0 / 255.0) * scale;
  double y = px[3] / 255.0;
  double rgb[3] = {y + co - cg, y + cg, y - co - cg};
  for (int c = 0; c < 3; c++) px[c] = static_cast<uint8_t>(std::clamp(rgb[c], 0.0, 1.0) * 255.0 + 0.5);
  // Alpha carried the luma, so the texel becomes opaque.
  px[3] = 255;
}

}  // namespace

Result<TextureInfo> ReadTextureInfo(std::string_view f) {
  uint32_t file_size = 0, block_offset = 0, block_count = 0;
  uint16_t header_version = 0;
  if (!ReadU32(f, 0, &file_size) || !ReadU16(f, 4, &header_version) || !ReadU32(f, 8, &block_offset) ||
      !ReadU32(f, 12, &block_count)) {
    return Bad("short header");
  }
  if (file_size == kVpkSignature) return Status::InvalidArgument("texture: this is a VPK archive");
  if (header_version != 12) return Bad("not a compiled resource");
  if (block_count == 0 || block_count > kMaxBlocks) return Bad("bad block count");
  // block_offset counts from its own field at byte 8, so a value of 8 puts the table at byte 16.
  // The table is checked whole, which is why the loop ignores the results of its reads.
  uint64_t table = 8ull + block_offset;
  if (!InRange(table, 12ull * block_count, f.size())) return Bad("block table outside the file");
  uint64_t data_at = 0, data_size = 0;
  bool found = false, ycocg_step = false;
  for (uint32_t i = 0; i < block_count; i++) {
    uint64_t entry = table + 12ull * i;
    uint32_t off = 0, size = 0;
    ReadU32(f, entry + 4, &off);
    ReadU32(f, entry + 8, &size);
    if (f.substr(entry, 4) == "DATA") {
      // The offset counts from the entry's second field: an entry at 16 with offset 24 points to
      // 44. The range is checked after the loop, and a later DATA entry replaces an earlier one.
      data_at = entry + 4 + off;
      data_size = size;
      found = true;
    } else if ((f.substr(entry, 4) == "REDI" || f.substr(entry, 4) == "RED2") && InRange(entry + 4 + off, size, f.size())) {
      ycocg_step = ycocg_step || f.substr(entry + 4 + off, size).find(kYCoCgStep) != std::string_view::npos;
    }
  }
  if (!found) return Bad("no DATA block");
  // The 40 bytes cover the fixed fields up to extra_count at 36, so the reads below cannot run
  // short.
  if (!InRange(data_at, data_size, f.size()) || data_size < 40) return Bad("DATA block outside the file");
  std::string_view d = f.substr(data_at, data_size);

  TextureInfo info;
  uint16_t version = 0;
  uint32_t extra_offset = 0, extra_count = 0;
  ReadU16(d, 0, &version);
  ReadU16(d, 2, &info.flags);
  ReadU16(d, 20, &info.width);
  ReadU16(d, 22, &info.height);
  ReadU16(d, 24, &info.depth);
  ReadU8(d, 26, &info.format);
  ReadU8(d, 27, &info.mips);
  ReadU32(d, 32, &extra_offset);
  ReadU32(d, 36, &extra_count);
  if (version != 1) return Bad("unknown texture version");
  if (info.width == 0 || info.height == 0 || info.width > kMaxImageSide || info.height > kMaxImageSide) {
    return Bad("image size out of bounds");
  }
  if (info.depth != 1 || (info.flags & (kTextureVolume | kTextureArray))) {
    return Status::InvalidArgument("texture: volumes and arrays are not decoded");
  }
  if (info.mips == 0 || info.mips > kMaxMips) return Bad("bad mip count");
  int faces = (info.flags & kTextureCube) ? 6 : 1;
  info.ycocg = info.format == static_cast<uint8_t>(TextureFormat::kDxt5) && ((info.flags & kTextureYCoCg) || ycocg_step);

  info.raw.resize(info.mips);
  int block = BlockBytes(info.format), pixel = PixelBytes(info.format);
  for (int m = 0; m < info.mips; m++) {
    uint64_t w = MipSide(info.width, m), h = MipSide(info.height, m);
    if (block) {
      // Partial blocks count in full: a 5×5 DXT1 mip has 2×2 blocks, 32 bytes, or 192 for the six
      // faces of a cube.
      info.raw[m] = ((w + 3) / 4) * ((h + 3) / 4) * block * faces;
    } else if (pixel) {
      info.raw[m] = w * h * pixel * faces;
    } else {
      info.raw[m] = 0;  // embedded image or a format not laid out here
    }
  }
  // Stays in force when no compressed-size entry is found: each mip then takes its raw size.
  info.stored = info.raw;

  if (extra_count > kMaxExtraData) return Bad("bad extra-data count");
  uint64_t extra = 32ull + extra_offset;
  if (extra_count && !InRange(extra, 12ull * extra_count, d.size())) return Bad("extra data outside the block");
  for (uint32_t i = 0; i < extra_count; i++) {
    uint64_t e = extra + 12ull * i;
    uint32_t type = 0, off = 0, size = 0;
    ReadU32(d, e, &type);
    ReadU32(d, e + 4, &off);
    ReadU32(d, e + 8, &size);
    uint64_t at = e + 4 + off;
    if (!InRange(at, size, d.size())) return Bad("extra-data entry outside the block");
    if (type != kExtraCompressedMipSize) continue;
    std::string_view x = d.substr(at, size);
    uint32_t flag = 0, sizes_off = 0, count = 0;
    if (!ReadU32(x, 0, &flag) || !ReadU32(x, 4, &sizes_off) || !ReadU32(x, 8, &count)) return Bad("short mip sizes");
    // The loop below writes stored[m] for every m below count, so a larger count would write past
    // the vector.
    if (count != info.mips) return Bad("mip-size count differs from the mip count");
    // The sizes follow the entry inside the block, where the offset points.
    uint64_t sizes = at + 4ull + sizes_off;
    // sizes_off counts from its own field, the second word of the entry, so 8 places the list
    // right after the three words read above.
    if (!InRange(sizes, 4ull * count, d.size())) return Bad("mip sizes outside the block");
    info.lz4 = flag == 1;
    for (uint32_t m = 0; m < count; m++) {
      int32_t s = 0;
      ReadI32(d, sizes + 4ull * m, &s);
      // Read as signed: a negative size would become huge when widened to 64 bits.
      if (s <= 0) return Bad("bad stored mip size");
      info.stored[m] = static_cast<uint64_t>(s);
    }
  }

  // Pixels follow the blocks; the header's size says where they begin.
  if (file_size < 16 || file_size > f.size()) return Bad("pixel data outside the file");
  info.pixel_offset = file_size;
  if (Embedded(info.format)) {
    // An embedded image has no mip chain here: level 0 takes all the bytes to the end of the file
    // and raw stays 0, so ReadMip refuses it.
    info.stored.assign(info.mips, 0);
    info.stored[0] = f.size() - info.pixel_offset;
    return info;
  }
  if (!block && !pixel) return info;
  uint64_t total = 0;
  for (int m = 0; m < info.mips; m++) {
    if (!info.lz4 && info.stored[m] != info.raw[m]) return Bad("stored mip size differs from its raw size");
    total += info.stored[m];
  }
  if (!InRange(info.pixel_offset, total, f.size())) return Bad("mips run past the end of the file");
  return info;
}

Result<std::vector<uint8_t>> ReadMip(std::string_view f, const TextureInfo& info, int level) {
  if (level < 0 || level >= info.mips || info.raw[level] == 0) return Status::InvalidArgument("texture: no such mip");
  uint64_t at = info.pixel_offset;
  // Smaller mips lie in front, so their stored sizes are added: with sizes 100, 40 and 10 for
  // levels 0 to 2, level 0 starts 50 bytes in.
  for (int m = info.mips - 1; m > level; m--) at += info.stored[m];
  uint64_t stored = info.stored[level], raw = info.raw[level];
  if (!InRange(at, stored, f.size())) return Bad("mip outside the file");
  std::vector<uint8_t> out(raw);
  // A mip that is not smaller than its raw size is taken as plain bytes, even in an LZ4 texture;
  // anything beyond raw is not read.
  if (stored >= raw) {
    std::memcpy(out.data(), f.data() + at, raw);
    return out;
  }
  if (!info.lz4) return Bad("mip shorter than its size");
  int n = LZ4_decompress_safe(f.data() + at, reinterpret_cast<char*>(out.data()), static_cast<int>(stored),
                              static_cast<int>(raw));
  // The call writes at most raw bytes and returns a negative number on malformed input; a shorter
  // result is refused too, since the rest of the mip would be zeros.
  if (n < 0 || static_cast<uint64_t>(n) != raw) return Bad("LZ4 mip does not decompress to its size");
  return out;
}

Result<Image> DecodeTexture(std::string_view f) {
  auto info = ReadTextureInfo(f);
  if (!info.ok()) return info.status();
  if (Embedded(info->format)) {
    std::string_view png = f.substr(info->pixel_offset);
    return DecodePng(png);
  }
  int block = BlockBytes(info->format), pixel = PixelBytes(info->format);
  auto fmt = static_cast<TextureFormat>(info->format);
  bool decodable = pixel || fmt == TextureFormat::kDxt1 || fmt == TextureFormat::kDxt5 ||
                   fmt == TextureFormat::kBc7 || fmt == TextureFormat::kAti2n || fmt == TextureFormat::kAti1n ||
                   fmt == TextureFormat::kEtc2;
  if (!decodable) return Status::InvalidArgument("texture: format " + std::to_string(info->format) + " is not decoded");
  // For a cube, level 0 holds six faces, but the loops below cover width × height from the start,
  // hence the first face.
  auto mip = ReadMip(f, *info, 0);
  if (!mip.ok()) return mip.status();
  Image img;
  img.width = info->width;
  img.height = info->height;
  img.rgba.assign(static_cast<size_t>(img.width) * img.height * 4, 0);
  const uint8_t* src = mip->data();
  if (pixel) {
    for (size_t i = 0, n = static_cast<size_t>(img.width) * img.height; i < n; i++) {
      uint8_t* o = &img.rgba[4 * i];
      const uint8_t* s = src + i * pixel;
      if (fmt == TextureFormat::kI8) {
        o[0] = o[1] = o[2] = s[0];
        o[3] = 255;
      } else if (fmt == TextureFormat::kBgra8888) {
        o[0] = s[2], o[1] = s[1], o[2] = s[0], o[3] = s[3];
      } else {
        std::memcpy(o, s, 4);
      }
    }
    return img;
  }
  bool ycocg = info->ycocg;
  // Rounded up, so a width of 5 takes two blocks per row; bw is also the stride through the
  // source.
  uint32_t bw = (img.width + 3) / 4, bh = (img.height + 3) / 4;
  uint8_t texels[64];
  for (uint32_t by = 0; by < bh; by++) {
    for (uint32_t bx = 0; bx < bw; bx++) {
      const uint8_t* b = src + (static_cast<size_t>(by) * bw + bx) * block;
      switch (fmt) {
        case TextureFormat::kDxt1: DecodeBc1(b, texels); break;
        case TextureFormat::kDxt5: DecodeBc3(b, texels); break;
        case TextureFormat::kBc7: DecodeBc7(b, texels); break;
        case TextureFormat::kAti2n: DecodeBc5(b, texels); break;
        case TextureFormat::kEtc2: DecodeEtc2(b, texels); break;
        // Only kAti1n gets here, as decodable has ruled out the rest; its one channel is copied to
        // green and blue as grey.
        default:
          DecodeBc4Channel(b, texels, 0);
          for (int i = 0; i < 16; i++) texels[4 * i + 1] = texels[4 * i + 2] = texels[4 * i], texels[4 * i + 3] = 255;
          break;
      }
      for (int y = 0; y < 4; y++) {
        uint32_t py = by * 4 + y;
        // Blocks at the right and bottom edges may reach past the image; those texels are dropped.
        if (py >= img.height) break;
        for (int x = 0; x < 4; x++) {
          uint32_t px = bx * 4 + x;
          if (px >= img.width) break;
          uint8_t* o = &img.rgba[(static_cast<size_t>(py) * img.width + px) * 4];
          std::memcpy(o, &texels[4 * (4 * y + x)], 4);
          if (ycocg) FromYCoCg(o);
        }
      }
    }
  }
  return img;
}

}  // namespace korvane::game::files
