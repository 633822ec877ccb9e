// Decision findings at kills, through ReviewRound.
#include <gtest/gtest.h>

#include <cmath>

#include "replay/review/review_fixtures.h"

namespace korvane::replay {
namespace {

using namespace testing;  // NOLINT: fixture builders

std::vector<Advice> Review(const RoundData& round) { return ReviewRound({}, round).findings; }

// --- support fire -----------------------------------------------------------

RoundData SupportRound(int damage, std::int64_t hit_at) {
  RoundData round = MakeRound();
  round.events = {Damage("40", hit_at, "ct2", "t1", damage), Kill("41", 20000, "ct1", "t1")};
  return round;
}

TEST(ReviewDecisions, SupportFire) {
  std::vector<Advice> f = Review(SupportRound(12, 18000));
  ASSERT_EQ(f.size(), 1u);
  const Advice& a = f[0];
  EXPECT_EQ(a.id, "support_fire-40-ct2");
  EXPECT_EQ(a.player, "ct2");
  EXPECT_EQ(a.ms, 18000);
  EXPECT_EQ(a.verdict, "positive");
  EXPECT_TRUE(a.decision);
  EXPECT_EQ(a.title, "队友接上了你的伤害");
  EXPECT_EQ(a.evidence, "你先造成 12 点枪械伤害，队友随后在 2.0 秒内击杀同一对手。");
  EXPECT_EQ(a.confidence, "高");
  EXPECT_EQ(a.action, "回看第一次接触和队友接枪的位置，复用能互相覆盖的站位。");
  EXPECT_EQ(a.note, "伤害与击杀来自同一目标。");
  EXPECT_EQ(Labels(a), (std::vector<std::string>{"先打伤对手", "队友完成击杀"}));
  EXPECT_EQ(a.points[1].player, "ct1");
  EXPECT_EQ(a.event_ids, (std::vector<std::string>{"40", "41"}));
}

TEST(ReviewDecisions, SupportFireThresholds) {
  EXPECT_TRUE(Review(SupportRound(11, 18000)).empty());
  EXPECT_EQ(Review(SupportRound(12, 15000)).size(), 1u);  // exactly 5 s before
  EXPECT_TRUE(Review(SupportRound(12, 14999)).empty());
  RoundData before_window = SupportRound(50, 18000);
  before_window.live = 18001;
  EXPECT_TRUE(Review(before_window).empty());
  RoundData knife = SupportRound(50, 18000);
  knife.events[0].weapon = "knife";
  EXPECT_TRUE(Review(knife).empty());
}

TEST(ReviewDecisions, LaterSupportHitWins) {
  RoundData round = MakeRound();
  round.events = {Damage("40", 17000, "ct2", "t1", 30), Damage("42", 18000, "ct3", "t1", 30),
                  Kill("43", 20000, "ct1", "t1")};
  std::vector<Advice> f = Review(round);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].id, "support_fire-42-ct3");
}

// --- reposition ---------------------------------------------------------------

// t1 hit ct1 at 18 s with ct1 east of t1 (at `killer_start`); ct1 moved to
// `killer_end` and killed t1.
RoundData ResetRound(Point killer_end, Point victim_end, std::int64_t first_hit_at = 18000,
                     Point killer_start = Point{500, 0, 0}) {
  RoundData round = MakeRound();
  round.frames = {At(first_hit_at - 50, {Alive("ct1", killer_start), Alive("t1", Point{0, 0, 0})}),
                  At(19950, {Alive("ct1", killer_end), Alive("t1", victim_end)})};
  round.events = {Damage("50", first_hit_at, "t1", "ct1", 30), Kill("51", 20000, "ct1", "t1")};
  return round;
}

TEST(ReviewDecisions, RepositionWin) {
  std::vector<Advice> f = OfKind(Review(ResetRound(Point{0, 500, 0}, Point{0, 0, 0})), "decision_reset");
  ASSERT_EQ(f.size(), 1u);
  const Advice& a = f[0];
  EXPECT_EQ(a.id, "decision_reset-51-ct1");
  EXPECT_EQ(a.player, "ct1");
  EXPECT_EQ(a.verdict, "positive");
  EXPECT_TRUE(a.decision);
  EXPECT_EQ(a.title, "受伤后换角度击杀同一对手");
  EXPECT_EQ(a.evidence, "你先受到这名对手的伤害，随后移动约 707 单位，从明显不同的方向完成击杀。");
  EXPECT_EQ(a.confidence, "中");
  EXPECT_EQ(a.action, "对照受伤与还击两帧，复看这次换位怎样改变了接战角度。");
  EXPECT_EQ(a.note, "角度比较来自双方坐标快照。路径和掩体可以在回放中核对。");
  EXPECT_EQ(Labels(a), (std::vector<std::string>{"第一次受伤", "换位后击杀"}));
}

