#include "app/pipeline/segment_text.h"

#include <zlib.h>

#include <algorithm>
#include <new>

#include "app/http/json_body.h"
#include "app/pipeline/segment_cache.h"
#include "replay/model/json.h"

namespace korvane::app {

std::string_view SegmentText::Frame(size_t i) const {
  size_t end = i + 1 < at.size() ? at[i + 1].offset - 1 : frames.size();
  return std::string_view(frames).substr(at[i].offset, end - at[i].offset);
}

std::string_view SegmentText::CommaTail(size_t i) const { return std::string_view(frames).substr(at[i].offset - 1); }

DeflatePiece DeflateFlushed(std::string_view text, int level) {
  DeflatePiece out;
  out.length = text.size();
  out.crc = static_cast<uint32_t>(
      crc32_z(crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(text.data()), text.size()));
  if (text.empty()) return out;
  z_stream z{};
  // Raw deflate (no zlib or gzip wrapper): the answer writes one gzip header
  // and trailer around all of its pieces.
  if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
  // A full flush ends on a byte boundary and leaves no back reference for the
  // next piece to depend on; the bound is for a finished stream, which is
  // never shorter than a flushed one by more than the few bytes added here.
  out.bytes.resize(deflateBound(&z, static_cast<uLong>(text.size())) + 16);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.bytes.data());
  z.avail_out = static_cast<uInt>(out.bytes.size());
  int zr = deflate(&z, Z_FULL_FLUSH);
  size_t produced = out.bytes.size() - z.avail_out;
  deflateEnd(&z);
  if (zr != Z_OK || z.avail_in != 0) throw std::bad_alloc();  // only when memory ran out
  out.bytes.resize(produced);
  out.bytes.shrink_to_fit();
  return out;
}

SegmentText MakeSegmentText(const replay::Segment& segment) {
  SegmentText out;
  out.at.reserve(segment.frames.size());
  replay::JsonWriter w;
  for (const auto& f : segment.frames) {
    if (!out.at.empty() && f.ms <= out.at.back().ms) out.ordered = false;
    w.Clear();
    replay::WriteJson(w, f);
    // The escaping works byte by byte on the whole answer; a frame's text is
    // a complete JSON value, so escaping it alone gives the same bytes.
    std::string text = EncodeJsonText(std::string(w.text()));
    text.pop_back();  // the answer's newline comes once, at its end
    if (!out.at.empty()) out.frames += ',';
    out.at.push_back({f.ms, out.frames.size()});
    out.frames += text;
  }
  out.frames.shrink_to_fit();
  out.rest.trails = segment.trails;
  out.rest.effects = segment.effects;
  if (!out.at.empty()) out.first = DeflateFlushed(out.Frame(0), Z_DEFAULT_COMPRESSION);
  size_t lead = std::min(out.at.size(), SegmentText::kLeadFrames);
  for (size_t i = 0; i < lead; ++i) {
    std::string piece = "," + std::string(out.Frame(i));
    out.lead.push_back(DeflateFlushed(piece, Z_DEFAULT_COMPRESSION));
  }
  if (out.at.size() > lead) out.body = DeflateFlushed(out.CommaTail(lead), Z_DEFAULT_COMPRESSION);
  return out;
}

int64_t MemoryOf(const SegmentText& text) {
  auto heap = [](const std::string& s) {
    return s.capacity() > std::string().capacity() ? static_cast<int64_t>(s.capacity()) + 1 : 0;
  };
  int64_t n = static_cast<int64_t>(sizeof text) + heap(text.frames) +
              static_cast<int64_t>(text.at.capacity() * sizeof(SegmentText::FrameAt)) +
              static_cast<int64_t>(text.lead.capacity() * sizeof(DeflatePiece)) + heap(text.body.bytes) + heap(text.first.bytes);
  for (const auto& p : text.lead) n += heap(p.bytes);
  // The decoded trails and effects, weighed as a decoded segment is.
  return n + MemoryOf(text.rest) - static_cast<int64_t>(sizeof text.rest);
}

}  // namespace korvane::app
