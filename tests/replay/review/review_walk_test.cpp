// The event walk of ReviewRound: review window, team kill, trade,
// flashed damage, grenade damage to teammates, interrupted bomb actions, and
// the final sort.
#include <gtest/gtest.h>

#include "replay/review/review_fixtures.h"

namespace korvane::replay {
namespace {

using namespace testing;  // NOLINT: fixture builders

// Runs whole rounds through ReviewRound and checks what its pass over the events remembers and
// when it forgets it. Kills, blindings and bomb actions that have begun are held as pending state,
// and a later event either completes them into a finding or clears them. The order and spacing of
// the events in each round is therefore the real input. Most rounds contain no throw, which keeps
// throw-based findings out, and the tests compare finding kinds, ids and texts.
std::vector<Advice> Review(const RoundData& round) { return ReviewRound({}, round).findings; }

TEST(ReviewWalk, EmptyRoundSaysNothing) {
  RoundReview r = ReviewRound({}, MakeRound());
  EXPECT_TRUE(r.findings.empty());
  EXPECT_TRUE(r.throws.empty());
  EXPECT_TRUE(r.openings.empty());
}

TEST(ReviewWalk, TeamKillTextsAndNothingElse) {
  RoundData round = MakeRound();
  // The first kill is between opponents and gives no finding of its own. It is only remembered as
  // a possible start of a trade.
  round.events = {Kill("5", 20000, "t2", "ct1"), Kill("6", 21000, "ct2", "ct3")};
  std::vector<Advice> f = Review(round);
  ASSERT_EQ(f.size(), 1u);
  const Advice& a = f[0];
  // A finding id joins the kind, the id of the deciding event and the player addressed, here the
  // killer.
  EXPECT_EQ(a.id, "teamkill-6-ct2");
  EXPECT_EQ(a.player, "ct2");
  EXPECT_EQ(a.round, 4);
  EXPECT_EQ(a.ms, 21000);
  EXPECT_EQ(a.verdict, "negative");
  EXPECT_FALSE(a.decision);
  EXPECT_EQ(a.title, "队伤直接导致队友阵亡");
  EXPECT_EQ(a.evidence, "Demo 的击杀事件记录了你和阵亡队友，并确认双方属于同一阵营。");
  EXPECT_EQ(a.confidence, "高");
  EXPECT_EQ(a.action, "回看片段里的队友位置、交叉枪线和出枪方向，进点前先约定谁先过枪线。");
  EXPECT_EQ(a.note, "");
  EXPECT_EQ(a.event_ids, (std::vector<std::string>{"6"}));
  EXPECT_EQ(Labels(a), (std::vector<std::string>{"队友阵亡"}));
}

TEST(ReviewWalk, ReviewWindow) {
  RoundData round = MakeRound();
  // Both ends of the window count: 10000 and 90000 are reviewed, while 9999 and 90001 are not.
  round.events = {Kill("1", 9999, "ct1", "ct2"), Kill("2", 10000, "ct1", "ct2"), Kill("3", 90000, "t1", "t2"),
                  Kill("4", 90001, "t1", "t2")};
  EXPECT_EQ(Kinds(Review(round)), (std::vector<std::string>{"teamkill", "teamkill"}));
  EXPECT_EQ(Review(round)[1].id, "teamkill-3-t1");

  round.resolved_at = 0;  // no round end: reviewed up to `end`
  // The kill at 90001 now falls inside the window, so three of the four remain. The one at 9999 is
  // still too early.
  EXPECT_EQ(Review(round).size(), 3u);
  round.resolved_at = 100001;  // outside the round
  EXPECT_EQ(Review(round).size(), 3u);
}

TEST(ReviewWalk, EventsWithoutIdAreSkipped) {
  RoundData round = MakeRound();
  // This would be a team kill if it had an id. Findings build their own id and their evidence list
  // from event ids, so an event without one cannot be cited.
  round.events = {Kill("", 20000, "ct1", "ct2")};
  EXPECT_TRUE(Review(round).empty());
}

RoundData TradeRound(std::int64_t gap) {
  RoundData round = MakeRound();
  // ct2 kills t1 `gap` ms after t1 killed ct2's teammate, so the gap alone decides whether this is
  // a trade.
  round.events = {Kill("10", 20000, "t1", "ct1"), Kill("11", 20000 + gap, "ct2", "t1")};
  return round;
}

TEST(ReviewWalk, TradeWithin2200Ms) {
  // The limit of 2200 ms is inclusive. The finding belongs to the avenger and carries the time of
  // the second kill, 20000 + 2200.
  std::vector<Advice> f = Review(TradeRound(2200));
  ASSERT_EQ(f.size(), 1u);
  const Advice& a = f[0];
  EXPECT_EQ(a.id, "trade-11-ct2");
  EXPECT_EQ(a.player, "ct2");
  EXPECT_EQ(a.ms, 22200);
  EXPECT_EQ(a.verdict, "positive");
  EXPECT_TRUE(a.decision);
  EXPECT_EQ(a.title, "队友倒下后完成补枪");
  EXPECT_EQ(a.evidence, "队友被该对手击杀后，你在 2.2 秒内击杀了同一对手。");
  EXPECT_EQ(a.confidence, "高");
  EXPECT_EQ(a.action, "回看你与队友的架枪位置和出枪间隔，把这次能接上的站位用于同类场景。");
  EXPECT_EQ(a.note, "");
  EXPECT_EQ(a.event_ids, (std::vector<std::string>{"10", "11"}));
  EXPECT_EQ(Labels(a), (std::vector<std::string>{"队友阵亡", "补枪击杀"}));

  EXPECT_TRUE(Review(TradeRound(2201)).empty());
}

TEST(ReviewWalk, NoTradeBySideOfTheKillerOrOfThePriorVictim) {
  RoundData round = MakeRound();
  // t1 killed ct1; a player of t1's own side kills t1 (not an enemy kill).
  round.events = {Kill("10", 20000, "t1", "ct1"), Kill("11", 21000, "t2", "t1")};
  EXPECT_EQ(Kinds(Review(round)), (std::vector<std::string>{"teamkill"}));

  // The avenger is the player t1 had killed.
  round.events = {Kill("10", 20000, "t1", "ct1"), Kill("11", 21000, "ct1", "t1")};
  EXPECT_TRUE(Review(round).empty());
}

TEST(ReviewWalk, TheVictimsLastKillIsForgotten) {
  RoundData round = MakeRound();
  // Kill 12 is also within 2200 ms of kill 10. It gives no second trade because t1's own death at
  // 20500 removed the remembered kill.
  round.events = {Kill("10", 20000, "t1", "ct1"), Kill("11", 20500, "ct2", "t1"), Kill("12", 21000, "ct3", "t1")};
  EXPECT_EQ(Kinds(Review(round)), (std::vector<std::string>{"trade"}));
}

RoundData FlashedRound(std::int64_t flash_ms, std::int64_t gap, std::string weapon = "ak-47") {
  RoundData round = MakeRound();
  // Flash and damage come from different opponents. They are linked by the victim, not by the
  // attacker.
  round.events = {Flash("1", 20000, "t1", "ct1", flash_ms), Damage("2", 20000 + gap, "t2", "ct1", 27, weapon)};
  return round;
}

TEST(ReviewWalk, FlashedDamage) {
  // Both values sit at or near their lower limits: a blinding of at least 700 ms and damage at
  // least 100 ms after it. The damage must also come no later than the blinding lasts.
  std::vector<Advice> f = Review(FlashedRound(700, 100));
  ASSERT_EQ(f.size(), 1u);
  const Advice& a = f[0];
  EXPECT_EQ(a.id, "flashed_damage-2-ct1");
  EXPECT_EQ(a.player, "ct1");
  EXPECT_EQ(a.ms, 20100);
  EXPECT_EQ(a.verdict, "review");
  EXPECT_FALSE(a.decision);
  EXPECT_EQ(a.title, "受闪后受到枪械伤害");
  EXPECT_EQ(a.evidence, "敌方闪光记录约 0.7 秒，0.1 秒后你受到 27 点生命值伤害。");
  EXPECT_EQ(a.confidence, "中");
  EXPECT_EQ(a.action, "回看受闪前的位置，检查能否先退回掩体或和队友约定背闪。");
  EXPECT_EQ(a.note, "闪光时长包含衰减阶段，Demo 只提供事件时间和受伤记录。");
  EXPECT_EQ(Labels(a), (std::vector<std::string>{"受到闪光", "受到伤害"}));
  EXPECT_EQ(a.event_ids, (std::vector<std::string>{"1", "2"}));

  EXPECT_EQ(Review(FlashedRound(700, 700)).size(), 1u);  // exactly flashMs after
  // These three cases each miss one limit by a single millisecond: the blinding's length, the
  // earliest hit and the latest hit.
  EXPECT_TRUE(Review(FlashedRound(699, 100)).empty());   // too short a flash
  EXPECT_TRUE(Review(FlashedRound(700, 99)).empty());
  EXPECT_TRUE(Review(FlashedRound(700, 701)).empty());
  // With 2000 ms of blinding and a hit after 500 ms the timing fits, so only the weapon can reject
  // these. The finding is about gunfire.
  for (const char* weapon : {"knife", "hegrenade", "molotov", "c4"}) {
    EXPECT_TRUE(Review(FlashedRound(2000, 500, weapon)).empty()) << weapon;
  }
}

TEST(ReviewWalk, FlashedDamageOncePerFlashAndKeptWhenTooEarly) {
  RoundData round = MakeRound();
  // The hit after 50 ms is too early, but it leaves the flash pending. The one after 300 ms uses
  // it up, so the hit after 400 ms finds nothing.
  round.events = {Flash("1", 20000, "t1", "ct1", 2000), Damage("2", 20050, "t2", "ct1", 10),
                  Damage("3", 20300, "t2", "ct1", 10), Damage("4", 20400, "t2", "ct1", 10)};
  std::vector<Advice> f = Review(round);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].id, "flashed_damage-3-ct1");
}