Point AtBearing(double degrees, double radius) {
  const double r = degrees * 3.14159265358979323846 / 180.0;
  return Point{radius * std::cos(r), radius * std::sin(r), 0};
}

TEST(ReviewDecisions, RepositionWinNeedsMovementAngleAndAStillVictim) {
  auto resets = [](const RoundData& r) { return OfKind(Review(r), "decision_reset").size(); };
  EXPECT_EQ(resets(ResetRound(Point{900, 0, 0}, Point{0, 0, 0})), 0u);  // same bearing
  EXPECT_EQ(resets(ResetRound(AtBearing(44, 700), Point{0, 0, 0})), 0u);
  EXPECT_EQ(resets(ResetRound(AtBearing(46, 700), Point{0, 0, 0})), 1u);
  EXPECT_EQ(resets(ResetRound(Point{0, 200, 0}, Point{0, 0, 0}, 18000, Point{200, 0, 0})), 0u);  // moved 283
  EXPECT_EQ(resets(ResetRound(Point{0, 240, 0}, Point{0, 0, 0}, 18000, Point{200, 0, 0})), 1u);  // moved 312
  EXPECT_EQ(resets(ResetRound(Point{0, 500, 0}, Point{0, 221, 0})), 0u);                         // victim moved 221
  EXPECT_EQ(resets(ResetRound(Point{0, 500, 0}, Point{0, 220, 0})), 1u);
  EXPECT_EQ(resets(ResetRound(Point{0, 500, 0}, Point{0, 0, 0}, 19101)), 0u);  // first hit < 900 ms before
  EXPECT_EQ(resets(ResetRound(Point{0, 500, 0}, Point{0, 0, 0}, 19100)), 1u);
  RoundData knife = ResetRound(Point{0, 500, 0}, Point{0, 0, 0});
  knife.events[1].weapon = "knife";
  EXPECT_EQ(resets(knife), 0u);
}

// --- held grenade -------------------------------------------------------------

RoundData HeldRound(std::vector<std::string> weapons, std::int64_t warning_at = 19000) {
  RoundData round = MakeRound();
  std::int64_t moments[] = {19730, 19870, 19999};
  for (std::size_t i = 0; i < 3; ++i) {
    round.frames.push_back(At(moments[i], {Alive("t1", Point{0, 0, 0}, weapons[i])}));
  }
  round.events = {Damage("60", warning_at, "ct1", "t1", 20), Kill("61", 20000, "ct1", "t1")};
  return round;
}

TEST(ReviewDecisions, HeldGrenade) {
  std::vector<Advice> f = OfKind(Review(HeldRound({"flash", "flash", "flash"})), "decision_utility_ready");
  ASSERT_EQ(f.size(), 1u);
  const Advice& a = f[0];
  EXPECT_EQ(a.id, "decision_utility_ready-61-t1");
  EXPECT_EQ(a.player, "t1");
  EXPECT_EQ(a.verdict, "review");
  EXPECT_TRUE(a.decision);
  EXPECT_EQ(a.title, "受伤后仍持道具时阵亡");
  EXPECT_EQ(a.evidence, "你先被同一对手打伤，临近阵亡的三次存活快照记录你正在持有同一种道具。");
  EXPECT_EQ(a.confidence, "中");
  EXPECT_EQ(a.action, "查看道具是否已经准备出手，以及当时有无掩护换回主武器。");
  EXPECT_EQ(a.note, "证据来自当前手持物品快照。三帧之间的切换、对手是否在视野里需核对回放。");
  EXPECT_EQ(Labels(a), (std::vector<std::string>{"受到枪械伤害", "手持道具快照", "同一对手击杀"}));
  EXPECT_EQ(a.points[1].ms, 19730);
  EXPECT_EQ(a.points[1].event_id, "");
  EXPECT_EQ(a.event_ids, (std::vector<std::string>{"60", "61"}));
}

TEST(ReviewDecisions, HeldGrenadeBoundaries) {
  auto held = [](const RoundData& r) { return OfKind(Review(r), "decision_utility_ready").size(); };
  EXPECT_EQ(held(HeldRound({"flash", "smoke", "smoke"})), 0u);
  EXPECT_EQ(held(HeldRound({"ak-47", "ak-47", "ak-47"})), 0u);
  EXPECT_EQ(held(HeldRound({"molotov", "molotov", "molotov"})), 1u);
  EXPECT_EQ(held(HeldRound({"flash", "flash", "flash"}, 17700)), 0u);  // warning 2.3 s before
  EXPECT_EQ(held(HeldRound({"flash", "flash", "flash"}, 17800)), 1u);  // 2.2 s
  EXPECT_EQ(held(HeldRound({"flash", "flash", "flash"}, 19151)), 0u);  // 849 ms: no warning
}

