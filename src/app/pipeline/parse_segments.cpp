// Cutting a round into stored segments.
#include <algorithm>
#include <span>

#include "app/pipeline/parse_worker.h"
#include "app/pipeline/segment_encoder.h"

namespace korvane::app {

namespace {
constexpr int64_t kWindowMs = 30000;
constexpr int64_t kTrailLeadMs = 6500;
}  // namespace

std::vector<WindowCut> CutWindows(const replay::RoundData& round) {
  const auto& frames = round.frames;
  std::vector<WindowCut> out;
  for (int64_t from = round.start; from < round.end; from += kWindowMs) {
    WindowCut win;
    win.from = from;
    win.to = std::min(from + kWindowMs, round.end);
    // Frames from one before the first at or after `from` to the first after `to`.
    auto first = std::lower_bound(frames.begin(), frames.end(), win.from,
                                  [](const replay::Frame& f, int64_t ms) { return f.ms < ms; });
    auto after = std::upper_bound(frames.begin(), frames.end(), win.to,
                                  [](int64_t ms, const replay::Frame& f) { return ms < f.ms; });
    if (first != frames.begin()) --first;
    if (after != frames.end()) ++after;
    if (first < after) {
      win.first_frame = static_cast<size_t>(first - frames.begin());
      win.end_frame = static_cast<size_t>(after - frames.begin());
    }
    for (const auto& trail : round.trails) {
      auto& pts = trail.points;
      auto lead = std::find_if(pts.begin(), pts.end(), [&](const auto& p) { return p.ms >= win.from - kTrailLeadMs; });
      auto past = std::find_if(lead, pts.end(), [&](const auto& p) { return p.ms > win.to; });
      bool inside = std::any_of(lead, past, [&](const auto& p) { return p.ms <= win.to; });
      if (!inside) continue;
      if (past != pts.end()) ++past;
      replay::Trail cut;
      cut.id = trail.id;
      cut.weapon = trail.weapon;
      cut.flight_end = trail.flight_end;
      cut.points.assign(lead, past);
      win.trails.push_back(std::move(cut));
    }
    for (const auto& e : round.effects) {
      if (e.start <= win.to && e.end > win.from) win.effects.push_back(e);
    }
    out.push_back(std::move(win));
  }
  return out;
}

replay::SegmentView WindowCut::View(const replay::RoundData& round) const {
  return {std::span<const replay::Frame>(round.frames).subspan(first_frame, end_frame - first_frame), trails, effects};
}

std::vector<SegmentWindow> CutSegments(const replay::RoundData& round) {
  std::vector<SegmentWindow> out;
  for (auto& cut : CutWindows(round)) {
    SegmentWindow win;
    win.from = cut.from;
    win.to = cut.to;
    win.segment.frames.assign(round.frames.begin() + static_cast<ptrdiff_t>(cut.first_frame),
                              round.frames.begin() + static_cast<ptrdiff_t>(cut.end_frame));
    win.segment.trails = std::move(cut.trails);
    win.segment.effects = std::move(cut.effects);
    out.push_back(std::move(win));
  }
  return out;
}

std::string EncodeSegment(const replay::Segment& segment) {
  return SegmentEncoder().Encode({segment.frames, segment.trails, segment.effects});
}

}  // namespace korvane::app