TEST(ReviewWalk, FlashInFreezeTimeOrClearedByDeathIsForgotten) {
  RoundData round = MakeRound();
  // The hit comes 300 ms into a 2000 ms blinding and would count, had the flash not gone off
  // before the window opens at 10000.
  round.events = {Flash("1", 9900, "t1", "ct1", 2000), Damage("2", 10200, "t2", "ct1", 10)};
  EXPECT_TRUE(Review(round).empty());

  // The death at 20100 drops the victim's pending flash, so later damage to the same player is not
  // tied to it.
  round.events = {Flash("1", 20000, "t1", "ct1", 2000), Kill("2", 20100, "t1", "ct1", "world"),
                  Damage("3", 20300, "t2", "ct1", 10)};
  EXPECT_TRUE(Review(round).empty());
}

TEST(ReviewWalk, TeamFlashIsNotAnEnemyFlash) {
  RoundData round = MakeRound();
  round.events = {Flash("1", 20000, "ct2", "ct1", 2000), Damage("2", 20300, "t2", "ct1", 10)};
  // Filtered by kind because the same blinding is reported as a team flash.
  EXPECT_TRUE(OfKind(Review(round), "flashed_damage").empty());
}

RoundData HeRound(int damage) {
  RoundData round = MakeRound();
  // There is no throw event, so a finding can only come from the damage event itself.
  round.events = {Damage("3", 30000, "ct1", "ct2", damage, "hegrenade")};
  return round;
}

