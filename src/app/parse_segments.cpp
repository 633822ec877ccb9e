// Cutting a round into stored segments.
#include <zlib.h>

#include <algorithm>

#include "app/json_body.h"
#include "app/parse_worker.h"
#include "replay/model_json.h"

namespace korvane::app {

namespace {
constexpr int64_t kWindowMs = 30000;
constexpr int64_t kTrailLeadMs = 6500;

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
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(text.data());
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace korvane::app
