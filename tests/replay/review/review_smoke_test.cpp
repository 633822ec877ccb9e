// Smoke review.
#include <gtest/gtest.h>

#include "replay/review/review_fixtures.h"

namespace korvane::replay {
namespace {

using namespace testing;  // NOLINT: fixture builders

// Runs the utility review alone, over the same window helpers, so findings from the other reviews
// cannot change the counts checked below.
UtilityReview Evaluate(const RoundData& round) { return EvaluateUtility(ReviewStart(round), ReviewEnd(round), round); }

// The smoke must lie strictly between 8 % and 92 % of the way, less than 100 units to the side and
// less than 95 in height from the eye line, with the players at least 175 units apart.
TEST(CrossesSmoke, Geometry) {
  const Point from{0, 0, 0};
  const Point to{1000, 0, 0};
  EXPECT_TRUE(CrossesSmoke(from, to, Point{500, 0, 0}));
  EXPECT_FALSE(CrossesSmoke(from, to, Point{80, 0, 0}));  // 8 % of the way
  EXPECT_TRUE(CrossesSmoke(from, to, Point{81, 0, 0}));
  EXPECT_FALSE(CrossesSmoke(from, to, Point{920, 0, 0}));  // 92 %
  EXPECT_TRUE(CrossesSmoke(from, to, Point{919, 0, 0}));
  EXPECT_FALSE(CrossesSmoke(from, to, Point{500, 100, 0}));
  EXPECT_TRUE(CrossesSmoke(from, to, Point{500, 99, 0}));
  EXPECT_FALSE(CrossesSmoke(from, to, Point{500, 0, -85}));  // eye line 95 from the smoke's middle
  // One unit higher leaves 94 between the eye line and the smoke's middle, which is just inside
  // the limit.
  EXPECT_TRUE(CrossesSmoke(from, to, Point{500, 0, -84}));
  EXPECT_FALSE(CrossesSmoke(Point{0, 0, 0}, Point{170, 0, 0}, Point{85, 0, 0}));  // players 170 apart
  EXPECT_FALSE(CrossesSmoke(Point{0, 0, 0}, Point{174.9, 0, 0}, Point{87, 0, 0}));
  // The smoke is near the middle in these last cases too, at 87 of 175 units, so the players'
  // separation alone decides.
  EXPECT_TRUE(CrossesSmoke(Point{0, 0, 0}, Point{175, 0, 0}, Point{87, 0, 0}));
}

// `thrower` throws smoke "40" at 30 s; it blooms at the origin at 31 s.
RoundData SmokeRound(std::string thrower, std::vector<Frame> frames, std::vector<Event> events) {
  RoundData round = MakeRound();
  Event th = Throw("40", 30000, thrower, "smoke");
  // The trail's landing and the effect below share time and place. The review links a smoke to its
  // throw through this match, so a test that moves one of them breaks the link.
  round.trails = {MakeTrail(round, th, 31000, Point{0, 0, 0})};
  round.effects = {UtilityEffect{
      .kind = "smoke", .start = 31000, .end = 49000, .position = Point{0, 0, 0}, .side = SideOf(thrower)}};
  round.frames = std::move(frames);
  round.events = {th};
  for (Event& e : events) round.events.push_back(std::move(e));
  // Callers may pass events from before the throw. The stable sort keeps the given order for
  // events at the same millisecond.
  std::stable_sort(round.events.begin(), round.events.end(),
                   [](const Event& a, const Event& b) { return a.ms < b.ms; });
  return round;
}

// t1 shot ct2 across the spot where the smoke then bloomed.
RoundData ProtectedRound(std::vector<Event> more = {}) {
  std::vector<Event> events{Damage("41", 30500, "t1", "ct2", 20)};
  for (Event& e : more) events.push_back(std::move(e));
  // The frame is 50 ms before the bloom, recent enough to give the positions at that moment. The
  // smoke at the origin lies halfway along the 1000-unit line between the two players.
  return SmokeRound("ct1", {At(30950, {Alive("ct2", Point{500, 0, 0}), Alive("t1", Point{-500, 0, 0})})}, events);
}

TEST(SmokeReview, ProtectedFight) {
  UtilityReview r = Evaluate(ProtectedRound());
  ASSERT_EQ(r.uses.size(), 1u);
  EXPECT_EQ(r.uses[0].verdict, "review");
  ASSERT_EQ(r.findings.size(), 1u);
  const Advice& a = r.findings[0];
  EXPECT_EQ(a.id, "decision_smoke-40-ct1");
  EXPECT_EQ(a.player, "ct1");
  // The finding is dated by the throw, not by the bloom at 31000 or by the hit.
  EXPECT_EQ(a.ms, 30000);
  EXPECT_EQ(a.verdict, "review");
  EXPECT_TRUE(a.decision);
  EXPECT_EQ(a.title, "烟雾可能隔开了交火方向");
  EXPECT_EQ(a.evidence, "己方先受到对手枪械伤害，随后烟雾在两人于展开时的位置连线上生效。");
  EXPECT_EQ(a.confidence, "中");
  EXPECT_EQ(a.action, "切换到受保护选手的视角确认封烟位置，再观察烟边是否还漏枪线。");
  EXPECT_EQ(a.note, "交火与 C4 操作来自事件。烟雾遮挡是用爆点、位置与高度估算的，烟雾形状和实际视野需通过回放确认。");
  EXPECT_EQ(Labels(a), (std::vector<std::string>{"投掷烟雾", "烟雾生效前受到枪械伤害", "烟雾展开"}));
  // These points name the protected player, not the thrower, since the advice is to watch from the
  // protected player's view.
  EXPECT_EQ(a.points[1].player, "ct2");
  EXPECT_EQ(a.points[2].player, "ct2");
  EXPECT_EQ(a.points[2].ms, 31000);
  // Three points give two ids, because the bloom has no event of its own.
  EXPECT_EQ(a.event_ids, (std::vector<std::string>{"40", "41"}));
}

TEST(SmokeReview, ProtectedFightWithBombAction) {
  // The defuse is 100 units from ct2's position at the bloom and two seconds into the smoke.
  // Together with the earlier hit it lifts the verdict from "review" to "positive".
  UtilityReview r = Evaluate(ProtectedRound({BombEvent("42", "c4_defused", 33000, "ct2", Point{600, 0, 0})}));
  EXPECT_EQ(r.uses[0].verdict, "positive");
  ASSERT_EQ(r.findings.size(), 1u);
  const Advice& a = r.findings[0];
  EXPECT_EQ(a.verdict, "positive");
  EXPECT_EQ(a.title, "放烟后完成包点操作");
  EXPECT_EQ(a.evidence,
            "己方先受到对手枪械伤害，随后烟雾在两人于展开时的位置连线上生效。这名己方选手在烟雾持续期间完成了附近的下包"
            "或拆包。");
  EXPECT_EQ(Labels(a),
            (std::vector<std::string>{"投掷烟雾", "烟雾生效前受到枪械伤害", "烟雾展开", "己方完成 C4 操作"}));
  EXPECT_EQ(a.points[3].player, "ct2");

  // 220 away from the protected player, or after the cue end (start + 6.5 s): review only.
  EXPECT_EQ(Evaluate(ProtectedRound({BombEvent("42", "c4_defused", 33000, "ct2", Point{720, 0, 0})})).uses[0].verdict,
            "review");
  // The last accepted moment would be 31000 + 6500 = 37500, so this defuse is 1 ms late.
  EXPECT_EQ(Evaluate(ProtectedRound({BombEvent("42", "c4_defused", 37501, "ct2", Point{600, 0, 0})})).uses[0].verdict,
            "review");
  // Only 249 ms after the bloom. A bomb action has to come at least 250 ms after it to be credited
  // to the smoke.
  EXPECT_EQ(Evaluate(ProtectedRound({BombEvent("42", "c4_defused", 31249, "ct2", Point{600, 0, 0})})).uses[0].verdict,
            "review");
}

TEST(SmokeReview, FightTooEarlyOrOnTheOtherSideIsNotProtected) {
  RoundData round = ProtectedRound();
  // The limit is 31000 - 3600 = 27400, so this hit is 1 ms too old. It now precedes the throw as
  // well, so the events have to be sorted again.
  round.events[1].ms = 27399;  // more than 3.6 s before the smoke
  std::stable_sort(round.events.begin(), round.events.end(),
                   [](const Event& a, const Event& b) { return a.ms < b.ms; });
  EXPECT_TRUE(Evaluate(round).findings.empty());

  // Same fight and same smoke, but thrown by t3: a smoke is credited only with protecting the
  // thrower's own side.
  RoundData other = SmokeRound("t3", {At(30950, {Alive("ct2", Point{500, 0, 0}), Alive("t1", Point{-500, 0, 0})})},
                               {Damage("41", 30500, "t1", "ct2", 20)});
  EXPECT_TRUE(Evaluate(other).findings.empty());  // the damaged player is not on the thrower's side
}

TEST(SmokeReview, BombActionNearTheSmoke) {
  auto round = [](Point at, std::int64_t ms) {
    // No frames and no damage: this rule works from the bomb event's own position and the smoke
    // alone, so the other smoke rules have nothing to act on.
    return SmokeRound("t1", {}, {BombEvent("42", "c4_planted", ms, "t2", at)});
  };
  UtilityReview r = Evaluate(round(Point{300, 0, 0}, 33000));
  EXPECT_EQ(r.uses[0].verdict, "review");
  ASSERT_EQ(r.findings.size(), 1u);
  const Advice& a = r.findings[0];
  EXPECT_EQ(a.id, "decision_smoke-40-t1");
  EXPECT_EQ(a.verdict, "review");
  EXPECT_TRUE(a.decision);
  EXPECT_EQ(a.title, "烟雾期间在落点附近操作 C4");
  // 2.0 seconds is the plant at 33000 minus the bloom at 31000, not the time since the throw.
  EXPECT_EQ(a.evidence, "这颗烟雾展开 2.0 秒后，己方在烟雾附近完成了包点操作。");
  EXPECT_EQ(a.confidence, "中");
  EXPECT_EQ(a.action, "用操作 C4 选手的视角确认烟是否封住了相应方向。");
  EXPECT_EQ(a.note, "时间和距离来自 Demo，具体有没有挡住对手的视线需要回看。");
  EXPECT_EQ(Labels(a), (std::vector<std::string>{"投掷烟雾", "烟雾展开", "己方完成 C4 操作"}));
  EXPECT_EQ(a.points[1].player, "t2");
  EXPECT_EQ(a.points[2].player, "t2");
  EXPECT_EQ(a.event_ids, (std::vector<std::string>{"40", "42"}));

  // Distance and height are limited separately: 311 units away is too far, and 116 units up is too
  // high even at the accepted distance of 300.
  EXPECT_TRUE(Evaluate(round(Point{311, 0, 0}, 33000)).findings.empty());
  EXPECT_TRUE(Evaluate(round(Point{300, 0, 116}, 33000)).findings.empty());
  EXPECT_TRUE(Evaluate(round(Point{300, 0, 0}, 31249)).findings.empty());
  // Exactly 250 ms after the bloom is accepted, 1 ms more than the case above.
  EXPECT_EQ(Evaluate(round(Point{300, 0, 0}, 31250)).findings.size(), 1u);
}

RoundData EnteringRound(Point start, Point later) {
  // The first frame gives the teammate's place at the bloom, the second the place 700 ms into the
  // smoke. There is no opponent, so the rule about the line between two players cannot produce a
  // finding.
  return SmokeRound("ct1", {At(30950, {Alive("ct2", start)}), At(31700, {Alive("ct2", later)})}, {});
}

TEST(SmokeReview, TeammateEntersTheSmoke) {
  UtilityReview r = Evaluate(EnteringRound(Point{300, 0, 0}, Point{50, 0, 0}));
  EXPECT_EQ(r.uses[0].verdict, "review");
  ASSERT_EQ(r.findings.size(), 1u);
  const Advice& a = r.findings[0];
  EXPECT_EQ(a.verdict, "review");
  EXPECT_EQ(a.title, "队友在烟雾期间进入落点区域");
  // The distance is the one in the later frame, 50 units from the landing point.
  EXPECT_EQ(a.evidence, "有一名己方选手从烟区外移动到距离爆点约 50 单位的位置，烟雾当时仍在持续。");
  EXPECT_EQ(a.confidence, "中");
  EXPECT_EQ(a.action, "跟随这名选手检查穿烟或贴烟时机，以及队友能否及时跟上。");
  EXPECT_EQ(a.note, "观察到队友利用附近空间。烟雾形状、实际视觉遮挡和走位目的可通过回放确认。");
  EXPECT_EQ(Labels(a), (std::vector<std::string>{"投掷烟雾", "烟雾展开", "己方选手进入落点区域"}));
  // No player is attached to the bloom here, unlike in a protected fight. Only the entry point
  // names ct2.
  EXPECT_EQ(a.points[1].player, "");
  EXPECT_EQ(a.points[2].player, "ct2");
  EXPECT_EQ(a.points[2].ms, 31700);
  // The entry was seen in a frame, not in an event, so the throw is the only id.
  EXPECT_EQ(a.event_ids, (std::vector<std::string>{"40"}));

  // Each case changes one coordinate. A start at 180 is too near to count as outside, and an end
  // at 95 is not far enough in. The next two fail on height, at the end and at the start.
  EXPECT_TRUE(Evaluate(EnteringRound(Point{180, 0, 0}, Point{50, 0, 0})).findings.empty());
  EXPECT_TRUE(Evaluate(EnteringRound(Point{300, 0, 0}, Point{95, 0, 0})).findings.empty());
  EXPECT_TRUE(Evaluate(EnteringRound(Point{300, 0, 0}, Point{50, 0, 86})).findings.empty());
  EXPECT_TRUE(Evaluate(EnteringRound(Point{300, 0, 106}, Point{50, 0, 0})).findings.empty());
}

RoundData LineRound(Point ally, Point enemy) {
  // The frame at the bloom is present but empty. It meets the need for a frame there, and without
  // a starting position no player can be seen entering the smoke.
  return SmokeRound("ct1", {At(30950, {}), At(31700, {Alive("ct2", ally), Alive("t1", enemy)})}, {});
}

TEST(SmokeReview, SmokeOnTheLineBetweenTwoPlayers) {
  UtilityReview r = Evaluate(LineRound(Point{-400, 0, 0}, Point{400, 0, 0}));
  EXPECT_EQ(r.uses[0].verdict, "review");
  ASSERT_EQ(r.findings.size(), 1u);
  const Advice& a = r.findings[0];
  EXPECT_EQ(a.title, "烟雾落在双方附近的连线上");
  EXPECT_EQ(a.evidence, "烟雾持续期间，爆点附近的两名不同阵营的选手位于烟雾的两侧。");
  EXPECT_EQ(a.confidence, "中");
  EXPECT_EQ(a.action, "回到己方视角核对封烟是否挡住了实际会经过或架住的方向。");
  EXPECT_EQ(a.note, "位置只用于提供候选枪线，掩体、朝向和双方视野需要看回放。");
  EXPECT_EQ(Labels(a), (std::vector<std::string>{"投掷烟雾", "烟雾展开", "两侧有存活选手"}));
  EXPECT_EQ(a.points[2].player, "ct2");
  EXPECT_EQ(a.points[2].ms, 31700);
  EXPECT_EQ(a.points[2].event_id, "");

  // The smoke is exactly between them, but the players are only 170 units apart, under the 175
  // that `CrossesSmoke` needs.
  EXPECT_TRUE(Evaluate(LineRound(Point{-85, 0, 0}, Point{85, 0, 0})).findings.empty());
  // The smoke is about 31 % of the way along this line, so the geometry would pass. The player 881
  // units from it is what rules the pair out.
  EXPECT_TRUE(Evaluate(LineRound(Point{-400, 0, 0}, Point{881, 0, 0})).findings.empty());
  EXPECT_TRUE(Evaluate(LineRound(Point{-881, 0, 0}, Point{400, 0, 0})).findings.empty());
}

// Both players still stand on either side at 31700, but the review needs a frame no more than 150
// ms before the bloom as its starting point.
TEST(SmokeReview, WithoutAFrameAtTheBloomNothingMoves) {
  RoundData round = LineRound(Point{-400, 0, 0}, Point{400, 0, 0});
  round.frames.erase(round.frames.begin());
  round.frames.insert(round.frames.begin(), At(30849, {}));  // 151 ms before the bloom
  UtilityReview r = Evaluate(round);
  EXPECT_TRUE(r.findings.empty());
  // The throw is still listed as a use, with an empty verdict instead of "review".
  EXPECT_EQ(r.uses[0].verdict, "");
}

TEST(SmokeReview, SmokeMustMatchTheLandingUniquely) {
  RoundData round = LineRound(Point{-400, 0, 0}, Point{400, 0, 0});
  // Two identical smokes both fit the landing. The review then picks neither, since it could
  // credit the throw with the wrong one.
  round.effects.push_back(round.effects[0]);
  EXPECT_TRUE(Evaluate(round).findings.empty());

  round = LineRound(Point{-400, 0, 0}, Point{400, 0, 0});
  // The start has to equal the landing time: 1 ms off already breaks the match.
  round.effects[0].start = 31001;
  EXPECT_TRUE(Evaluate(round).findings.empty());
  round.effects[0].start = 31000;
  // Still on the line between the players, at 67 % of the way, so it is the 136 units from the
  // landing that break the match.
  round.effects[0].position = Point{136, 0, 0};
  EXPECT_TRUE(Evaluate(round).findings.empty());
  round.effects[0].position = Point{0, 0, 0};
  round.effects[0].side = "T";
  EXPECT_TRUE(Evaluate(round).findings.empty());
  // An empty side is taken as unknown and does not block the match, whereas the opposite side
  // does.
  round.effects[0].side = "";
  EXPECT_EQ(Evaluate(round).findings.size(), 1u);
}

}  // namespace
}  // namespace korvane::replay