TEST(ReviewWalk, TeamUtility) {
  // A single hit needs at least 10 HP.
  EXPECT_TRUE(Review(HeRound(9)).empty());
  std::vector<Advice> f = Review(HeRound(10));
  ASSERT_EQ(f.size(), 1u);
  const Advice& a = f[0];
  EXPECT_EQ(a.id, "team_utility-3-ct1");
  EXPECT_EQ(a.player, "ct1");
  EXPECT_EQ(a.verdict, "negative");
  EXPECT_TRUE(a.decision);
  EXPECT_EQ(a.title, "高爆手雷伤到队友");
  EXPECT_EQ(a.evidence, "这次高爆手雷对队友造成 10 点生命值伤害。");
  EXPECT_EQ(a.confidence, "高");
  EXPECT_EQ(a.action, "回看手雷爆点和队友的推进方向，下次投掷前确认队友离开的路线。");
  EXPECT_EQ(a.note, "");
  EXPECT_EQ(Labels(a), (std::vector<std::string>{"手雷伤害"}));

  RoundData molotov = MakeRound();
  // Only the HE grenade is handled here. Fire damage to teammates is judged per throw, and this
  // round has none.
  molotov.events = {Damage("3", 30000, "ct1", "ct2", 40, "molotov")};
  EXPECT_TRUE(Review(molotov).empty());
}

