// The stored form of segments as the parse job makes it (windows cut without
// copying frames, HTML-safe JSON written straight into the compressor) is the
// JSON of the copied segment with the service's escaping and newline, byte
// for byte.
#include "app/pipeline/segment_encoder.h"

#include <gtest/gtest.h>
#include <libdeflate.h>

#include <memory>
#include <sstream>
#include <string>

#include "app/forged_match.h"
#include "app/http/json_body.h"
#include "app/pipeline/parse_worker.h"
#include "replay/model/json.h"
#include "replay/parse/parse.h"

namespace korvane::app {
namespace {

std::string Gunzip(const std::string& gz) {
  std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> z(libdeflate_alloc_decompressor(),
                                                                                libdeflate_free_decompressor);
  // The gzip trailer's last four bytes are the text's size (little-endian).
  EXPECT_GE(gz.size(), 18u);
  if (gz.size() < 18) return "";
  uint32_t size = 0;
  for (int i = 1; i <= 4; ++i) size = size << 8 | static_cast<uint8_t>(gz[gz.size() - static_cast<size_t>(i)]);
  std::string out(size, '\0');
  size_t n = 0;
  EXPECT_EQ(libdeflate_gzip_decompress(z.get(), gz.data(), gz.size(), out.data(), out.size(), &n), LIBDEFLATE_SUCCESS);
  out.resize(n);
  return out;
}

// Each window of `round` stored the parse job's way, against its copied segment.
void ExpectSameStoredJson(const replay::RoundData& round) {
  auto cuts = CutWindows(round);
  auto copies = CutSegments(round);
  ASSERT_EQ(cuts.size(), copies.size());
  SegmentEncoder encoder;  // reused, as a staging thread does
  for (size_t i = 0; i < cuts.size(); ++i) {
    SCOPED_TRACE("round " + std::to_string(round.number) + " window " + std::to_string(i));
    EXPECT_EQ(cuts[i].from, copies[i].from);
    EXPECT_EQ(cuts[i].to, copies[i].to);
    std::string want = EncodeJsonText(replay::ToJson(copies[i].segment));
    EXPECT_EQ(Gunzip(encoder.Encode(cuts[i].View(round))), want);
    EXPECT_EQ(Gunzip(EncodeSegment(copies[i].segment)), want);
  }
}

TEST(SegmentEncoder, TextsThatHtmlReadsAreEscapedAsInEveryAnswer) {
  replay::RoundData round;
  round.number = 3;
  round.start = 1000;
  round.end = 65000;
  for (int64_t ms = 1000; ms <= 65000; ms += 500) {
    replay::Frame f;
    f.ms = ms;
    f.tick = ms / 16;
    replay::State p;
    p.id = "bot-<7>";
    p.side = "T";
    p.position = replay::Point{ms / 3.0, -0.0, 1e-7};
    p.yaw = static_cast<float>(ms) / 7.0f;
    p.alive = true;
    p.hp = 100;
    p.weapon = "a&b \xe2\x80\xa8 \xe2\x80\xa9 \xff";
    f.players.push_back(p);
    round.frames.push_back(f);
  }
  round.trails.push_back({"3-5", "<smoke>", {{20000, {1, 2, 3}}, {25000, {}}, {32000, {}}, {40000, {}}}, 40000});
  round.effects.push_back({"smoke", 30000, 31500, {0.25, 1e21, 3}, "T&CT", false});
  ExpectSameStoredJson(round);
  replay::RoundData empty;  // a round without frames still has its windows
  empty.start = 0;
  empty.end = 45000;
  ExpectSameStoredJson(empty);
}

TEST(SegmentEncoder, EveryWindowOfAFullMatchStoresTheSameJson) {
  const std::string& bytes = testing::ForgedFullMatch();
  ASSERT_GT(bytes.size(), 1000000u) << "the forge did not make the full match";
  std::istringstream in(bytes);
  int rounds = 0;
  replay::Match match;
  Status st = replay::Parse(Context::Background(), in, "forge", {},
                            [&](replay::RoundData&& round) {
                              ++rounds;
                              ExpectSameStoredJson(round);
                              return Status::OK();
                            },
                            &match);
  ASSERT_TRUE(st.ok()) << st.ToString();
  EXPECT_GT(rounds, 10);
}

}  // namespace
}  // namespace korvane::app
