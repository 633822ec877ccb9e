// The opening-shot check and the burst rule of the walk.
#include <gtest/gtest.h>

#include <cmath>

#include "replay/review/review_fixtures.h"

namespace korvane::replay {
namespace {

using namespace testing;  // NOLINT: fixture builders

// ct1 runs along x at `run` units per second (two frames 100 ms apart before
// the shot at 20 s), then fires; t1 is hit 100 ms later.
struct Opening {
  std::string weapon = "ak-47";
  // Recorded speed on the shot event, kept apart from the speed the frames imply. An empty value
  // stands for a shot without one.
  std::optional<double> speed = 60;
  // Drives the speed estimated from positions: 150 over the default 100 ms gives a 15-unit step.
  double run = 150;
  std::int64_t frame_a = 19800;
  std::int64_t frame_b = 19900;
  // Height of the second and third frames. The first stays at 0, so this is also the height
  // difference between the two frames before the shot.
  double z_b = 0;
  std::int64_t hit_at = 20100;
  // Set apart from `weapon` so that the damage can come from something other than the gun. Tests
  // that change the gun set both.
  std::string hit_weapon = "ak-47";

  RoundData Build() const {
    RoundData round = MakeRound();
    // The step scales with the frame gap, so changing the gap leaves the estimated speed alone:
    // 181 ms gives 27.15 units, still 150 units per second.
    const double dx = run * static_cast<double>(frame_b - frame_a) / 1000.0;
    round.frames = {At(frame_a, {Alive("ct1", Point{0, 0, 0})}), At(frame_b, {Alive("ct1", Point{dx, 0, z_b})}),
                    At(20050, {Alive("ct1", Point{dx, 0, z_b})})};
    round.events = {Shot("30", 20000, "ct1", weapon, speed), Damage("31", hit_at, "ct1", "t1", 27, hit_weapon)};
    return round;
  }
};

TEST(ReviewOpening, StopReady) {
  RoundReview r = ReviewRound({}, Opening{}.Build());
  ASSERT_EQ(r.openings.size(), 1u);
  // The finding needs both flags. `steady` judges the recorded 60, `brake` the 150 estimated from
  // the frames before the shot.
  EXPECT_EQ(r.openings[0], (OpeningSample{.player = "ct1", .steady = true, .brake = true}));
  ASSERT_EQ(r.findings.size(), 1u);
  const Advice& a = r.findings[0];
  EXPECT_EQ(a.id, "stop_ready-30-ct1");
  EXPECT_EQ(a.kind, "stop_ready");
  EXPECT_EQ(a.verdict, "positive");
  EXPECT_FALSE(a.decision);
  EXPECT_EQ(a.title, "开枪前已明显减速");
  EXPECT_EQ(a.evidence, "用 AK-47 起手前，估算横向速度由约 150 降到 60 单位/秒。");
  EXPECT_EQ(a.confidence, "中");
  EXPECT_EQ(a.action, "回看移动、制动和首发之间的间隔，可用这段练习同样的起手节奏。");
  EXPECT_EQ(a.note, "速度来自位置变化。Demo 的采样间隔影响估算，无法还原按键。");
  EXPECT_EQ(Labels(a), (std::vector<std::string>{"交火起手", "交火伤害"}));
  EXPECT_EQ(a.event_ids, (std::vector<std::string>{"30", "31"}));
}

TEST(ReviewOpening, Moving) {
  Opening o;
  // Only the recorded speed rises. The frames still show 150, so `brake` stays true while `steady`
  // turns false, and the sample yields "moving" instead of "stop_ready".
  o.speed = 130;
  RoundReview r = ReviewRound({}, o.Build());
  ASSERT_EQ(r.openings.size(), 1u);
  EXPECT_EQ(r.openings[0], (OpeningSample{.player = "ct1", .steady = false, .brake = true}));
  ASSERT_EQ(r.findings.size(), 1u);
  const Advice& a = r.findings[0];
  EXPECT_EQ(a.id, "moving-30-ct1");
  EXPECT_EQ(a.verdict, "review");
  EXPECT_FALSE(a.decision);
  EXPECT_EQ(a.title, "首发急停复看");
  EXPECT_EQ(a.evidence, "用 AK-47 开枪时估算仍在以 130 单位/秒横向移动，附近时间有枪械伤害。");
  EXPECT_EQ(a.confidence, "中");
  EXPECT_EQ(a.action, "对照你的起手和准星，检查能否先稳住移动再打首发。");
  EXPECT_EQ(a.note, "速度来自位置变化。Demo 的采样间隔影响估算，无法还原按键。");
  EXPECT_EQ(Labels(a), (std::vector<std::string>{"交火起手", "交火伤害"}));
}

// Samples and findings are separate outputs: an opening that earns no advice is still counted in
// `openings`.
TEST(ReviewOpening, SampleWithoutFinding) {
  Opening between;
  between.speed = 100;  // neither steady nor at the moving threshold
  RoundReview r = ReviewRound({}, between.Build());
  EXPECT_EQ(r.openings.size(), 1u);
  EXPECT_TRUE(r.findings.empty());

  Opening no_brake;
  // The limit works out at 87.5, so a player who was already slow is steady without having braked,
  // and gets no praise for it.
  no_brake.run = 80;  // 80 < 0.7 x 125
  r = ReviewRound({}, no_brake.Build());
  ASSERT_EQ(r.openings.size(), 1u);
  EXPECT_EQ(r.openings[0], (OpeningSample{.player = "ct1", .steady = true, .brake = false}));
  EXPECT_TRUE(r.findings.empty());
}

// The AWP limit is inclusive and lower than what the rifle allows: 50 is steady and 50.1 is not,
// while 60 passes with the AK-47.
TEST(ReviewOpening, SniperSteadyThreshold) {
  Opening o;
  o.weapon = o.hit_weapon = "awp";
  o.speed = 50;
  RoundReview r = ReviewRound({}, o.Build());
  ASSERT_EQ(r.openings.size(), 1u);
  EXPECT_TRUE(r.openings[0].steady);
  EXPECT_EQ(r.findings[0].evidence, "用 AWP 起手前，估算横向速度由约 150 降到 50 单位/秒。");
  o.speed = 50.1;
  r = ReviewRound({}, o.Build());
  ASSERT_EQ(r.openings.size(), 1u);
  EXPECT_FALSE(r.openings[0].steady);
}

// Being a firearm is not enough: `IsFirearm` accepts the glock-18 and the nova, yet neither is
// sampled. Pistols are not shut out as a class, since the desert eagle gives a sample.
TEST(ReviewOpening, WeaponsOutsideTheTableGiveNoSample) {
  for (const char* weapon : {"glock-18", "nova", "mp9"}) {
    Opening o;
    o.weapon = o.hit_weapon = weapon;
    EXPECT_TRUE(ReviewRound({}, o.Build()).openings.empty()) << weapon;
  }
  Opening deagle;
  deagle.weapon = deagle.hit_weapon = "desert eagle";
  EXPECT_EQ(ReviewRound({}, deagle.Build()).openings.size(), 1u);
}

TEST(ReviewOpening, RequiresSpeedFramesAndEngagement) {
  // Reduces a review to its sample count. Each group below starts again from a default `Opening`,
  // so a zero can be traced to the one value changed.
  auto sampled = [](const Opening& o) { return ReviewRound({}, o.Build()).openings.size(); };
  Opening o;
  EXPECT_EQ(sampled(o), 1u);
  o = Opening{};
  o.speed = std::nullopt;
  EXPECT_EQ(sampled(o), 0u);
  o.speed = 310.5;
  EXPECT_EQ(sampled(o), 0u);
  // NaN compares false with every number, so a check of the form "above the limit" alone would let
  // it through.
  o.speed = std::nan("");
  EXPECT_EQ(sampled(o), 0u);
  o = Opening{};
  o.frame_a = 19719;  // frames 181 ms apart
  EXPECT_EQ(sampled(o), 0u);
  // Exactly 180 ms between the two frames is still accepted.
  o.frame_a = 19720;
  EXPECT_EQ(sampled(o), 1u);
  o = Opening{};
  // A height change of 17 between the frames rejects the sample, and 16 is accepted.
  o.z_b = 17;
  EXPECT_EQ(sampled(o), 0u);
  o.z_b = 16;
  EXPECT_EQ(sampled(o), 1u);
  o = Opening{};
  // The recorded speed is still 60 here, so the estimate from the frames has to pass a limit of
  // its own.
  o.run = 320;  // estimated speed above 310
  EXPECT_EQ(sampled(o), 0u);
  o = Opening{};
  o.hit_at = 20851;  // after the engagement window
  EXPECT_EQ(sampled(o), 0u);
  // The window is inclusive: a hit 850 ms after the shot still makes it an engagement.
  o.hit_at = 20850;
  EXPECT_EQ(sampled(o), 1u);
  o = Opening{};
  // The hit is in time and on an opponent, but grenade damage does not show that the shot opened a
  // gunfight.
  o.hit_weapon = "hegrenade";
  EXPECT_EQ(sampled(o), 0u);
}

// The estimate may not reach back into freeze time. The earlier of its two frames is at 19800, so
// a review window starting there keeps the sample and one starting 1 ms later drops it.
TEST(ReviewOpening, FirstFrameMustBeInTheReviewWindow) {
  RoundData round = Opening{}.Build();
  round.live = 19801;
  EXPECT_TRUE(ReviewRound({}, round).openings.empty());
  round.live = 19800;
  EXPECT_EQ(ReviewRound({}, round).openings.size(), 1u);
}

TEST(ReviewOpening, LastFrameMustBeWithin150MsOfTheShot) {
  Opening o;
  RoundData round = o.Build();
  round.frames.pop_back();
  // Both frames move by the same 51 ms, which keeps their gap at 100 ms and the estimate at 150.
  // Only the age of the last frame is tested.
  round.frames[0].ms = 19749;
  round.frames[1].ms = 19849;  // 151 ms before the shot
  EXPECT_TRUE(ReviewRound({}, round).openings.empty());
  round.frames[0].ms = 19750;
  round.frames[1].ms = 19850;
  EXPECT_EQ(ReviewRound({}, round).openings.size(), 1u);
}

TEST(ReviewOpening, OnlyTheFirstShotAfterAPauseIsChecked) {
  RoundData round = MakeRound();
  // A steady walk: 0.15 units per ms is 150 units per second, with a frame every 100 ms so that no
  // shot lacks recent positions.
  for (std::int64_t ms = 19000; ms <= 22000; ms += 100) {
    round.frames.push_back(At(ms, {Alive("ct1", Point{0.15 * static_cast<double>(ms), 0, 0})}));
  }
  // Shot 3 comes 499 ms after shot 1 and belongs to the same burst, although hit 5 follows it
  // within 850 ms. Shot 4 comes 500 ms after shot 3 and opens a new one. Shot 6, 499 ms after shot
  // 4, does not.
  round.events = {Shot("1", 20000, "ct1", "ak-47", 60.0), Damage("2", 20100, "ct1", "t1", 20),
                  Shot("3", 20499, "ct1", "ak-47", 60.0), Shot("4", 20999, "ct1", "ak-47", 60.0),
                  Damage("5", 21000, "ct1", "t1", 20),    Shot("6", 21498, "ct1", "ak-47", 60.0)};
  RoundReview r = ReviewRound({}, round);
  EXPECT_EQ(r.openings.size(), 2u);
  EXPECT_EQ(Kinds(r.findings), (std::vector<std::string>{"stop_ready", "stop_ready"}));
  EXPECT_EQ(r.findings[0].id, "stop_ready-1-ct1");
  EXPECT_EQ(r.findings[1].id, "stop_ready-4-ct1");
}

}  // namespace
}  // namespace korvane::replay
