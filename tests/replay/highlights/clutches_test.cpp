// Clutches: who is left alone, what ends the clutch, and the clip of one.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "replay/highlights/analysis_fixtures.h"
#include "replay/highlights/highlights.h"
#include "replay/highlights/clutches.h"

namespace korvane::replay {
namespace {

using testing::Alive;
using testing::Ev;
using testing::FrameAt;
using testing::Kill;
using testing::RoundOf;

// Two against two, all alive: one death on either side leaves a lone player facing two.
std::vector<State> FullTeams() {
  return {Alive("c1", "CT"), Alive("c2", "CT"), Alive("t1", "T"), Alive("t2", "T")};
}

// t1 kills c2 at 10000 (c1 is left alone against t1 and t2); c1 kills t1 at
// 12000 and t2 at 15000; CT wins, the round-end event at 15500.
RoundData TwoVersusOne() {
  // The snapshot at 9900 is 100 ms older than the deciding death. The later frame has no players
  // at all, so code that read the wrong frame would find nobody left.
  return RoundOf({Kill("20", 10000, "t1", "c2", "ak-47", false, "T", "CT"), Kill("21", 12000, "c1", "t1"),
                  Kill("22", 15000, "c1", "t2")},
                 {FrameAt(9900, FullTeams()), FrameAt(12500, {})}, "CT", 15500);
}

TEST(ClutchesTest, WonByEliminations) {
  const std::vector<Highlight> hs = Clutches(TwoVersusOne());
  ASSERT_EQ(hs.size(), 1u);
  const Highlight& h = hs[0];
  EXPECT_EQ(h.id, "clutch-20");
  EXPECT_EQ(h.player, "c1");
  EXPECT_EQ(h.round, 1);
  EXPECT_EQ(h.type, "clutch");
  EXPECT_EQ(h.label, "1v2 残局获胜");
  // Only the clutch player's own kills count here; the death that left the player alone opens the
  // evidence instead.
  ASSERT_EQ(h.kills.size(), 2u);
  EXPECT_EQ(h.kills[1].id, "22");
  EXPECT_EQ(h.evidence, (std::vector<std::string>{"20", "21", "22"}));
  ASSERT_TRUE(h.window.has_value());
  // The window runs from that death to the end of the round at 15500, not to the last kill at
  // 15000. Its tick is 10000 × 64 / 1000 = 640.
  EXPECT_EQ(*h.window, (ClutchWindow{10000, 15500, 640, 2, "回合获胜"}));
  EXPECT_EQ(h.AnchorMS(), 10000);
}

TEST(ClutchesTest, NoClutch) {
  struct Case {
    const char* name;
    RoundData round;
  };
  // Each case starts from a round that does hold a clutch and changes one circumstance, so an
  // empty result can be put down to that change.
  std::vector<Case> cases;
  {
    RoundData r = TwoVersusOne();
    r.winner = "T";
    cases.push_back({"the clutch player's side lost", r});
  }
  {
    RoundData r = TwoVersusOne();
    r.winner = "";
    cases.push_back({"no winner", r});
  }
  {
    RoundData r = TwoVersusOne();
    // 10000 − 9799 = 201 ms, too old to tell who was alive at the death.
    r.frames[0].ms = 9799;
    cases.push_back({"snapshot 201 ms old", r});
  }
  {
    RoundData r = TwoVersusOne();
    // Inserted right behind the first kill with the same time, so c1 is gone at the very moment c1
    // would be alone.
    r.events.insert(r.events.begin() + 1, Kill("30", 10000, "t2", "c1", "ak-47", false, "T", "CT"));
    cases.push_back({"the last two die in the same moment", r});
  }
  {
    RoundData r = TwoVersusOne();
    r.events[0].ms = 4000;
    // The snapshot moves along with the kill and stays 100 ms old; otherwise its age, not the
    // freeze time before 5000, could explain the refusal.
    r.frames[0].ms = 3900;
    cases.push_back({"teammate died in freeze time", r});
  }
  {
    RoundData r = TwoVersusOne();
    r.frames[0].players.push_back(Alive("c3", "CT"));
    cases.push_back({"two teammates left", r});
  }
  for (const Case& c : cases) EXPECT_TRUE(Clutches(c.round).empty()) << c.name;
}

TEST(ClutchesTest, PlayersKilledSinceTheSnapshotAreGone) {
  RoundData r = TwoVersusOne();
  // t2 dies at 9950, between the snapshot at 9900 and the death at 10000. The frame still shows t2
  // alive, so the kill has to be subtracted: 2 − 1 = 1 opponent.
  r.events.insert(r.events.begin(), Kill("19", 9950, "c1", "t2"));
  const std::vector<Highlight> hs = Clutches(r);
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].label, "1v1 残局获胜");
  EXPECT_EQ(hs[0].window->opponents, 1);
}

// The first candidate fails (its snapshot is too old); the next teammate
// death, with a fresh snapshot, starts the clutch.
TEST(ClutchesTest, ALaterCandidateMayStartIt) {
  RoundData r = RoundOf({Kill("20", 10000, "t1", "c2", "ak-47", false, "T", "CT"),
                         Kill("21", 11000, "t1", "c3", "ak-47", false, "T", "CT"), Kill("22", 12000, "c1", "t1")},
                        {FrameAt(9000, {Alive("c1", "CT"), Alive("c2", "CT"), Alive("c3", "CT"), Alive("t1", "T")}),
                         FrameAt(10900, {Alive("c1", "CT"), Alive("c3", "CT"), Alive("t1", "T")})},
                        "CT", 12500);
  const std::vector<Highlight> hs = Clutches(r);
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].id, "clutch-21");
  // Kill 20 is missing because evidence begins with the death that started this clutch, not with
  // the first teammate lost.
  EXPECT_EQ(hs[0].evidence, (std::vector<std::string>{"21", "22"}));
}

