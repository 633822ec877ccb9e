// The shared review operations and the finding constructor.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "replay/review/review_fixtures.h"

namespace korvane::replay {
namespace {

using testing::Alive;
using testing::At;
using testing::Ev;
using testing::MakeRound;

TEST(ReviewOps, SidesAndPlayers) {
  // Side names are matched exactly, including case.
  EXPECT_TRUE(KnownSide("CT"));
  EXPECT_TRUE(KnownSide("T"));
  EXPECT_FALSE(KnownSide(""));
  EXPECT_FALSE(KnownSide("ct"));

  Event e = Ev("1", "damage", 0, "ct1", "t1");
  EXPECT_TRUE(OpposingPlayers(e));
  EXPECT_FALSE(Teammates(e));
  // With an unknown side both predicates are false. They are not opposites, so `!OpposingPlayers`
  // must not be read as "same team".
  e.target_side = "Spectator";
  EXPECT_FALSE(OpposingPlayers(e));
  EXPECT_FALSE(Teammates(e));

  Event team = Ev("2", "damage", 0, "ct1", "ct2");
  EXPECT_TRUE(Teammates(team));
  EXPECT_FALSE(OpposingPlayers(team));
  // Hurting oneself is neither a team hit nor an enemy hit, even though both sides are equal.
  Event self = Ev("3", "damage", 0, "ct1", "ct1");
  EXPECT_FALSE(Teammates(self));
  EXPECT_FALSE(OpposingPlayers(self));
  // Damage without an attacker must not count as a team hit on the victim.
  Event world = Ev("4", "damage", 0, "", "ct1");
  EXPECT_FALSE(Teammates(world));
}

// An empty or "unknown" weapon name counts as no firearm, so an event lacking its weapon cannot
// start a gunfight. The zeus x27 does count as one.
TEST(ReviewOps, IsFirearm) {
  for (const char* weapon :
       {"", "c4", "knife", "smoke", "world", "decoy", "flash", "molotov", "unknown", "hegrenade", "incendiary"}) {
    EXPECT_FALSE(IsFirearm(weapon)) << weapon;
  }
  for (const char* weapon : {"ak-47", "awp", "glock-18", "nova", "zeus x27"}) EXPECT_TRUE(IsFirearm(weapon)) << weapon;
}

// The test is looser than `OpposingPlayers`: two different sides are enough even if one is
// "Other", but an empty side fails. Swapping one predicate for the other would change which kills
// are counted.
TEST(ReviewOps, IsEnemyKillDoesNotCheckKnownSides) {
  Event e = Ev("1", "kill", 0, "ct1", "t1");
  EXPECT_TRUE(IsEnemyKill(e));
  e.target_side = "Other";
  EXPECT_TRUE(IsEnemyKill(e));
  EXPECT_FALSE(OpposingPlayers(e));
  e.target_side = "";
  EXPECT_FALSE(IsEnemyKill(e));
  Event damage = Ev("2", "damage", 0, "ct1", "t1");
  EXPECT_FALSE(IsEnemyKill(damage));
}

// The three builders differ in what they leave empty: `EvidencePoint` sets no player, and
// `MomentPoint` sets neither event nor player because it marks a time that no event stands for.
TEST(ReviewOps, Points) {
  Event e = Ev("17", "kill", 1234, "ct1", "t1");
  EXPECT_EQ(EvidencePoint(e, "x"), (AdvicePoint{.event_id = "17", .ms = 1234, .label = "x"}));
  EXPECT_EQ(OtherPlayerPoint(e, "y", "t1"), (AdvicePoint{.event_id = "17", .ms = 1234, .label = "y", .player = "t1"}));
  EXPECT_EQ(MomentPoint(99, "z"), (AdvicePoint{.ms = 99, .label = "z"}));
}

TEST(ReviewOps, PlayerPositionTakesTheFirstAliveEntry) {
  // The dead entry is skipped although it comes first and has the same name. Of the two living
  // ones the earlier wins, giving {1, 2, 3}.
  Frame f = At(100, {testing::Dead("ct1"), Alive("ct1", Point{1, 2, 3}), Alive("ct1", Point{9, 9, 9})});
  EXPECT_EQ(PlayerPosition(f, "ct1"), (Point{1, 2, 3}));
  EXPECT_FALSE(PlayerPosition(f, "t1"));
  // A living player without a position gives no value, not the origin, which would be taken for a
  // real place.
  Frame no_position = At(100, {Alive("ct1", std::nullopt)});
  EXPECT_FALSE(PlayerPosition(no_position, "ct1"));
}

// A 3-4-5 triangle on the ground. With the height of 100 included the result would be about 100.1,
// so callers that care about height have to compare it themselves.
TEST(ReviewOps, DistanceIgnoresHeight) { EXPECT_DOUBLE_EQ(Distance(Point{0, 0, 0}, Point{3, 4, 100}), 5.0); }

// Only living players of the named side need a position: the dead ct2 does not spoil the result
// for CT, and t1's missing position matters only when T is asked about.
TEST(ReviewOps, AllPresent) {
  EXPECT_TRUE(AllPresent(At(0, {Alive("ct1", Point{}), Alive("t1", std::nullopt), testing::Dead("ct2")}), "CT"));
  EXPECT_FALSE(AllPresent(At(0, {Alive("ct1", Point{}), Alive("t1", std::nullopt)}), "T"));
}

TEST(ReviewOps, Finite) {
  EXPECT_TRUE(Finite(1.5));
  EXPECT_FALSE(Finite(std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(Finite(std::nan("")));
}

// `resolved_at` is used only when it lies within `live` to `end`. Otherwise the window runs to
// `end`; taking 4999 as it stands would end the window before its start at 5000.
TEST(ReviewOps, ReviewEnd) {
  Round r{.number = 1, .start = 1000, .live = 5000, .end = 9000};
  EXPECT_EQ(ReviewEnd(r), 9000);  // no round end
  r.resolved_at = 8000;
  EXPECT_EQ(ReviewEnd(r), 8000);
  r.resolved_at = 5000;
  EXPECT_EQ(ReviewEnd(r), 5000);  // both ends of the range are allowed
  r.resolved_at = 4999;
  EXPECT_EQ(ReviewEnd(r), 9000);  // before the window start
  r.resolved_at = 9001;
  EXPECT_EQ(ReviewEnd(r), 9000);
  EXPECT_EQ(ReviewStart(r), 5000);
}

// Finds the latest frame at or before the given time, and returns null if that frame is older than
// the third argument. At 250 the frame at 200 is 50 ms old and passes; at 251 it is 51 ms old and
// fails.
TEST(ReviewOps, FrameBefore) {
  std::vector<Frame> frames{At(100, {}), At(200, {}), At(300, {})};
  EXPECT_EQ(FrameBefore(frames, 99, 1000), nullptr);
  EXPECT_EQ(FrameBefore(frames, 200, 0)->ms, 200);
  EXPECT_EQ(FrameBefore(frames, 250, 50)->ms, 200);
  EXPECT_EQ(FrameBefore(frames, 251, 50), nullptr);
  EXPECT_EQ(FrameBefore(frames, 5000, 4700)->ms, 300);
  EXPECT_EQ(FrameBefore({}, 5000, 4700), nullptr);
}

// The age limit is inclusive: 150 ms passes, 151 does not. A recent frame that lacks the player
// gives no position either.
TEST(ReviewOps, PositionBeforeAllows150Ms) {
  std::vector<Frame> frames{At(100, {Alive("ct1", Point{1, 1, 1})})};
  EXPECT_EQ(PositionBefore(frames, "ct1", 250), (Point{1, 1, 1}));
  EXPECT_FALSE(PositionBefore(frames, "ct1", 251));
  EXPECT_FALSE(PositionBefore(frames, "t1", 200));
}

TEST(ReviewOps, Format) {
  // 2.25 has an exact binary form, so it is a true tie, and printf-style rounding goes to the even
  // digit: 2.2, not 2.3.
  EXPECT_EQ(Format("%d|%.1f|%.0f|%s", 7, 2.25, 309.6, "x"), "7|2.2|310|x");
  EXPECT_EQ(Format("约 %.1f 秒", Seconds(2200)), "约 2.2 秒");
}

// Kinds the table does not name, such as "anything", fall back to "review". The "decision_" prefix
// settles nothing: `decision_defuse_ok` is positive, `decision_defuse` negative and
// `decision_smoke` review.
TEST(ReviewFindings, VerdictTable) {
  for (const char* kind : {"trade", "support_fire", "decision_clutch", "decision_defuse_ok", "decision_cover",
                           "flash_effective", "utility_damage", "stop_ready", "decision_reset"}) {
    EXPECT_EQ(ReviewVerdict(kind), "positive") << kind;
  }
  for (const char* kind : {"teamkill", "team_utility", "decision_defuse"}) EXPECT_EQ(ReviewVerdict(kind), "negative");
  for (const char* kind : {"team_flash", "spray", "moving", "objective", "decision_smoke", "anything"}) {
    EXPECT_EQ(ReviewVerdict(kind), "review") << kind;
  }
}

// The verdict is held in two places, the catalogue and `ReviewVerdict`. A new positive or negative
// kind has to be added to both, or the fallback to "review" makes this test fail.
TEST(ReviewFindings, CatalogueAgreesWithTheVerdictTable) {
  for (const FindingKind& k : kFindingKinds) {
    EXPECT_EQ(ReviewVerdict(k.kind), k.verdict) << k.kind;
    EXPECT_TRUE(k.confidence == "高" || k.confidence == "中") << k.kind;
  }
}

// The decision flag is independent of the verdict: `trade` and `flash_effective` are both
// positive, but only `trade` is a decision.
TEST(ReviewFindings, Decision) {
  EXPECT_TRUE(IsDecisionKind("decision_smoke"));
  EXPECT_TRUE(IsDecisionKind("trade"));
  EXPECT_TRUE(IsDecisionKind("support_fire"));
  EXPECT_FALSE(IsDecisionKind("team_utility"));
  EXPECT_FALSE(IsDecisionKind("flash_effective"));
}

TEST(ReviewFindings, Constructor) {
  RoundData round = MakeRound();
  Event anchor = Ev("215", "kill", 41000, "ct1", "t1");
  // The id, the time and the round number come from the anchor and the round, the verdict and the
  // decision flag from the kind. The texts and the confidence are taken as the caller gives them.
  Advice a = ReviewFinding(
      round, anchor, "ct1", "trade", {.title = "T", .evidence = "E", .confidence = "高", .action = "A", .note = "N"},
      {EvidencePoint(Ev("210", "kill", 40000), "a"), MomentPoint(40500, "frame"), EvidencePoint(anchor, "b")});
  EXPECT_EQ(a.id, "trade-215-ct1");
  EXPECT_EQ(a.player, "ct1");
  EXPECT_EQ(a.round, 4);
  EXPECT_EQ(a.ms, 41000);
  EXPECT_EQ(a.kind, "trade");
  EXPECT_EQ(a.verdict, "positive");
  EXPECT_TRUE(a.decision);
  EXPECT_EQ(a.title, "T");
  EXPECT_EQ(a.evidence, "E");
  EXPECT_EQ(a.confidence, "高");
  EXPECT_EQ(a.action, "A");
  EXPECT_EQ(a.note, "N");
  // Ids are gathered from the points in order. The frame moment has no event and adds none, though
  // it stays among the three points.
  EXPECT_EQ(a.event_ids, (std::vector<std::string>{"210", "215"}));
  EXPECT_EQ(a.points.size(), 3u);
}

}  // namespace
}  // namespace korvane::replay