// --- trade window ---------------------------------------------------------------

// t1 kills ct1 at 20 s; ct2, 400 units from ct1, hit t1 1 s before.
RoundData TradeWindowRound(Point ally, std::vector<Event> after = {}) {
  RoundData round = MakeRound();
  round.frames = {At(19900, {Alive("ct1", Point{0, 0, 0}), Alive("ct2", ally), Alive("t1", Point{1000, 0, 0})})};
  round.events = {Damage("70", 19000, "ct2", "t1", 25), Kill("71", 20000, "t1", "ct1")};
  for (Event& e : after) round.events.push_back(std::move(e));
  return round;
}

TEST(ReviewDecisions, TradeWindow) {
  std::vector<Advice> f = OfKind(Review(TradeWindowRound(Point{400, 0, 0})), "decision_trade_window");
  ASSERT_EQ(f.size(), 1u);
  const Advice& a = f[0];
  EXPECT_EQ(a.id, "decision_trade_window-71-ct2");
  EXPECT_EQ(a.player, "ct2");
  EXPECT_EQ(a.ms, 20000);
  EXPECT_EQ(a.verdict, "review");
  EXPECT_TRUE(a.decision);
  EXPECT_EQ(a.title, "回看队友倒下后的补枪窗口");
  EXPECT_EQ(a.evidence,
            "你刚打伤同一对手，并在阵亡队友约 400 单位内。队友倒下后 2 秒的观测窗口里没有你对该对手的后续伤害。");
  EXPECT_EQ(a.confidence, "中");
  EXPECT_EQ(a.action, "同时查看自己的视角和队友死亡点，核对有没有能接上的枪线。");
  EXPECT_EQ(a.note, "你刚对同一人造成伤害，说明之前已有接触。之后的视线和掩体需看回放。");
  EXPECT_EQ(Labels(a), (std::vector<std::string>{"你打伤对手", "队友阵亡"}));
  EXPECT_EQ(a.points[1].player, "ct1");
}

TEST(ReviewDecisions, TradeWindowBoundaries) {
  auto windows = [](const RoundData& r) { return OfKind(Review(r), "decision_trade_window").size(); };
  EXPECT_EQ(windows(TradeWindowRound(Point{550, 0, 0})), 0u);
  EXPECT_EQ(windows(TradeWindowRound(Point{400, 0, 72})), 0u);
  EXPECT_EQ(windows(TradeWindowRound(Point{400, 0, 71})), 1u);
  EXPECT_EQ(windows(TradeWindowRound(Point{400, 0, 0}, {Damage("72", 21500, "ct2", "t1", 5)})), 0u);
  EXPECT_EQ(windows(TradeWindowRound(Point{400, 0, 0}, {Kill("72", 22000, "t2", "ct2")})), 0u);
  EXPECT_EQ(windows(TradeWindowRound(Point{400, 0, 0}, {Kill("72", 22001, "t2", "ct2")})), 1u);
  RoundData late = TradeWindowRound(Point{400, 0, 0});
  late.resolved_at = 21999;  // the round does not show the 2 s after the death
  EXPECT_EQ(windows(late), 0u);
  late.resolved_at = 22000;
  EXPECT_EQ(windows(late), 1u);
  RoundData old_hit = TradeWindowRound(Point{400, 0, 0});
  old_hit.events[0].ms = 17799;  // more than 2.2 s before the kill
  EXPECT_EQ(windows(old_hit), 0u);
}

// --- isolated and carrier ---------------------------------------------------------

RoundData IsolatedRound(std::vector<State> players) {
  RoundData round = MakeRound();
  round.frames = {At(19900, std::move(players))};
  round.events = {Damage("80", 19000, "t1", "ct1", 30), Kill("81", 20000, "t1", "ct1")};
  return round;
}

