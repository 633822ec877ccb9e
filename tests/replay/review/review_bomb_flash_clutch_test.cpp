// Decision findings for the bomb, flashes and clutches.
#include "replay/review/bomb_flash_clutch.h"

#include <gtest/gtest.h>

#include "replay/review/review_fixtures.h"

namespace korvane::replay {
namespace {

using namespace testing;  // NOLINT: fixture builders

std::vector<Advice> Review(const RoundData& round) { return ReviewRound({}, round).findings; }

// --- defuse begun too late -------------------------------------------------------

RoundData LateDefuseRound(std::int64_t remaining, std::int64_t required, std::string defuser = "ct1") {
  RoundData round = MakeRound();
  Event begin = BombEvent("70", "c4_defuse_begin", 60000, std::move(defuser));
  begin.defuse_timing = DefuseTiming{.remaining_ms = remaining, .required_ms = required};
  round.events = {begin};
  return round;
}

TEST(BombDecisions, DefuseTooLate) {
  std::vector<Advice> f = Review(LateDefuseRound(4650, 5000));
  ASSERT_EQ(f.size(), 1u);
  const Advice& a = f[0];
  EXPECT_EQ(a.id, "decision_defuse-70-ct1");
  EXPECT_EQ(a.player, "ct1");
  EXPECT_EQ(a.ms, 60000);
  EXPECT_EQ(a.verdict, "negative");
  EXPECT_TRUE(a.decision);
  EXPECT_EQ(a.title, "开始拆包时已来不及");
  EXPECT_EQ(a.evidence, "开始拆包时，C4 距离爆炸约 4.7 秒，这次拆包需要约 5.0 秒。");
  EXPECT_EQ(a.confidence, "高");
  EXPECT_EQ(a.action, "回看进点和确认掩体的时间。下次根据爆炸倒计时判断是否还能拆包，或是否该撤离保枪。");
  EXPECT_EQ(a.note, "时间取自 Demo 中的 C4 引爆和拆包计时。若是故意点包引敌，可以回看实际目的。");
  EXPECT_EQ(Labels(a), (std::vector<std::string>{"开始拆包"}));
  EXPECT_EQ(a.event_ids, (std::vector<std::string>{"70"}));
}

TEST(BombDecisions, DefuseTooLateBoundaries) {
  EXPECT_TRUE(Review(LateDefuseRound(4651, 5000)).empty());  // 349 ms short
  EXPECT_TRUE(Review(LateDefuseRound(0, 5000)).empty());
  EXPECT_TRUE(Review(LateDefuseRound(4650, 5000, "t1")).empty());
  RoundData no_clock = LateDefuseRound(4650, 5000);
  no_clock.events[0].defuse_timing.reset();
  EXPECT_TRUE(Review(no_clock).empty());
}

// --- close defuse ---------------------------------------------------------------

RoundData DefusedRound(std::int64_t remaining, std::int64_t required, std::vector<Event> more = {}) {
  RoundData round = LateDefuseRound(remaining, required);
  for (Event& e : more) round.events.push_back(std::move(e));
  round.events.push_back(BombEvent("72", "c4_defused", 65000, "ct1", Point{0, 0, 0}));
  return round;
}

TEST(BombDecisions, CloseDefuse) {
  std::vector<Advice> f = Review(DefusedRound(8000, 5000));
  ASSERT_EQ(f.size(), 1u);
  const Advice& a = f[0];
  EXPECT_EQ(a.id, "decision_defuse_ok-72-ct1");
  EXPECT_EQ(a.ms, 65000);
  EXPECT_EQ(a.verdict, "positive");
  EXPECT_TRUE(a.decision);
  EXPECT_EQ(a.title, "紧迫时间内完成拆包");
  EXPECT_EQ(a.evidence, "开始拆包时，预计只剩 3.0 秒余量，Demo 随后记录了拆包完成。");
  EXPECT_EQ(a.confidence, "高");
  EXPECT_EQ(a.action, "回看确认时间、保护位和决定开始拆包的时机。");
  EXPECT_EQ(a.note, "拆包时间基于本次 Demo 的计时数据。");
  EXPECT_EQ(Labels(a), (std::vector<std::string>{"开始拆包", "拆包完成"}));
  EXPECT_EQ(a.event_ids, (std::vector<std::string>{"70", "72"}));

  EXPECT_EQ(Kinds(Review(DefusedRound(5000, 5000))), (std::vector<std::string>{"decision_defuse_ok"}));
  EXPECT_TRUE(Review(DefusedRound(8001, 5000)).empty());
}

TEST(BombDecisions, TooLateYetDefusedIsNotClose) {
  EXPECT_EQ(Kinds(Review(DefusedRound(4000, 5000))), (std::vector<std::string>{"decision_defuse"}));
}

TEST(BombDecisions, WideMarginDefuseChecksTheCover) {
  Event cover = Kill("71", 62000, "ct2", "t1");
  cover.position = Point{300, 0, 0};
  EXPECT_EQ(Kinds(Review(DefusedRound(8001, 5000, {cover}))), (std::vector<std::string>{"decision_cover"}));
  EXPECT_EQ(Kinds(Review(DefusedRound(8000, 5000, {cover}))), (std::vector<std::string>{"decision_defuse_ok"}));
}

// --- cover ------------------------------------------------------------------------

// t1 begins planting at 50 s and plants at the origin at 53.2 s; t2 kills
// ct1 at `kill_at`, ct1 lying at `victim_at`.
RoundData CoverRound(std::int64_t kill_at, Point victim_at, std::string killer = "t2",
                     std::string done_kind = "c4_planted") {
  RoundData round = MakeRound();
  Event kill = Kill("51", kill_at, std::move(killer), "ct1");
  kill.position = victim_at;
  round.events = {BombEvent("50", "c4_plant_begin", 50000, "t1"), kill,
                  BombEvent("52", std::move(done_kind), 53200, "t1", Point{0, 0, 0})};
  std::stable_sort(round.events.begin(), round.events.end(),
                   [](const Event& a, const Event& b) { return a.ms < b.ms; });
  return round;
}

TEST(BombDecisions, Cover) {
  std::vector<Advice> f = Review(CoverRound(49500, Point{580, 0, 0}));
  ASSERT_EQ(f.size(), 1u);
  const Advice& a = f[0];
  EXPECT_EQ(a.id, "decision_cover-51-t2");
  EXPECT_EQ(a.player, "t2");
  EXPECT_EQ(a.ms, 49500);
  EXPECT_EQ(a.verdict, "positive");
  EXPECT_TRUE(a.decision);
  EXPECT_EQ(a.title, "C4 操作时清掉附近的对手");
  EXPECT_EQ(a.evidence, "队友操作 C4 前后，你击杀了包点附近的一名对手，队友随后完成操作。");
  EXPECT_EQ(a.confidence, "高");
  EXPECT_EQ(a.action, "复看架点和包点位置，确认怎样分工可以继续保护操作 C4 的队友。");
  EXPECT_EQ(a.note, "证据包含同一时段的击杀、距离和 C4 完成事件。");
  EXPECT_EQ(Labels(a), (std::vector<std::string>{"队友开始操作", "清理包点附近对手", "队友完成操作"}));
  EXPECT_EQ(a.points[0].player, "t1");
  EXPECT_EQ(a.points[1].player, "");
  EXPECT_EQ(a.points[2].player, "t1");
  EXPECT_EQ(a.event_ids, (std::vector<std::string>{"50", "51", "52"}));
}

TEST(BombDecisions, CoverBoundaries) {
  auto covers = [](const RoundData& r) { return OfKind(Review(r), "decision_cover").size(); };
  EXPECT_EQ(covers(CoverRound(49499, Point{100, 0, 0})), 0u);  // more than 0.5 s before the begin
  EXPECT_EQ(covers(CoverRound(53200, Point{100, 0, 0})), 1u);  // at the completion
  EXPECT_EQ(covers(CoverRound(53201, Point{100, 0, 0})), 0u);
  EXPECT_EQ(covers(CoverRound(51000, Point{581, 0, 0})), 0u);
  EXPECT_EQ(covers(CoverRound(51000, Point{100, 0, 101})), 0u);
  EXPECT_EQ(covers(CoverRound(51000, Point{100, 0, 100})), 1u);
  EXPECT_EQ(covers(CoverRound(51000, Point{100, 0, 0}, "t1")), 0u);  // the planter himself
  EXPECT_EQ(covers(CoverRound(51000, Point{100, 0, 0}, "t2", "c4_exploded")), 0u);
  RoundData no_begin = CoverRound(51000, Point{100, 0, 0});
  no_begin.events.erase(no_begin.events.begin());
  EXPECT_EQ(covers(no_begin), 0u);
}

// --- flash timing -------------------------------------------------------------------

RoundData TeamFlashRound(std::int64_t flash_ms, std::vector<Event> after) {
  RoundData round = MakeRound();
  round.events = {Flash("5", 30000, "ct1", "ct2", flash_ms)};
  for (Event& e : after) round.events.push_back(std::move(e));
  return round;
}

TEST(FlashDecisions, TeammateShotWhileFlashed) {
  std::vector<Advice> f = Review(TeamFlashRound(1500, {Damage("6", 30500, "t1", "ct2", 10)}));
  ASSERT_EQ(f.size(), 1u);
  const Advice& a = f[0];
  EXPECT_EQ(a.id, "decision_flash-5-ct1");
  EXPECT_EQ(a.kind, "decision_flash");
  EXPECT_EQ(a.player, "ct1");
  EXPECT_EQ(a.ms, 30000);
  EXPECT_EQ(a.verdict, "review");
  EXPECT_TRUE(a.decision);
  EXPECT_EQ(a.title, "己方闪光与队友接战时机");
  EXPECT_EQ(
      a.evidence,
      "同一时刻有 1 名队友受到这次闪光的影响，记录最长约 1.5 秒。其中一名队友在受闪 0.5 秒后受到 10 点敌方枪械伤害。");
  EXPECT_EQ(a.confidence, "中");
  EXPECT_EQ(a.action, "从投掷者和受闪队友的视角对照报闪、背闪和拉出时机，再判断这颗闪应提前还是延后。");
  EXPECT_EQ(a.note, "事件记录了受闪与受伤的顺序。闪光时长包含衰减，实际视野和接战原因需要回看。");
  EXPECT_EQ(Labels(a), (std::vector<std::string>{"队友 1 受闪", "受闪队友受到伤害"}));
  EXPECT_EQ(a.points[1].player, "ct2");
  EXPECT_EQ(a.event_ids, (std::vector<std::string>{"5", "6"}));
}

TEST(FlashDecisions, TeammateKilledWhileFlashed) {
  std::vector<Advice> f =
      Review(TeamFlashRound(1500, {Damage("6", 30500, "t1", "ct2", 10), Kill("7", 30600, "t1", "ct2")}));
  ASSERT_EQ(f.size(), 1u);
  const Advice& a = f[0];
  EXPECT_EQ(a.title, "己方闪光后队友阵亡");
  EXPECT_EQ(
      a.evidence,
      "同一时刻有 1 名队友受到这次闪光的影响，记录最长约 1.5 秒。其中一名队友在受闪 0.5 秒后受到 10 点敌方枪械伤害。"
      "该队友在同一受闪时间窗口内被敌方击杀。");
  EXPECT_EQ(Labels(a), (std::vector<std::string>{"队友 1 受闪", "受闪队友受到伤害", "受闪队友阵亡"}));
  EXPECT_EQ(a.points[2].player, "ct2");
  EXPECT_EQ(a.event_ids, (std::vector<std::string>{"5", "6", "7"}));
}

TEST(FlashDecisions, Boundaries) {
  auto kinds = [](std::int64_t flash_ms, Event hit) {
    return Kinds(Review(TeamFlashRound(flash_ms, {std::move(hit)})));
  };
  const std::vector<std::string> unchanged{"team_flash"};
  const std::vector<std::string> converted{"decision_flash"};
  EXPECT_EQ(kinds(1500, Damage("6", 30500, "t1", "ct2", 9)), unchanged);
  EXPECT_EQ(kinds(1500, Damage("6", 30099, "t1", "ct2", 30)), unchanged);
  EXPECT_EQ(kinds(1500, Damage("6", 30100, "t1", "ct2", 30)), converted);
  EXPECT_EQ(kinds(2000, Damage("6", 31601, "t1", "ct2", 30)), unchanged);  // capped at 1600 ms
  EXPECT_EQ(kinds(2000, Damage("6", 31600, "t1", "ct2", 30)), converted);
  EXPECT_EQ(kinds(1500, Damage("6", 31501, "t1", "ct2", 30)), unchanged);  // after the blindness
  EXPECT_EQ(kinds(1500, Damage("6", 30500, "t1", "ct2", 30, "hegrenade")), unchanged);
  EXPECT_EQ(kinds(1500, Damage("6", 30500, "t1", "ct3", 30)), unchanged);  // another player
}

TEST(FlashDecisions, AttributedTeamFlashKeepsItsNegativeVerdict) {
  RoundData round = MakeRound();
  Event th = Throw("20", 30000, "ct1", "flash");
  round.trails = {MakeTrail(round, th, 31500, Point{})};
  round.events = {th, Flash("21", 31500, "ct1", "ct2", 1500), Damage("22", 32000, "t1", "ct2", 20)};
  std::vector<Advice> f = Review(round);
  ASSERT_EQ(f.size(), 1u);
  const Advice& a = f[0];
  EXPECT_EQ(a.id, "decision_flash-21-ct1");
  EXPECT_EQ(a.ms, 31500);
  EXPECT_EQ(a.verdict, "negative");
  EXPECT_TRUE(a.decision);
  EXPECT_EQ(Labels(a), (std::vector<std::string>{"投掷闪光", "队友 1 受闪", "受闪队友受到伤害"}));
  EXPECT_EQ(a.event_ids, (std::vector<std::string>{"20", "21", "22"}));
}

// --- clutch ------------------------------------------------------------------------------

Highlight Clutch(std::vector<std::string> evidence) {
  return Highlight{
      .id = "clutch-50",
      .player = "ct1",
      .round = 4,
      .type = "clutch",
      .label = "1v2 残局获胜",
      .evidence = std::move(evidence),
      .window = ClutchWindow{.start = 50000, .end = 62000, .start_tick = 3125, .opponents = 2, .outcome = "拆包获胜"}};
}

RoundData ClutchRound() {
  RoundData round = MakeRound();
  round.events = {Kill("50", 50000, "t1", "ct2"), Kill("55", 55000, "ct1", "t1"), Kill("57", 57000, "ct1", "t2"),
                  BombEvent("60", "c4_defused", 62000, "ct1")};
  return round;
}

TEST(ClutchDecisions, Finding) {
  std::vector<Advice> f = ClutchDecisions({Clutch({"50", "55", "57", "60"})}, ClutchRound());
  ASSERT_EQ(f.size(), 1u);
  const Advice& a = f[0];
  EXPECT_EQ(a.id, "decision_clutch-50-ct1");
  EXPECT_EQ(a.player, "ct1");
  EXPECT_EQ(a.round, 4);
  EXPECT_EQ(a.ms, 50000);
  EXPECT_EQ(a.kind, "decision_clutch");
  EXPECT_EQ(a.verdict, "positive");
  EXPECT_TRUE(a.decision);
  EXPECT_EQ(a.title, "1v2 残局获胜");
  EXPECT_EQ(a.evidence, "最后一名队友阵亡时还有 2 名对手存活。你方最终拆包获胜。");
  EXPECT_EQ(a.confidence, "高");
  EXPECT_EQ(a.action, "复看你如何分配时间、处理 C4 并减少同时暴露给多名对手的机会。");
  EXPECT_EQ(a.note, "残局以存活快照和回合结果确认。");
  EXPECT_EQ(Labels(a), (std::vector<std::string>{"最后一名队友阵亡", "残局内关键事件", "残局内关键事件",
                                                 "残局内关键事件", "回合结算"}));
  EXPECT_EQ(a.points.back().ms, 62000);
  EXPECT_EQ(a.points.back().event_id, "");
  EXPECT_EQ(a.event_ids, (std::vector<std::string>{"50", "55", "57", "60"}));
}

TEST(ClutchDecisions, OnlyTheStartingKill) {
  std::vector<Advice> f = ClutchDecisions({Clutch({"50"})}, ClutchRound());
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(Labels(f[0]), (std::vector<std::string>{"最后一名队友阵亡", "回合结算"}));
}

TEST(ClutchDecisions, NeedsWindowAndEvidence) {
  Highlight no_window = Clutch({"50"});
  no_window.window.reset();
  EXPECT_TRUE(ClutchDecisions({no_window, Clutch({})}, ClutchRound()).empty());
}

TEST(ClutchDecisions, ThroughReviewRound) {
  std::vector<Advice> f = ReviewRound({Clutch({"50", "55", "57", "60"})}, ClutchRound()).findings;
  EXPECT_EQ(OfKind(f, "decision_clutch").size(), 1u);
  EXPECT_EQ(f.front().id, "decision_clutch-50-ct1");
}

}  // namespace
}  // namespace korvane::replay