TEST(ClutchesTest, DecidedByTheBomb) {
  {
    RoundData r = TwoVersusOne();
    // Index 2 is kill 22. Removing it leaves the defuse, not an elimination, to decide the round.
    r.events.erase(r.events.begin() + 2);  // t2 stays alive
    r.events.push_back(Ev("c4_defused", "23", 14000, "c1", "", "CT", "", "c4"));
    // This kill comes after the defuse but before 15500. It must stay out of the evidence, since
    // the window already closed at 14000.
    r.events.push_back(Kill("24", 14500, "c1", "t2"));
    const std::vector<Highlight> hs = Clutches(r);
    ASSERT_EQ(hs.size(), 1u);
    EXPECT_EQ(hs[0].window->end, 14000);
    EXPECT_EQ(hs[0].window->outcome, "拆包获胜");
    EXPECT_EQ(hs[0].evidence, (std::vector<std::string>{"20", "21", "23"}));
  }
  {
    // Here the T side is reduced to t1, who faces c1 and c2 and wins without a kill. The explosion
    // at 30000 closes the window, not the round end at 30100.
    RoundData r = RoundOf({Kill("20", 10000, "c1", "t2"), Ev("c4_exploded", "23", 30000, "", "", "", "", "c4")},
                          {FrameAt(9900, FullTeams())}, "T", 30100);
    const std::vector<Highlight> hs = Clutches(r);
    ASSERT_EQ(hs.size(), 1u);
    EXPECT_EQ(hs[0].player, "t1");
    EXPECT_EQ(hs[0].window->end, 30000);
    EXPECT_EQ(hs[0].window->outcome, "C4 爆炸获胜");
    EXPECT_EQ(hs[0].evidence, (std::vector<std::string>{"20", "23"}));
    EXPECT_TRUE(hs[0].kills.empty());
  }
}

TEST(ClutchesTest, HighlightsIncludeTheClutchByItsStart) {
  std::vector<std::string> ids;
  for (const Highlight& h : Highlights(TwoVersusOne())) ids.push_back(h.id);
  // kill-20 and clutch-20 share the anchor 10000 and keep their making order. c1's kills at 12000
  // and 15000 are 3 s apart, so they also form rapid-21.
  EXPECT_EQ(ids, (std::vector<std::string>{"kill-20", "clutch-20", "kill-21", "rapid-21", "kill-22"}));
  EXPECT_EQ(ClutchHighlights(Highlights(TwoVersusOne())).size(), 1u);
}

TEST(ClutchClipTest, PaddedInsideTheRound) {
  const RoundData r = TwoVersusOne();
  const Highlight h = Clutches(r)[0];  // window 10000..15500 from tick 640
  std::optional<Clip> clip = ClutchClip(r, 64, h, 3000, 2000);
  ASSERT_TRUE(clip.has_value());
  // Ticks are counted from the window's own tick: 3000 ms earlier is 640 − 192 = 448, and the end
  // lies 7500 ms after the start, which is 480 ticks. The clip lists c1's kills only, without the
  // opening death 20.
  EXPECT_EQ(*clip, (Clip{"", "c1", 1, 7000, 17500, 448, 640 + 480, {"21", "22"}, ""}));

  // More padding than the round has: clamped to the round, ticks never below 0.
  clip = ClutchClip(r, 64, h, 15000, 60000);
  ASSERT_TRUE(clip.has_value());
  EXPECT_EQ(clip->start, 0);
  EXPECT_EQ(clip->start_tick, 0);
  EXPECT_EQ(clip->end, 60000);
  // The end is clamped before its tick is computed: 60000 − 10000 = 50000 ms, or 3200 ticks.
  EXPECT_EQ(clip->end_tick, 640 + 3200);

  // Fractional ticks: floor at the start, ceiling at the end.
  clip = ClutchClip(r, 64, h, 10, 10);
  ASSERT_TRUE(clip.has_value());
  // 10 ms is 0.64 ticks, so the start is 639.36 rounded down. The end is 5510 ms after the window
  // start, 352.64 ticks rounded up to 353. Rounding outwards never cuts into the requested time.
  EXPECT_EQ(clip->start_tick, 639);
  EXPECT_EQ(clip->end_tick, 640 + 353);
}

TEST(ClutchClipTest, NoClip) {
  const RoundData r = TwoVersusOne();
  const Highlight h = Clutches(r)[0];
  // Each copy spoils one property of a highlight that otherwise gives a clip.
  Highlight no_window = h;
  no_window.window.reset();
  Highlight other_round = h;
  other_round.round = 2;
  Highlight empty = h;
  empty.window->end = empty.window->start;
  Highlight outside = h;
  // One millisecond past the round is refused, not clamped: clamping applies to padding, while the
  // window itself must fit.
  outside.window->end = r.end + 1;
  EXPECT_FALSE(ClutchClip(r, 64, no_window, 0, 0));
  EXPECT_FALSE(ClutchClip(r, 64, other_round, 0, 0));
  EXPECT_FALSE(ClutchClip(r, 64, empty, 0, 0));
  EXPECT_FALSE(ClutchClip(r, 64, outside, 0, 0));
  EXPECT_FALSE(ClutchClip(r, 0, h, 0, 0));
  // NaN compares false with everything, so a plain test for rate <= 0 would let it through.
  EXPECT_FALSE(ClutchClip(r, std::numeric_limits<double>::quiet_NaN(), h, 0, 0));
  EXPECT_FALSE(ClutchClip(r, std::numeric_limits<double>::infinity(), h, 0, 0));
}

}  // namespace
}  // namespace korvane::replay
