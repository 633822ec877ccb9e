// Clip planning: validation and its messages, runs of consecutive kills,
// bounds from neighbouring kills, fixed and smart padding, victim view, ticks.
#include "replay/highlights/clips.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "replay/highlights/analysis_fixtures.h"

namespace korvane::replay {
namespace {

using testing::Kill;
using testing::Shot;

// Round 1 is recorded 0..60000 and live from 5000; round 2 is not among them.
const std::vector<Round> kRounds = {Round{1, 0, 5000, 60000, 0, 0, "CT", 0}};

// "a" kills at 10000, 12000 and 30000 (ticks at 64 per second); "d" kills
// twice 1 ms apart; "e" kills right after freeze time; "x" kills a teammate;
// "f" kills in round 2.
std::vector<Event> Events() {
  std::vector<Event> events = {Kill("1", 10000, "a", "v1"),
                               Kill("2", 12000, "a", "v2"),
                               Kill("3", 30000, "a", "v3"),
                               Kill("7", 40000, "d", "v7"),
                               Kill("8", 40001, "d", "v8"),
                               Kill("9", 6000, "e", "v9"),
                               Kill("10", 20000, "x", "v10", "ak-47", false, "CT", "CT"),
                               Shot("11", 29000, "a")};
  Event other_round = Kill("12", 20000, "f", "v12");
  other_round.round = 2;
  events.push_back(other_round);
  return events;
}

std::string PlanError(const std::vector<std::string>& ids, double rate, std::int64_t before, std::int64_t after) {
  Result<std::vector<Clip>> r = PlanHighlightClips(kRounds, Events(), ids, rate, before, after, false);
  return r.ok() ? "ok" : r.status().message();
}

TEST(PlanClipsTest, RefusalsInOrder) {
  const std::vector<std::string> forty_one(41, "1");
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    double rate;
    std::int64_t before, after;
    std::string want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"no id", {}, 64, 0, 0, "选择 1–40 次击杀，前后留白各限 0–15 秒"},
      {"41 ids, before the rate check", forty_one, 0, 0, 0, "选择 1–40 次击杀，前后留白各限 0–15 秒"},
      {"before 15001", {"1"}, 64, 15001, 0, "选择 1–40 次击杀，前后留白各限 0–15 秒"},
      {"after negative", {"1"}, 64, 0, -1, "选择 1–40 次击杀，前后留白各限 0–15 秒"},
      {"paddings of 15000 are fine", {"1"}, 64, 15000, 15000, "ok"},
      {"rate 0, before the id check", {"99"}, 0, 0, 0, "Demo 缺少可用于定位的 tick rate"},
      {"rate NaN", {"1"}, nan, 0, 0, "Demo 缺少可用于定位的 tick rate"},
      {"rate infinite", {"1"}, std::numeric_limits<double>::infinity(), 0, 0, "Demo 缺少可用于定位的 tick rate"},
      {"unknown id", {"99"}, 64, 0, 0, "选择中包含无效或重复的击杀"},
      {"a shot is not a kill", {"11"}, 64, 0, 0, "选择中包含无效或重复的击杀"},
      {"repeated id", {"1", "2", "1"}, 64, 0, 0, "选择中包含无效或重复的击杀"},
      {"team kill", {"10"}, 64, 0, 0, "选择中包含无效或重复的击杀"},
      {"round not among the rounds", {"12"}, 64, 0, 0, "选择中包含无效或重复的击杀"},
      {"an empty clip fails the whole plan", {"1", "7"}, 64, 0, 0, "选择的击杀无法生成可播放的时间区间"},
  };
  for (const Case& c : cases) EXPECT_EQ(PlanError(c.ids, c.rate, c.before, c.after), c.want) << c.name;
}

std::vector<Clip> Plan(const std::vector<std::string>& ids, std::int64_t before, std::int64_t after, bool continuous) {
  Result<std::vector<Clip>> r = PlanHighlightClips(kRounds, Events(), ids, 64, before, after, continuous);
  EXPECT_TRUE(r.ok()) << r.status().message();
  return r.ok() ? *r : std::vector<Clip>{};
}