TEST(ReviewWalk, InterruptedDefuse) {
  RoundData round = MakeRound();
  round.events = {BombEvent("7", "c4_defuse_begin", 50000, "ct1"), BombEvent("8", "c4_defuse_abort", 51500, "ct1")};
  std::vector<Advice> f = Review(round);
  ASSERT_EQ(f.size(), 1u);
  const Advice& a = f[0];
  EXPECT_EQ(a.id, "objective-8-ct1");
  // The finding is stamped with the abort, and the 1.5 s in the text is the distance back to the
  // begin event.
  EXPECT_EQ(a.ms, 51500);
  EXPECT_EQ(a.verdict, "review");
  EXPECT_FALSE(a.decision);
  EXPECT_EQ(a.title, "拆包中断");
  EXPECT_EQ(a.evidence, "Demo 记录到开始拆包，1.5 秒后中断。");
  EXPECT_EQ(a.confidence, "高");
  EXPECT_EQ(a.action, "回看当时的时间、掩护和站位，确认这是主动骗包，还是需要队友协助。");
  EXPECT_EQ(a.note, "事件记录了中断和时间。");
  EXPECT_EQ(Labels(a), (std::vector<std::string>{"开始拆包", "拆包中断"}));
  EXPECT_EQ(a.event_ids, (std::vector<std::string>{"7", "8"}));
}

TEST(ReviewWalk, InterruptedPlantAndMismatchedAbort) {
  RoundData round = MakeRound();
  round.events = {BombEvent("7", "c4_plant_begin", 50000, "t1"), BombEvent("8", "c4_defuse_abort", 50500, "t1"),
                  BombEvent("9", "c4_plant_abort", 51000, "t1"), BombEvent("10", "c4_plant_abort", 51200, "t1")};
  std::vector<Advice> f = Review(round);
  ASSERT_EQ(f.size(), 1u);  // the mismatched abort left the plant pending; the second abort has no begin
  EXPECT_EQ(f[0].id, "objective-9-t1");
  EXPECT_EQ(f[0].title, "下包中断");
  // Measured from the begin at 50000 to the matching abort at 51000. The defuse abort in between
  // neither ends nor restarts the action.
  EXPECT_EQ(f[0].evidence, "Demo 记录到开始下包，1.0 秒后中断。");
  EXPECT_EQ(Labels(f[0]), (std::vector<std::string>{"开始下包", "下包中断"}));
}

TEST(ReviewWalk, KillAndBombCompletionClearPendingActions) {
  RoundData round = MakeRound();
  // The defuser's death clears the pending defuse, so the abort recorded 100 ms later has no begin
  // to pair with.
  round.events = {BombEvent("7", "c4_defuse_begin", 50000, "ct1"), Kill("8", 50200, "t1", "ct1"),
                  BombEvent("9", "c4_defuse_abort", 50300, "ct1")};
  EXPECT_TRUE(OfKind(Review(round), "objective").empty());

  // The plant is completed by t2, yet it clears the action t1 had begun: completion is not limited
  // to the player who finished it.
  round.events = {BombEvent("7", "c4_plant_begin", 50000, "t1"), BombEvent("8", "c4_planted", 50200, "t2"),
                  BombEvent("9", "c4_plant_abort", 50300, "t1")};
  EXPECT_TRUE(Review(round).empty());
}

TEST(ReviewWalk, SortedByMsThenId) {
  RoundData round = MakeRound();
  // Events 9 and 10 share a time and arrive in that order, so the expected swap shows that the id
  // breaks the tie rather than the order of arrival.
  round.events = {Kill("3", 20000, "ct3", "ct2"), Kill("9", 30000, "t1", "t2"), Kill("10", 30000, "ct1", "ct2")};
  std::vector<Advice> f = Review(round);
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].id, "teamkill-3-ct3");
  EXPECT_EQ(f[1].id, "teamkill-10-ct1");  // "teamkill-10-..." < "teamkill-9-..." in byte order
  EXPECT_EQ(f[2].id, "teamkill-9-t1");
}

}  // namespace
}  // namespace korvane::replay
