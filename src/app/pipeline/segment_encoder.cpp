#include "app/pipeline/segment_encoder.h"

#include <new>

#include "replay/model/json.h"

namespace korvane::app {

namespace {
constexpr int kGzipDefaultLevel = 6;
}  // namespace

SegmentEncoder::SegmentEncoder()
    : zip_(libdeflate_alloc_compressor(kGzipDefaultLevel), libdeflate_free_compressor) {
  if (!zip_) throw std::bad_alloc();
  json_.SetHtmlSafe(true);
}

std::string SegmentEncoder::Encode(const replay::SegmentView& segment) {
  // libdeflate compresses a whole buffer at the default level two to three
  // times faster than zlib's stream; the output is plain gzip either way.
  json_.Clear();
  replay::WriteJson(json_, segment);
  json_.Raw("\n");
  std::string_view text = json_.text();
  // The bound is about the size of the text: kept from segment to segment
  // rather than cleared anew, and only the compressed bytes are handed out.
  size_t bound = libdeflate_gzip_compress_bound(zip_.get(), text.size());
  if (gzip_.size() < bound) gzip_.resize(bound);
  size_t n = libdeflate_gzip_compress(zip_.get(), text.data(), text.size(), gzip_.data(), gzip_.size());
  return std::string(gzip_.data(), n);
}

}  // namespace korvane::app