TEST(PlanClipsTest, ContinuousRunIsOneClip) {
  const std::vector<Clip> clips = Plan({"2", "1"}, 2000, 2000, true);
  ASSERT_EQ(clips.size(), 1u);
  // Ticks: 512 = 640 − 2000 ms at 64/s; 896 = 768 + 128.
  EXPECT_EQ(clips[0], (Clip{"", "a", 1, 8000, 14000, 512, 896, {"1", "2"}, ""}));
}

TEST(PlanClipsTest, SeparateKillsMeetAtTheMidpoint) {
  const std::vector<Clip> clips = Plan({"2", "1"}, 15000, 15000, false);
  ASSERT_EQ(clips.size(), 2u);
  EXPECT_EQ(clips[0].kill_ids, std::vector<std::string>{"2"});
  EXPECT_EQ(clips[0].start, 11001);
  EXPECT_EQ(clips[0].end, 21000);  // midpoint towards the kill at 30000
  EXPECT_EQ(clips[1].kill_ids, std::vector<std::string>{"1"});
  EXPECT_EQ(clips[1].start, 0);
  EXPECT_EQ(clips[1].start_tick, 0);
  EXPECT_EQ(clips[1].end, 11000);
}

TEST(PlanClipsTest, RunsFollowTheSelectionOrder) {
  // "2" is not selected, so "1" and "3" are not one run.
  const std::vector<Clip> clips = Plan({"3", "1"}, 0, 0, true);
  ASSERT_EQ(clips.size(), 2u);
  EXPECT_EQ(clips[0].kill_ids, std::vector<std::string>{"3"});
  EXPECT_EQ(clips[1].kill_ids, std::vector<std::string>{"1"});
  EXPECT_EQ(Plan({"3", "1", "2"}, 0, 0, true).size(), 1u);
}

TEST(PlanClipsTest, AfterZeroKeeps100Ms) {
  const std::vector<Clip> clips = Plan({"1"}, 1000, 0, false);
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0].start, 9000);
  EXPECT_EQ(clips[0].end, 10100);
  EXPECT_EQ(clips[0].end_tick, 640 + 7);  // 6.4 ticks, rounded up
}

TEST(PlanClipsTest, VictimView) {
  Result<std::vector<Clip>> r = PlanVictimHighlightClips(kRounds, Events(), {"1", "2"}, 64, 1000, 5000, false);
  ASSERT_TRUE(r.ok()) << r.status().message();
  ASSERT_EQ(r->size(), 2u);  // never continuous
  EXPECT_EQ((*r)[0], (Clip{"", "v1", 1, 9000, 10750, 576, 688, {"1"}, "victim"}));
  EXPECT_EQ((*r)[1].player, "v2");
  EXPECT_EQ((*r)[1].end, 12750);
}

TEST(PlanClipsTest, SmartPadding) {
  Result<std::vector<Clip>> r = PlanSmartHighlightClips(kRounds, Events(), {"3", "9", "1"}, 64, false);
  ASSERT_TRUE(r.ok()) << r.status().message();
  ASSERT_EQ(r->size(), 3u);
  // The shot 1 s before the kill at 30000 opens its clip.
  EXPECT_EQ((*r)[0].start, 28350);
  EXPECT_EQ((*r)[0].end, 31600);
  // A kill 1 s after freeze time does not open on the freeze time.
  EXPECT_EQ((*r)[1].start, 5000);
  EXPECT_EQ((*r)[1].end, 7600);
  // The next kill of the lane bounds the end at the midpoint.
  EXPECT_EQ((*r)[2].start, 8750);
  EXPECT_EQ((*r)[2].end, 11000);

  r = PlanVictimHighlightClips(kRounds, Events(), {"1"}, 64, 0, 0, true);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[0].start, 8750);
  EXPECT_EQ((*r)[0].end, 10750);
}

}  // namespace
}  // namespace korvane::replay
