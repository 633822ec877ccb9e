// Cutting a round into stored segments.
#include <libdeflate.h>

#include <algorithm>
#include <memory>
#include <new>

#include "app/http/json_body.h"
#include "app/pipeline/parse_worker.h"
#include "replay/model/json.h"

namespace korvane::app {

namespace {
constexpr int64_t kWindowMs = 30000;
constexpr int64_t kTrailLeadMs = 6500;
constexpr int kGzipDefaultLevel = 6;

// Frames from one before the first at or after `from` to the first after `to`.
std::vector<replay::Frame> WindowFrames(const std::vector<replay::Frame>& frames, int64_t from, int64_t to) {
  auto first = std::lower_bound(frames.begin(), frames.end(), from,
                                [](const replay::Frame& f, int64_t ms) { return f.ms < ms; });
  auto after = std::upper_bound(frames.begin(), frames.end(), to,
                                [](int64_t ms, const replay::Frame& f) { return ms < f.ms; });
  if (first != frames.begin()) --first;
  if (after != frames.end()) ++after;
  if (first >= after) return {};
  return std::vector<replay::Frame>(first, after);
}
}  // namespace

std::vector<SegmentWindow> CutSegments(const replay::RoundData& round) {
  std::vector<SegmentWindow> out;
  for (int64_t from = round.start; from < round.end; from += kWindowMs) {
    SegmentWindow win;
    win.from = from;
    win.to = std::min(from + kWindowMs, round.end);
    win.segment.frames = WindowFrames(round.frames, win.from, win.to);
    for (const auto& trail : round.trails) {
      auto& pts = trail.points;
      auto first = std::find_if(pts.begin(), pts.end(), [&](const auto& p) { return p.ms >= win.from - kTrailLeadMs; });
      auto after = std::find_if(first, pts.end(), [&](const auto& p) { return p.ms > win.to; });
      bool inside = std::any_of(first, after, [&](const auto& p) { return p.ms <= win.to; });
      if (!inside) continue;
      if (after != pts.end()) ++after;
      replay::Trail cut = trail;
      cut.points.assign(first, after);
      win.segment.trails.push_back(std::move(cut));
    }
    for (const auto& e : round.effects) {
      if (e.start <= win.to && e.end > win.from) win.segment.effects.push_back(e);
    }
    out.push_back(std::move(win));
  }
  return out;
}

std::string EncodeSegment(const replay::Segment& segment) {
  std::string text = EncodeJsonText(replay::ToJson(segment));
  // libdeflate compresses a whole buffer at the default level two to three
  // times faster than zlib's stream, and staging a match's segments costs more
  // than parsing it. The output is plain gzip either way.
  std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> z(
      libdeflate_alloc_compressor(kGzipDefaultLevel), libdeflate_free_compressor);
  if (!z) throw std::bad_alloc();
  std::string out(libdeflate_gzip_compress_bound(z.get(), text.size()), '\0');
  out.resize(libdeflate_gzip_compress(z.get(), text.data(), text.size(), out.data(), out.size()));
  return out;
}

}  // namespace korvane::app
