// PNG through libspng: encoding writes straight to memory; decoding checks the
// header's size against the cap before any pixel buffer is allocated.
#include <spng.h>

#include <memory>

#include "game/files/image.h"

namespace korvane::game::files {

namespace {

// Lets unique_ptr release the C context, so the early returns below need no cleanup of their own.
struct CtxFree {
  void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};
using Ctx = std::unique_ptr<spng_ctx, CtxFree>;

}  // namespace

Result<std::string> EncodePng(const Image& image) {
  // The product is formed in size_t, not in 32 bits; a 2×3 image must carry exactly 24 bytes.
  if (image.width == 0 || image.height == 0 || image.width > kMaxImageSide || image.height > kMaxImageSide ||
      image.rgba.size() != static_cast<size_t>(image.width) * image.height * 4) {
    return Status::InvalidArgument("image size does not match its pixels");
  }
  Ctx ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return Status::IOError("png encoder unavailable");
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = image.width;
  ihdr.height = image.height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  spng_set_ihdr(ctx.get(), &ihdr);
  // SPNG_FMT_PNG says the pixels already have the layout the header declares, 8-bit RGBA; FINALIZE
  // writes the closing chunk, without which the buffer would be no complete PNG.
  int rc = spng_encode_image(ctx.get(), image.rgba.data(), image.rgba.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  if (rc != 0) return Status::IOError(std::string("png encoding failed: ") + spng_strerror(rc));
  size_t size = 0;
  int err = 0;
  // Ownership of the buffer passes to the caller here, so it is copied into the string and then
  // freed; the context's deleter does not release it.
  void* buf = spng_get_png_buffer(ctx.get(), &size, &err);
  if (buf == nullptr || err != 0) return Status::IOError("png encoding gave no buffer");
  std::string out(static_cast<const char*>(buf), size);
  free(buf);
  return out;
}

Result<Image> DecodePng(std::string_view png) {
  Ctx ctx(spng_ctx_new(0));
  if (!ctx) return Status::IOError("png decoder unavailable");
  // Chunk sizes and cache limits keep a hostile file from asking for much memory.
  spng_set_chunk_limits(ctx.get(), 1u << 24, 1u << 24);
  // A wrong checksum in a critical or an ancillary chunk fails the decode instead of dropping the
  // chunk.
  spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_ERROR);
  if (spng_set_png_buffer(ctx.get(), png.data(), png.size()) != 0) return Status::Corruption("png: no data");
  spng_ihdr ihdr{};
  if (spng_get_ihdr(ctx.get(), &ihdr) != 0) return Status::Corruption("png: bad header");
  if (ihdr.width == 0 || ihdr.height == 0 || ihdr.width > kMaxImageSide || ihdr.height > kMaxImageSide) {
    return Status::Corruption("png: image too large");
  }
  size_t size = 0;
  // The library's own size must equal width × height × 4, the layout the result promises, before
  // it sizes the buffer.
  if (spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size) != 0 ||
      size != static_cast<size_t>(ihdr.width) * ihdr.height * 4) {
    return Status::Corruption("png: unexpected image size");
  }
  Image image;
  image.width = ihdr.width;
  image.height = ihdr.height;
  image.rgba.resize(size);
  // DECODE_TRNS applies a tRNS chunk to alpha, so images with a transparent colour or palette keep
  // their transparency.
  int rc = spng_decode_image(ctx.get(), image.rgba.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
  if (rc != 0) return Status::Corruption(std::string("png: ") + spng_strerror(rc));
  return image;
}

}  // namespace korvane::game::files
