// korvane-bench-stage DEMO: where the parse job's time goes besides the parse.
// Parses the demo once, keeping each round, and then times on the same rounds
// the steps that stage them: analysis (highlights, review, performance), the
// cut into 30-second windows, the JSON encoding of each window, and gzip
// compression at every libdeflate level 1-9 with the bytes each level stores.
// Then the way the parse job stages: windows cut without copying frames and
// written by one SegmentEncoder (HTML-safe JSON straight into the compressor's
// input, gzip at the default level), checked to give the same JSON bytes as
// the copy-then-escape path. Prints a table; the parse alone is timed in the
// same run as the peer.
#include <libdeflate.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/http/json_body.h"
#include "app/pipeline/parse_worker.h"
#include "app/pipeline/round_analysis.h"
#include "app/pipeline/segment_encoder.h"
#include "replay/model/json.h"
#include "replay/parse/parse.h"

namespace {

using Clock = std::chrono::steady_clock;
double MsSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

}  // namespace

int main(int argc, char** argv) {
  using namespace korvane;
  if (argc < 2) {
    std::fprintf(stderr, "usage: korvane-bench-stage DEMO\n");
    return 2;
  }
  std::vector<replay::RoundData> rounds;
  replay::Match match;
  auto t0 = Clock::now();
  {
    std::ifstream in(argv[1], std::ios::binary);
    auto st = replay::Parse(Context::Background(), in, "bench", {},
                            [&](replay::RoundData&& r) {
                              rounds.push_back(std::move(r));
                              return Status::OK();
                            },
                            &match);
    if (!st.ok()) {
      std::fprintf(stderr, "%s\n", st.ToString().c_str());
      return 1;
    }
  }
  double parse_ms = MsSince(t0);

  t0 = Clock::now();
  app::RoundAnalyzer analyzer;
  for (const auto& r : rounds) {
    analyzer.Analyze(r);
    analyzer.Add(r);
  }
  double analyze_ms = MsSince(t0);

  t0 = Clock::now();
  std::vector<app::SegmentWindow> windows;
  for (const auto& r : rounds) {
    for (auto& w : app::CutSegments(r)) windows.push_back(std::move(w));
  }
  double cut_ms = MsSince(t0);

  t0 = Clock::now();
  std::vector<std::string> texts;
  size_t frames = 0, json_bytes = 0;
  for (const auto& w : windows) {
    texts.push_back(app::EncodeJsonText(replay::ToJson(w.segment)));
    frames += w.segment.frames.size();
    json_bytes += texts.back().size();
  }
  double encode_ms = MsSince(t0);

  std::printf("rounds %zu, segments %zu, frames in segments %zu, JSON %zu bytes\n", rounds.size(), windows.size(),
              frames, json_bytes);
  std::printf("parse (the peer)      %8.0f ms\n", parse_ms);
  std::printf("analysis              %8.0f ms  (%.2f x parse)\n", analyze_ms, analyze_ms / parse_ms);
  std::printf("cut into windows      %8.0f ms  (%.2f x parse)\n", cut_ms, cut_ms / parse_ms);
  std::printf("JSON encoding         %8.0f ms  (%.2f x parse, %.1f us per frame, %.0f MB/s)\n", encode_ms,
              encode_ms / parse_ms, encode_ms * 1000 / static_cast<double>(frames),
              static_cast<double>(json_bytes) / 1000 / encode_ms);
  std::printf("level  gzip ms  x parse  staging ms  x parse  stored bytes  vs level 6\n");
  std::vector<double> gzip_ms(10);
  std::vector<size_t> stored(10);
  for (int level = 1; level <= 9; ++level) {
    std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> z(libdeflate_alloc_compressor(level),
                                                                                libdeflate_free_compressor);
    std::string out;
    t0 = Clock::now();
    for (const auto& text : texts) {
      out.resize(libdeflate_gzip_compress_bound(z.get(), text.size()));
      stored[level] += libdeflate_gzip_compress(z.get(), text.data(), text.size(), out.data(), out.size());
    }
    gzip_ms[level] = MsSince(t0);
  }
  for (int level = 1; level <= 9; ++level) {
    double staging = cut_ms + encode_ms + gzip_ms[level];
    std::printf("%5d  %7.0f  %7.2f  %10.0f  %7.2f  %12zu  %+9.1f%%\n", level, gzip_ms[level], gzip_ms[level] / parse_ms,
                staging, staging / parse_ms, stored[level],
                100.0 * (static_cast<double>(stored[level]) / static_cast<double>(stored[6]) - 1));
  }

  // The parse job's way: the cut without copies, then JSON alone (to split
  // the time), then JSON and gzip as one step.
  t0 = Clock::now();
  std::vector<std::vector<app::WindowCut>> cuts;
  for (const auto& r : rounds) cuts.push_back(app::CutWindows(r));
  double cut_view_ms = MsSince(t0);
  t0 = Clock::now();
  replay::JsonWriter writer;
  writer.SetHtmlSafe(true);
  size_t at = 0, differ = 0;
  for (size_t i = 0; i < rounds.size(); ++i) {
    for (const auto& c : cuts[i]) {
      writer.Clear();
      replay::WriteJson(writer, c.View(rounds[i]));
      writer.Raw("\n");
      if (writer.text() != texts[at++]) ++differ;
    }
  }
  double json_direct_ms = MsSince(t0);
  t0 = Clock::now();
  app::SegmentEncoder encoder;
  size_t direct_stored = 0;
  for (size_t i = 0; i < rounds.size(); ++i) {
    for (const auto& c : cuts[i]) direct_stored += encoder.Encode(c.View(rounds[i])).size();
  }
  double encode_direct_ms = MsSince(t0);
  std::printf("parse job's way (level 6):\n");
  std::printf("cut without copies    %8.0f ms  (%.2f x parse)\n", cut_view_ms, cut_view_ms / parse_ms);
  std::printf("JSON straight         %8.0f ms  (%.2f x parse, %.1f us per frame; includes the comparison)\n",
              json_direct_ms, json_direct_ms / parse_ms, json_direct_ms * 1000 / static_cast<double>(frames));
  std::printf("JSON + gzip           %8.0f ms  (%.2f x parse), stored %zu bytes\n", encode_direct_ms,
              encode_direct_ms / parse_ms, direct_stored);
  std::printf("staging               %8.0f ms  (%.2f x parse)\n", cut_view_ms + encode_direct_ms,
              (cut_view_ms + encode_direct_ms) / parse_ms);
  std::printf("same JSON as copy-then-escape: %s (%zu of %zu segments differ)\n", differ ? "NO" : "yes", differ, at);
  return differ ? 1 : 0;
}