TEST(ReviewDecisions, Isolated) {
  std::vector<Advice> f =
      OfKind(Review(IsolatedRound({Alive("ct1", Point{0, 0, 0}), Alive("ct2", Point{800, 0, 0}),
                                   Alive("ct3", Point{0, 1000, 0}), Alive("t1", Point{0, -500, 0})})),
             "decision_isolated");
  ASSERT_EQ(f.size(), 1u);
  const Advice& a = f[0];
  EXPECT_EQ(a.id, "decision_isolated-81-ct1");
  EXPECT_EQ(a.player, "ct1");
  EXPECT_EQ(a.verdict, "review");
  EXPECT_TRUE(a.decision);
  EXPECT_EQ(a.title, "人数优势下远离队友接战");
  EXPECT_EQ(a.evidence, "阵亡前为 3v1，最近存活队友距你约 800 单位。与这名对手交火的记录已持续约 1.0 秒。");
  EXPECT_EQ(a.confidence, "中");
  EXPECT_EQ(a.action, "看第一次受伤时能否退回，或和队友约好同步再接。");
  EXPECT_EQ(a.note, "距离是三维直线距离。是否有支援枪线或撤退路线需结合地图。");
  EXPECT_EQ(Labels(a), (std::vector<std::string>{"已经受到该对手伤害", "阵亡"}));
}

TEST(ReviewDecisions, IsolatedBoundaries) {
  auto isolated = [](std::vector<State> players) {
    return OfKind(Review(IsolatedRound(std::move(players))), "decision_isolated").size();
  };
  // 2v1: no numbers advantage of two.
  EXPECT_EQ(isolated({Alive("ct1", Point{0, 0, 0}), Alive("ct2", Point{800, 0, 0}), Alive("t1", Point{0, -500, 0})}),
            0u);
  // The nearest ally is under 700 away in 3D (height counts), then just over.
  EXPECT_EQ(isolated({Alive("ct1", Point{0, 0, 0}), Alive("ct2", Point{600, 0, 358}), Alive("ct3", Point{0, 1000, 0}),
                      Alive("t1", Point{0, -500, 0})}),
            0u);
  EXPECT_EQ(isolated({Alive("ct1", Point{0, 0, 0}), Alive("ct2", Point{600, 0, 361}), Alive("ct3", Point{0, 1000, 0}),
                      Alive("t1", Point{0, -500, 0})}),
            1u);
  // A living CT without a position.
  EXPECT_EQ(isolated({Alive("ct1", Point{0, 0, 0}), Alive("ct2", Point{800, 0, 0}), Alive("ct3", std::nullopt),
                      Alive("t1", Point{0, -500, 0})}),
            0u);
  // No enemy alive in the frame.
  EXPECT_EQ(isolated({Alive("ct1", Point{0, 0, 0}), Alive("ct2", Point{800, 0, 0}), Alive("ct3", Point{0, 1000, 0})}),
            0u);
}

TEST(ReviewDecisions, NoFrameOrNoVictimPositionLeavesOnlySupport) {
  RoundData round = IsolatedRound({Alive("ct1", Point{0, 0, 0}), Alive("ct2", Point{800, 0, 0}),
                                   Alive("ct3", Point{0, 1000, 0}), Alive("t1", Point{0, -500, 0})});
  round.frames[0].ms = 19818;  // 181 ms before the moment just before the kill
  EXPECT_TRUE(Review(round).empty());
  round.frames[0].ms = 19900;
  round.frames[0].players[0].position.reset();
  EXPECT_TRUE(Review(round).empty());
}

RoundData CarrierRound(std::vector<State> players) {
  RoundData round = MakeRound();
  Frame f = At(19900, std::move(players));
  f.bomb = Bomb{.position = Point{0, 0, 0}, .status = "carried", .carrier = "t1"};
  round.frames = {f};
  round.events = {Kill("90", 20000, "ct1", "t1")};
  return round;
}

TEST(ReviewDecisions, Carrier) {
  std::vector<Advice> f = Review(CarrierRound({Alive("t1", Point{0, 0, 0}), Alive("t2", Point{900, 0, 0})}));
  ASSERT_EQ(f.size(), 1u);
  const Advice& a = f[0];
  EXPECT_EQ(a.id, "decision_carrier-90-t1");
  EXPECT_EQ(a.player, "t1");
  EXPECT_EQ(a.verdict, "review");
  EXPECT_TRUE(a.decision);
  EXPECT_EQ(a.title, "携带 C4 时在队友远处阵亡");
  EXPECT_EQ(a.evidence, "阵亡前的快照记录你携带 C4，最近的存活队友距你约 900 单位。");
  EXPECT_EQ(a.confidence, "中");
  EXPECT_EQ(a.action, "回看队友能否接包，比较让跟进的队友带包或等人到齐后的进点路径。");
  EXPECT_EQ(a.note, "近邻距离用于定位复看，无法判断队内沟通。");
  EXPECT_EQ(Labels(a), (std::vector<std::string>{"带包时的站位", "携包者阵亡"}));
  EXPECT_EQ(a.points[0].ms, 19900);
  EXPECT_EQ(a.event_ids, (std::vector<std::string>{"90"}));

  EXPECT_TRUE(Review(CarrierRound({Alive("t1", Point{0, 0, 0})})).empty());  // no other ally
  EXPECT_TRUE(Review(CarrierRound({Alive("t1", Point{0, 0, 0}), Alive("t2", Point{600, 0, 0})})).empty());
  EXPECT_TRUE(
      Review(CarrierRound({Alive("t1", Point{0, 0, 0}), Alive("t2", Point{900, 0, 0}), Alive("t3", std::nullopt)}))
          .empty());
}

