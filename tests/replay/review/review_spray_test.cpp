// Spray review.
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "replay/review/spray_review.h"
#include "replay/review/review_fixtures.h"

namespace korvane::replay {
namespace {

using namespace testing;  // NOLINT: fixture builders

// A burst of `count` shots by `shooter`, `step` ms apart from `start`, with
// ids from `first_id` up.
std::vector<Event> Burst(int first_id, std::int64_t start, int count, std::string weapon = "ak-47",
                         std::int64_t step = 100, std::string shooter = "ct1") {
  std::vector<Event> shots;
  for (int i = 0; i < count; ++i) {
    // Ids follow the shot order, so the last shot's id is `first_id + count - 1`: eight shots from
    // 100 end at 107.
    shots.push_back(Shot(std::to_string(first_id + i), start + step * i, shooter, weapon));
  }
  return shots;
}

// An 8-shot burst from 30 s whose second shot hit t1; t1 is alive in a frame
// 100 ms before the last shot.
RoundData SprayRound(std::vector<Event> extra = {}, int count = 8) {
  RoundData round = MakeRound();
  round.events = Burst(100, 30000, count);
  // The hit falls between the second shot at 30100 and the third at 30200, early enough to count
  // for the opening part of the burst.
  round.events.push_back(Damage("200", 30150, "ct1", "t1", 27));
  for (Event& e : extra) round.events.push_back(std::move(e));
  // The hit and the extras are appended after the shots, so they have to be sorted into place.
  std::stable_sort(round.events.begin(), round.events.end(),
                   [](const Event& a, const Event& b) { return a.ms < b.ms; });
  // With eight shots the last is at 30700 and the frame at 30600. The frame follows `count`, so a
  // shorter burst keeps the same 100 ms distance.
  round.frames = {At(30000 + 100 * (count - 1) - 100, {Alive("t1", Point{0, 0, 0})})};
  return round;
}

// Takes only the window's start. No `ReviewEnd` is passed, which matters for bursts after the
// round is decided.
std::vector<Advice> Sprays(const RoundData& round) { return SprayReview(ReviewStart(round), round); }

TEST(SprayReview, Finding) {
  std::vector<Advice> f = Sprays(SprayRound());
  ASSERT_EQ(f.size(), 1u);
  const Advice& a = f[0];
  EXPECT_EQ(a.id, "spray-100-ct1");
  EXPECT_EQ(a.player, "ct1");
  EXPECT_EQ(a.round, 4);
  EXPECT_EQ(a.ms, 30000);
  EXPECT_EQ(a.kind, "spray");
  EXPECT_EQ(a.verdict, "review");
  EXPECT_FALSE(a.decision);
  EXPECT_EQ(a.title, "压枪复看 · 连射后段无命中记录");
  EXPECT_EQ(a.evidence,
            "近间隔的同枪连射中，起手记录了对敌伤害，后段至少五发未记录到对敌伤害，起手命中的对手在末段仍有存活快照。");
  EXPECT_EQ(a.confidence, "中");
  EXPECT_EQ(a.action, "切到选手视角检查后半段的准星、跟枪和可见目标。目标收回掩体时可比较停枪重置与继续压枪。");
  EXPECT_EQ(a.note, "回放记录了开火和伤害的时间；弹着点、鼠标输入以及目标是否被挡住需要结合画面核对。");
  EXPECT_EQ(Labels(a), (std::vector<std::string>{"开始连射", "起手命中", "连射末段"}));
  // First shot, early hit and last shot, in time order. The shots between them are not listed.
  EXPECT_EQ(a.event_ids, (std::vector<std::string>{"100", "200", "107"}));

  // The full review adds nothing to this burst, so the same shots do not bring a second kind of
  // advice.
  EXPECT_EQ(Kinds(ReviewRound({}, SprayRound()).findings), (std::vector<std::string>{"spray"}));
}

TEST(SprayReview, SevenShotsAreNeverReviewed) { EXPECT_TRUE(Sprays(SprayRound({}, 7)).empty()); }

TEST(SprayReview, ShotsMoreThan190MsApartSplitTheBurst) {
  RoundData round = MakeRound();
  // Seven gaps of 190 ms put the last shot at 31330, 30 ms after the frame, so the burst meets the
  // other conditions too.
  round.events = Burst(100, 30000, 8, "ak-47", 190);
  round.events.push_back(Damage("200", 30150, "ct1", "t1", 27));
  std::stable_sort(round.events.begin(), round.events.end(),
                   [](const Event& a, const Event& b) { return a.ms < b.ms; });
  round.frames = {At(31300, {Alive("t1", Point{0, 0, 0})})};
  EXPECT_EQ(Sprays(round).size(), 1u);
  // One more millisecond per gap leaves eight separate shots, none of which is long enough to
  // review. The frame is still recent, so the gap alone makes the difference.
  round.events = Burst(100, 30000, 8, "ak-47", 191);
  round.events.push_back(Damage("200", 30150, "ct1", "t1", 27));
  std::stable_sort(round.events.begin(), round.events.end(),
                   [](const Event& a, const Event& b) { return a.ms < b.ms; });
  round.frames = {At(31300, {Alive("t1", Point{0, 0, 0})})};
  EXPECT_TRUE(Sprays(round).empty());
}

TEST(SprayReview, LateHitsClearTheBurst) {
  // The third shot is at 30200, so a hit at 30201 belongs to the later part. It clears the burst
  // even though it struck t2 and not the opponent hit at first.
  EXPECT_TRUE(Sprays(SprayRound({Damage("201", 30201, "ct1", "t2", 10)})).empty());
  EXPECT_TRUE(Sprays(SprayRound({Damage("201", 30820, "ct1", "t2", 10)})).empty());  // last shot + 120 ms
  // A hit 121 ms after the last shot is no longer credited to the burst, so the finding stays.
  EXPECT_EQ(Sprays(SprayRound({Damage("201", 30821, "ct1", "t2", 10)})).size(), 1u);
  EXPECT_EQ(Sprays(SprayRound({Damage("201", 30400, "ct1", "t2", 10, "glock-18")})).size(), 1u);  // other weapon
}

TEST(SprayReview, NeedsAnEarlyHitOnALivingOpponent) {
  RoundData no_hit = SprayRound();
  no_hit.events.erase(
      std::find_if(no_hit.events.begin(), no_hit.events.end(), [](const Event& e) { return e.id == "200"; }));
  EXPECT_TRUE(Sprays(no_hit).empty());
  // The frame at 30600 still shows t1 alive, so the snapshot alone is not trusted: a kill event
  // during the burst overrules it.
  EXPECT_TRUE(Sprays(SprayRound({Kill("201", 30500, "ct2", "t1")})).empty());  // the opponent died
  EXPECT_TRUE(Sprays(SprayRound({Kill("201", 30500, "t2", "ct1")})).empty());  // the shooter died
  RoundData no_frame = SprayRound();
  no_frame.frames[0].ms = 30549;  // 151 ms before the last shot
  EXPECT_TRUE(Sprays(no_frame).empty());
  RoundData team_hit = SprayRound();
  for (Event& e : team_hit.events) {
    if (e.id == "200") {
      // The side is stored on the event beside the name, so both have to change to turn this into
      // a team hit.
      e.target = "ct2";
      e.target_side = "CT";
    }
  }
  EXPECT_TRUE(Sprays(team_hit).empty());
}

TEST(SprayReview, OnlyRiflesAreReviewed) {
  RoundData round = SprayRound();
  // The shots and the hit change together, so the burst stays consistent and only the weapon class
  // can rule it out.
  for (Event& e : round.events) e.weapon = "awp";
  EXPECT_TRUE(Sprays(round).empty());
  EXPECT_TRUE(SprayWeapon("m4a1-s"));
  EXPECT_FALSE(SprayWeapon("mp9"));
}

// Qualifying bursts with the ak-47 at 30 s and 40 s and with the m4a1-s at
// `m4_at`.
RoundData TwoWeaponRound(std::int64_t m4_at) {
  RoundData round = MakeRound();
  // First id, start and weapon of each burst. The start is spelled as `std::int64_t` because a
  // braced list needs the same tuple type throughout.
  for (auto [id, start, weapon] : {std::tuple{100, std::int64_t{30000}, "ak-47"},
                                   std::tuple{300, std::int64_t{40000}, "ak-47"}, std::tuple{500, m4_at, "m4a1-s"}}) {
    for (Event& e : Burst(id, start, 8, weapon)) round.events.push_back(e);
    // The offset of 50 keeps the hit's id clear of the burst's eight: 150 against 100 to 107.
    round.events.push_back(Damage(std::to_string(id + 50), start + 150, "ct1", "t1", 27, weapon));
    round.frames.push_back(At(start + 600, {Alive("t1", Point{0, 0, 0})}));
  }
  // `m4_at` may lie before the other bursts, so events and frames are put in time order after the
  // loop.
  std::stable_sort(round.events.begin(), round.events.end(),
                   [](const Event& a, const Event& b) { return a.ms < b.ms; });
  std::sort(round.frames.begin(), round.frames.end(), [](const Frame& a, const Frame& b) { return a.ms < b.ms; });
  return round;
}

TEST(SprayReview, OneFindingPerPlayerOnTheEarliestBurst) {
  // Three bursts qualify but one is reported. Time decides, not the order of ids or weapons: the
  // burst with id 500 wins at 20 s and loses to 100 when it moves to 50 s.
  std::vector<Advice> f = Sprays(TwoWeaponRound(20000));
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].id, "spray-500-ct1");
  f = Sprays(TwoWeaponRound(50000));
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].id, "spray-100-ct1");
}

TEST(SprayReview, FreezeTimeAndAfterTheRoundEnd) {
  RoundData round = SprayRound();
  // The first shot at 30000 is 1 ms before the window. The burst is not reviewed from its second
  // shot on.
  round.live = 30001;  // the burst began before the end of freeze time
  EXPECT_TRUE(Sprays(round).empty());
  round = SprayRound();
  round.resolved_at = 29000;  // decided before the burst, still reviewed up to `end`
  EXPECT_EQ(Sprays(round).size(), 1u);
}

}  // namespace
}  // namespace korvane::replay