// --- re-engage ---------------------------------------------------------------------

// ct1 is hit by t1 (`damage`) `gap` ms before ct1's reply at 19 s; t1 kills
// ct1 at 20 s. ct1 stands at the same place for both.
RoundData ReengageRound(std::int64_t gap, int damage = 30, Point victim_at_hit = Point{0, 0, 0}) {
  RoundData round = MakeRound();
  const std::int64_t hit_at = 19000 - gap;
  round.frames = {At(hit_at - 10, {Alive("ct1", victim_at_hit)}), At(18990, {Alive("ct1", Point{0, 0, 0})})};
  round.events = {Damage("100", hit_at, "t1", "ct1", damage), Damage("101", 19000, "ct1", "t1", 20),
                  Kill("102", 20000, "t1", "ct1")};
  return round;
}

TEST(ReviewDecisions, Reengage) {
  std::vector<Advice> f = OfKind(Review(ReengageRound(2500)), "decision_reengage");
  ASSERT_EQ(f.size(), 1u);
  const Advice& a = f[0];
  EXPECT_EQ(a.id, "decision_reengage-101-ct1");
  EXPECT_EQ(a.player, "ct1");
  EXPECT_EQ(a.ms, 19000);
  EXPECT_EQ(a.verdict, "review");
  EXPECT_TRUE(a.decision);
  EXPECT_EQ(a.title, "短间隔重接同一对手");
  EXPECT_EQ(a.evidence, "你先被这名对手打掉 30 点生命值，2.5 秒后在附近打到同一人，随后被其击杀。");
  EXPECT_EQ(a.confidence, "中");
  EXPECT_EQ(a.action, "对照两次交火的位置和已有信息，看看有条件时能否换角度、等掩护或与队友一起接战。");
  EXPECT_EQ(a.note, "证据支持交火顺序和附近的位置。是否主动拉出、双方视线和当时可用的退路需要回看。");
  EXPECT_EQ(Labels(a), (std::vector<std::string>{"第一次受伤", "还击命中", "同一对手击杀"}));
  EXPECT_EQ(a.event_ids, (std::vector<std::string>{"100", "101", "102"}));
}

TEST(ReviewDecisions, ReengageBoundaries) {
  auto reengages = [](const RoundData& r) { return OfKind(Review(r), "decision_reengage").size(); };
  EXPECT_EQ(reengages(ReengageRound(1400)), 1u);
  EXPECT_EQ(reengages(ReengageRound(1399)), 0u);
  EXPECT_EQ(reengages(ReengageRound(5000)), 1u);
  EXPECT_EQ(reengages(ReengageRound(5001)), 0u);
  EXPECT_EQ(reengages(ReengageRound(2500, 14)), 0u);
  EXPECT_EQ(reengages(ReengageRound(2500, 15)), 1u);
  EXPECT_EQ(reengages(ReengageRound(2500, 30, Point{321, 0, 0})), 0u);
  EXPECT_EQ(reengages(ReengageRound(2500, 30, Point{320, 0, 0})), 1u);
  EXPECT_EQ(reengages(ReengageRound(2500, 30, Point{0, 0, 61})), 0u);

  RoundData early_reply = ReengageRound(2500);
  early_reply.events[1].ms = 18500;  // the reply 1.5 s before the kill ends the search
  early_reply.frames[1].ms = 18490;
  EXPECT_EQ(reengages(early_reply), 0u);
}

TEST(ReviewDecisions, ReengagePassesOverAHitRightBeforeTheReply) {
  RoundData round = ReengageRound(2500);
  // A hit 100 ms before the reply is passed over; the one 2.5 s before counts.
  round.events.insert(round.events.begin() + 1, Damage("99", 18900, "t1", "ct1", 10));
  EXPECT_EQ(OfKind(Review(round), "decision_reengage").size(), 1u);
  // A hit 300 ms before the reply is judged and ends the search.
  round.events[1].ms = 18700;
  EXPECT_TRUE(OfKind(Review(round), "decision_reengage").empty());
}

}  // namespace
}  // namespace korvane::replay
