// Utility review: attribution, flashes and damaging grenades.
#include <gtest/gtest.h>

#include "replay/review/review_fixtures.h"

namespace korvane::replay {
namespace {

using namespace testing;  // NOLINT: fixture builders

// Checks how blindings and grenade damage are linked back to the throw that caused them, and what
// verdict and advice each throw then gets. The attribution tests call AttributedThrow directly
// with hand-made uses and read back an index, or -1 when no single throw fits. The later tests
// build a whole round, a throw plus a trail that ends at the landing plus the effects, and send it
// through Evaluate, which takes the review window from the round itself. Changing a round's
// resolved_at therefore also changes what Evaluate sees. Many expectations sit one millisecond or
// one hit point either side of a limit.
UtilityReview Evaluate(const RoundData& round) { return EvaluateUtility(ReviewStart(round), ReviewEnd(round), round); }

// --- attribution ---------------------------------------------------------------

UtilityUse Use(std::int64_t thrown, std::string kind, std::int64_t landing) {
  // Each use gets throw id "1", so the attribution tests tell uses apart by index alone. A landing
  // of 0 means that no landing is known.
  UtilityUse u;
  // The throw needs a weapon name while the use holds a kind, so "fire" becomes "molotov" here.
  // This must run before the next line moves from `kind`.
  u.throw_event = Throw("1", thrown, "ct1", kind == "fire" ? "molotov" : kind);
  u.kind = std::move(kind);
  u.landing = landing;
  return u;
}

TEST(UtilityAttribution, ExactMatchAroundTheLanding) {
  std::vector<UtilityUse> uses{Use(1000, "flash", 2000)};
  // The exact window runs from 125 ms before the landing to 170 ms after it, both ends included:
  // 1875 to 2170 for a landing at 2000.
  EXPECT_EQ(AttributedThrow(uses, {0}, 1875), 0);
  EXPECT_EQ(AttributedThrow(uses, {0}, 1874), -1);
  EXPECT_EQ(AttributedThrow(uses, {0}, 2170), 0);
  EXPECT_EQ(AttributedThrow(uses, {0}, 2171), -1);
  EXPECT_EQ(AttributedThrow(uses, {0}, 999), -1);  // before the throw

  std::vector<UtilityUse> fire{Use(1000, "fire", 2000)};
  // Fire keeps hurting after it lands, so its window reaches 7200 ms past the landing: 2000 + 7200
  // = 9200.
  EXPECT_EQ(AttributedThrow(fire, {0}, 9200), 0);
  EXPECT_EQ(AttributedThrow(fire, {0}, 9201), -1);
}

TEST(UtilityAttribution, TwoExactMatchesAreAmbiguous) {
  std::vector<UtilityUse> uses{Use(1000, "flash", 2000), Use(1100, "flash", 2100)};
  // At 2100 both windows match, 1875 to 2170 and 1975 to 2270. The result is -1 rather than the
  // nearer landing. At 2250 only the second window is still open.
  EXPECT_EQ(AttributedThrow(uses, {0, 1}, 2100), -1);
  EXPECT_EQ(AttributedThrow(uses, {0, 1}, 2250), 1);  // 250 after the first landing
}

TEST(UtilityAttribution, ThrowsWithoutLanding) {
  std::vector<UtilityUse> uses{Use(1000, "flash", 0)};
  // Without a landing, only the age of the throw counts: a flash is a possible source from 250 ms
  // to 4000 ms after it was thrown, here 1250 to 5000.
  EXPECT_EQ(AttributedThrow(uses, {0}, 1249), -1);
  EXPECT_EQ(AttributedThrow(uses, {0}, 1250), 0);
  EXPECT_EQ(AttributedThrow(uses, {0}, 5000), 0);
  EXPECT_EQ(AttributedThrow(uses, {0}, 5001), -1);

  std::vector<UtilityUse> two{Use(1000, "flash", 0), Use(2000, "flash", 0)};
  // The throws are 2000 ms and 1000 ms old, so both are possible and neither is chosen.
  EXPECT_EQ(AttributedThrow(two, {0, 1}, 3000), -1);
  EXPECT_EQ(AttributedThrow(two, {0, 1}, 5500), 1);  // the first is more than 4 s old

  // An exact match wins over a possible one.
  std::vector<UtilityUse> mixed{Use(1000, "flash", 0), Use(2000, "flash", 3000)};
  // The first throw is 2000 ms old and would be possible by age, yet it does not make the exact
  // landing match ambiguous. Fire behaves differently, see the next test.
  EXPECT_EQ(AttributedThrow(mixed, {0, 1}, 3000), 1);
}

TEST(UtilityAttribution, AnUnlandedFireMakesFireDamageUnattributable) {
  std::vector<UtilityUse> uses{Use(1000, "fire", 0), Use(2000, "fire", 5000)};
  // The second fire lands at exactly 5000, but the first, 4000 ms old, may be burning somewhere
  // unknown. For fire such a candidate blocks even an exact match.
  EXPECT_EQ(AttributedThrow(uses, {0, 1}, 5000), -1);
  // 11501 is 6501 ms after the second landing, still inside its 7200 ms burn.
  EXPECT_EQ(AttributedThrow(uses, {0, 1}, 11501), 1);  // the unlanded one is 10501 ms old
}

// --- flashes ---------------------------------------------------------------------

// ct1 throws flash "20" at 30 s; it lands at 31.5 s.
RoundData FlashRound(std::vector<Event> effects) {
  // The throw and its trail must agree on weapon and time for the landing to be accepted, so tests
  // that need a bad trail change it after this builder returns.
  RoundData round = MakeRound();
  Event th = Throw("20", 30000, "ct1", "flash");
  round.trails = {MakeTrail(round, th, 31500, Point{0, 0, 0})};
  round.events = {th};
  for (Event& e : effects) round.events.push_back(std::move(e));
  return round;
}

TEST(UtilityFlash, EffectiveWithFollowUp) {
  // The blinding falls exactly on the landing, which links it to throw "20". The hit comes from
  // ct2, not the thrower: a follow-up by a teammate counts.
  UtilityReview r = Evaluate(FlashRound({Flash("21", 31500, "ct1", "t1", 2000), Damage("22", 32000, "ct2", "t1", 30)}));
  ASSERT_EQ(r.uses.size(), 1u);
  const UtilityUse& use = r.uses[0];
  EXPECT_EQ(use.kind, "flash");
  EXPECT_EQ(use.landing, 31500);
  EXPECT_EQ(use.verdict, "positive");
  EXPECT_EQ(use.enemy_flashes, 1);
  EXPECT_EQ(use.team_flashes, 0);
  EXPECT_EQ(use.follow_ups, 1);
  ASSERT_EQ(use.touches.size(), 1u);
  ASSERT_EQ(r.findings.size(), 1u);
  const Advice& a = r.findings[0];
  EXPECT_EQ(a.id, "flash_effective-20-ct1");
  EXPECT_EQ(a.player, "ct1");
  // The finding is stamped with the time of the throw, not the landing at 31500, so playback
  // starts before the flash goes off.
  EXPECT_EQ(a.ms, 30000);
  EXPECT_EQ(a.verdict, "positive");
  EXPECT_TRUE(a.decision);
  EXPECT_EQ(a.title, "闪光命中对手");
  // The 0.8 s is the minimum that counts as an effect, not the 2.0 s recorded here. The 0.5 s is
  // measured from blinding to hit, 32000 - 31500.
  EXPECT_EQ(a.evidence, "这颗闪光让 1 名对手受闪至少约 0.8 秒。其中一人受闪 0.5 秒后被你方打中。");
  EXPECT_EQ(a.confidence, "高");
  EXPECT_EQ(a.action, "回看投掷落点和己方拉出的时机。");
  EXPECT_EQ(a.note, "记录时长包含致盲衰减，跟进伤害按同一目标和时间匹配。");
  EXPECT_EQ(Labels(a), (std::vector<std::string>{"投掷闪光", "对手受闪", "己方跟进"}));
  EXPECT_EQ(a.points[1].player, "t1");
  EXPECT_EQ(a.points[2].player, "ct2");
  EXPECT_EQ(a.event_ids, (std::vector<std::string>{"20", "21", "22"}));
}

TEST(UtilityFlash, FollowUpThresholds) {
  // Every call builds a fresh round around one 2000 ms blinding, so only the event passed in
  // decides the count.
  auto follow_ups = [](Event after) {
    return Evaluate(FlashRound({Flash("21", 31500, "ct1", "t1", 2000), std::move(after)})).uses[0].follow_ups;
  };
  // A hit needs at least 8 HP to count, while a kill counts without any damage event.
  EXPECT_EQ(follow_ups(Damage("22", 32000, "ct2", "t1", 8)), 1);
  EXPECT_EQ(follow_ups(Damage("22", 32000, "ct2", "t1", 7)), 0);
  EXPECT_EQ(follow_ups(Kill("22", 32000, "ct2", "t1")), 1);
  EXPECT_EQ(follow_ups(Damage("22", 31579, "ct2", "t1", 30)), 0);  // within 80 ms
  // The blinding lasts until 33500, so it is the cap of 1750 ms and not the end of the blinding
  // that closes the window at 33250.
  EXPECT_EQ(follow_ups(Damage("22", 33250, "ct2", "t1", 30)), 1);  // 1.75 s cap
  EXPECT_EQ(follow_ups(Damage("22", 33251, "ct2", "t1", 30)), 0);
  // Grenade damage is no follow-up, although target, time and amount would all fit.
  EXPECT_EQ(follow_ups(Damage("22", 32000, "ct2", "t1", 30, "hegrenade")), 0);
  EXPECT_EQ(follow_ups(Damage("22", 32000, "t2", "ct2", 30)), 0);  // another target
}

TEST(UtilityFlash, WithoutFollowUp) {
  UtilityReview r = Evaluate(FlashRound({Flash("21", 31500, "ct1", "t1", 2000), Flash("22", 31500, "ct1", "t2", 900)}));
  ASSERT_EQ(r.findings.size(), 1u);
  EXPECT_EQ(r.findings[0].verdict, "positive");
  // The verdict stays positive without a follow-up, but the finding is no longer marked as a
  // decision.
  EXPECT_FALSE(r.findings[0].decision);
  EXPECT_EQ(r.findings[0].evidence, "这颗闪光让 2 名对手受闪至少约 0.8 秒。");
  EXPECT_EQ(Labels(r.findings[0]), (std::vector<std::string>{"投掷闪光", "对手受闪"}));
  EXPECT_EQ(r.findings[0].points[1].player, "t1");  // the first blinded opponent leads
}

TEST(UtilityFlash, ShortBlindingsAreNotEffects) {
  // 800 ms is the shortest blinding that counts. One millisecond less leaves the use in the list,
  // with an empty verdict and no finding.
  UtilityReview r = Evaluate(FlashRound({Flash("21", 31500, "ct1", "t1", 799)}));
  EXPECT_TRUE(r.uses[0].touches.empty());
  EXPECT_EQ(r.uses[0].verdict, "");
  EXPECT_TRUE(r.findings.empty());
  r = Evaluate(FlashRound({Flash("21", 31500, "ct1", "t1", 800)}));
  EXPECT_EQ(r.uses[0].touches.size(), 1u);
  EXPECT_EQ(r.uses[0].verdict, "positive");
}

TEST(UtilityFlash, BlindsBothSides) {
  // One flash can give two findings, one for the opponents hit and one for the teammates. A
  // teammate among the blinded turns the otherwise positive verdict into review.
  UtilityReview r =
      Evaluate(FlashRound({Flash("21", 31500, "ct1", "t1", 1000), Flash("22", 31500, "ct1", "ct2", 2000)}));
  ASSERT_EQ(r.uses.size(), 1u);
  EXPECT_EQ(r.uses[0].verdict, "review");
  EXPECT_EQ(r.uses[0].enemy_flashes, 1);
  EXPECT_EQ(r.uses[0].team_flashes, 1);
  ASSERT_EQ(r.findings.size(), 2u);
  const Advice& effective = r.findings[0];
  EXPECT_EQ(effective.kind, "flash_effective");
  EXPECT_EQ(effective.title, "闪光同时影响双方");
  EXPECT_EQ(effective.evidence, "这颗闪光让 1 名对手受闪至少约 0.8 秒。同时影响了 1 名队友。");
  EXPECT_EQ(effective.verdict, "review");
  EXPECT_FALSE(effective.decision);

  const Advice& team = r.findings[1];
  EXPECT_EQ(team.id, "team_flash-22-ct1");
  EXPECT_EQ(team.player, "ct1");
  // Unlike the effective finding, this one carries the time of the blinding, not of the throw.
  EXPECT_EQ(team.ms, 31500);
  EXPECT_EQ(team.verdict, "review");
  EXPECT_FALSE(team.decision);
  EXPECT_EQ(team.title, "闪光影响了队友");
  EXPECT_EQ(team.evidence,
            "同一时刻有 1 名队友受到这次闪光的影响，记录最长约 2.0 秒。同一时刻也记录到 1 名敌方选手受闪。");
  EXPECT_EQ(team.confidence, "高");
  EXPECT_EQ(team.action, "投掷前报点，和队友约定背闪与拉出的时机。");
  EXPECT_EQ(team.note, "闪光时长包含衰减阶段。");
  EXPECT_EQ(Labels(team), (std::vector<std::string>{"投掷闪光", "队友 1 受闪", "敌方受闪"}));
  EXPECT_EQ(team.points[1].player, "ct2");
  // The ids follow the order of the points: throw, teammate, opponent. They are not sorted by id.
  EXPECT_EQ(team.event_ids, (std::vector<std::string>{"20", "22", "21"}));
}

TEST(UtilityFlash, OnlyTeammatesBlinded) {
  // Three blindings but two teammates: ct2 is hit twice and counted once. The text quotes the
  // longest duration, 1200 ms, as 1.2 s.
  UtilityReview r = Evaluate(FlashRound({Flash("21", 31500, "ct1", "ct2", 1200), Flash("22", 31500, "ct1", "ct3", 900),
                                         Flash("23", 31500, "ct1", "ct2", 1000)}));
  EXPECT_EQ(r.uses[0].verdict, "negative");
  EXPECT_EQ(r.uses[0].team_flashes, 2);
  ASSERT_EQ(r.findings.size(), 1u);
  const Advice& team = r.findings[0];
  EXPECT_EQ(team.id, "team_flash-21-ct1");
  EXPECT_EQ(team.verdict, "negative");
  EXPECT_TRUE(team.decision);
  EXPECT_EQ(team.evidence, "同一时刻有 2 名队友受到这次闪光的影响，记录最长约 1.2 秒。");
  EXPECT_EQ(Labels(team), (std::vector<std::string>{"投掷闪光", "队友 1 受闪", "队友 2 受闪"}));

  // One teammate blinded for 1100 ms stays at review, where two teammates and a maximum of 1200 ms
  // gave negative.
  r = Evaluate(FlashRound({Flash("21", 31500, "ct1", "ct2", 1100)}));
  EXPECT_EQ(r.uses[0].verdict, "review");
  ASSERT_EQ(r.findings.size(), 1u);
  EXPECT_EQ(r.findings[0].verdict, "review");
  EXPECT_FALSE(r.findings[0].decision);
}

TEST(UtilityFlash, UnattributedTeamFlashes) {
  RoundData round = MakeRound();
  // With no throw in the round, blindings are grouped by time and thrower. Events 6 and 7 share
  // both and form one finding, while 5 has the same time but another thrower. Event 8 hits only an
  // opponent and yields nothing.
  round.events = {Flash("5", 30000, "ct1", "ct2", 1500), Flash("6", 30000, "t1", "t2", 900),
                  Flash("7", 30000, "t1", "ct3", 900), Flash("8", 30500, "ct1", "t3", 900)};
  UtilityReview r = Evaluate(round);
  EXPECT_TRUE(r.uses.empty());
  ASSERT_EQ(r.findings.size(), 2u);
  EXPECT_EQ(r.findings[0].id, "team_flash-5-ct1");
  // The points start with the teammate, since there is no throw to show.
  EXPECT_EQ(Labels(r.findings[0]), (std::vector<std::string>{"队友 1 受闪"}));
  EXPECT_EQ(r.findings[0].event_ids, (std::vector<std::string>{"5"}));
  EXPECT_EQ(r.findings[1].id, "team_flash-6-t1");
  EXPECT_EQ(r.findings[1].evidence,
            "同一时刻有 1 名队友受到这次闪光的影响，记录最长约 0.9 秒。同一时刻也记录到 1 名敌方选手受闪。");
  EXPECT_EQ(Labels(r.findings[1]), (std::vector<std::string>{"队友 1 受闪", "敌方受闪"}));
}

TEST(UtilityFlash, TwoLandingsAtOnceMakeTheBlindingUnattributed) {
  RoundData round = MakeRound();
  Event a = Throw("20", 30000, "ct1", "flash");
  Event b = Throw("21", 30100, "ct1", "flash");
  // The blinding at 31100 lies within 170 ms of the first landing and exactly on the second, so
  // neither use gets it. The team flash is still reported, only without its throw.
  round.trails = {MakeTrail(round, a, 31000, Point{}), MakeTrail(round, b, 31100, Point{})};
  round.events = {a, b, Flash("22", 31100, "ct1", "ct2", 1500)};
  UtilityReview r = Evaluate(round);
  ASSERT_EQ(r.uses.size(), 2u);
  EXPECT_TRUE(r.uses[0].touches.empty());
  EXPECT_TRUE(r.uses[1].touches.empty());
  ASSERT_EQ(r.findings.size(), 1u);
  EXPECT_EQ(r.findings[0].id, "team_flash-22-ct1");
  EXPECT_EQ(Labels(r.findings[0]), (std::vector<std::string>{"队友 1 受闪"}));
}

TEST(UtilityFlash, LandingNeedsAConsistentTrail) {
  RoundData round = FlashRound({});
  // A landing is taken from the trail only if the weapon matches, the flight ends after the throw
  // and the end lies inside the review window. Failing one of these leaves 0, and the use itself
  // is kept.
  round.trails[0].weapon = "smoke";
  EXPECT_EQ(Evaluate(round).uses[0].landing, 0);
  round = FlashRound({});
  round.trails[0].flight_end = 30000;  // not after the throw
  EXPECT_EQ(Evaluate(round).uses[0].landing, 0);
  round = FlashRound({});
  round.resolved_at = 31499;  // after the review window
  EXPECT_EQ(Evaluate(round).uses[0].landing, 0);
}

TEST(UtilityFlash, ThrowsOutsideTheWindowOrWithoutThrowerAreNotReviewed) {
  RoundData round = MakeRound();
  // Throw 1 comes before the window opens at 10000, 2 has no thrower and 3 is no grenade. The
  // other two remain, with "incendiary" mapped to the kind "fire".
  round.events = {Throw("1", 9000, "ct1", "flash"), Throw("2", 20000, "", "flash"), Throw("3", 20000, "ct1", "c4"),
                  Throw("4", 20000, "ct1", "decoy"), Throw("5", 20000, "ct1", "incendiary")};
  UtilityReview r = Evaluate(round);
  ASSERT_EQ(r.uses.size(), 2u);
  EXPECT_EQ(r.uses[0].kind, "decoy");
  EXPECT_EQ(r.uses[0].verdict, "");
  EXPECT_EQ(r.uses[1].kind, "fire");
}

// --- damaging grenades ---------------------------------------------------------------

RoundData DamageRound(std::string weapon, std::vector<Event> hits) {
  RoundData round = MakeRound();
  Event th = Throw("30", 40000, "ct1", weapon);
  round.trails = {MakeTrail(round, th, 41000, Point{})};
  round.events = {th};
  for (Event& e : hits) {
    // Overwrites the weapon set by the caller's Damage so that each hit matches the thrown
    // grenade.
    e.weapon = weapon;
    round.events.push_back(std::move(e));
  }
  return round;
}

TEST(UtilityDamage, HeOnOpponents) {
  UtilityReview r =
      Evaluate(DamageRound("hegrenade", {Damage("31", 41000, "ct1", "t1", 25), Damage("32", 41000, "ct1", "t2", 15)}));
  ASSERT_EQ(r.uses.size(), 1u);
  EXPECT_EQ(r.uses[0].verdict, "positive");
  // Damage is summed over all victims of the throw: 25 + 15 = 40.
  EXPECT_EQ(r.uses[0].enemy_damage, 40);
  EXPECT_EQ(r.uses[0].team_damage, 0);
  ASSERT_EQ(r.findings.size(), 1u);
  const Advice& a = r.findings[0];
  EXPECT_EQ(a.id, "utility_damage-30-ct1");
  EXPECT_EQ(a.verdict, "positive");
  EXPECT_FALSE(a.decision);
  EXPECT_EQ(a.title, "高爆手雷造成伤害");
  EXPECT_EQ(a.evidence, "关联到这次投掷的伤害为对敌 40 HP、对队友 0 HP。");
  EXPECT_EQ(a.confidence, "高");
  EXPECT_EQ(a.action, "回看落点、敌人被迫移动的方向和队友推进路线。");
  EXPECT_EQ(a.note, "只计可关联的生命值伤害。燃烧道具的区域封锁作用需结合回放。");
  EXPECT_EQ(Labels(a), (std::vector<std::string>{"投掷", "对手受伤", "末次伤害"}));
  EXPECT_EQ(a.points[1].player, "t1");
  EXPECT_EQ(a.points[2].player, "t2");
}

TEST(UtilityDamage, HeOnlyOnTeammatesIsLeftToTeamUtility) {
  RoundData round = DamageRound("hegrenade", {Damage("31", 41000, "ct1", "ct2", 10)});
  UtilityReview r = Evaluate(round);
  // The use is judged negative, but its finding is left out because the event walk of ReviewRound
  // already reports the same hit as team_utility. Reporting both would show it twice.
  EXPECT_EQ(r.uses[0].verdict, "negative");
  EXPECT_EQ(r.uses[0].team_damage, 10);
  EXPECT_TRUE(r.findings.empty());
  EXPECT_EQ(Kinds(ReviewRound({}, round).findings), (std::vector<std::string>{"team_utility"}));

  // 9 HP is below the walk's limit of 10, so no team_utility appears and the utility finding is
  // produced after all.
  r = Evaluate(DamageRound("hegrenade", {Damage("31", 41000, "ct1", "ct2", 9)}));
  EXPECT_EQ(r.uses[0].verdict, "review");
  ASSERT_EQ(r.findings.size(), 1u);
  EXPECT_EQ(r.findings[0].title, "高爆手雷造成伤害");
  EXPECT_EQ(r.findings[0].verdict, "review");
}

TEST(UtilityDamage, FireOnTeammates) {
  UtilityReview r =
      Evaluate(DamageRound("molotov", {Damage("31", 42000, "ct1", "ct2", 8), Damage("32", 48200, "ct1", "ct2", 8)}));
  EXPECT_EQ(r.uses[0].kind, "fire");
  EXPECT_EQ(r.uses[0].team_damage, 16);
  ASSERT_EQ(r.findings.size(), 1u);
  const Advice& a = r.findings[0];
  EXPECT_EQ(a.title, "燃烧道具伤到队友");
  EXPECT_EQ(a.verdict, "negative");
  EXPECT_TRUE(a.decision);
  EXPECT_EQ(a.evidence, "关联到这次投掷的伤害为对敌 0 HP、对队友 16 HP。");
  EXPECT_EQ(Labels(a), (std::vector<std::string>{"投掷", "队友受伤", "末次伤害"}));
}

TEST(UtilityDamage, MixedDamageIsReview) {
  UtilityReview r =
      Evaluate(DamageRound("incendiary", {Damage("31", 42000, "ct1", "t1", 20), Damage("32", 43000, "ct1", "ct2", 5)}));
  ASSERT_EQ(r.findings.size(), 1u);
  EXPECT_EQ(r.findings[0].verdict, "review");
  EXPECT_FALSE(r.findings[0].decision);
  EXPECT_EQ(r.findings[0].title, "燃烧道具造成伤害");
  // The last hit is also the first on a teammate. It appears once, under the teammate label, with
  // no separate point for the last damage.
  EXPECT_EQ(Labels(r.findings[0]), (std::vector<std::string>{"投掷", "对手受伤", "队友受伤"}));
}

TEST(UtilityDamage, FireDamageAfterTheBurnIsNotAttributed) {
  // 7201 ms after the landing at 41000, one past the burn limit.
  UtilityReview r = Evaluate(DamageRound("molotov", {Damage("31", 48201, "ct1", "t1", 20)}));
  EXPECT_EQ(r.uses[0].verdict, "");
  EXPECT_TRUE(r.findings.empty());
}

TEST(UtilityDamage, ReviewRoundReturnsTheThrows) {
  // Goes through ReviewRound to check that the uses reach the caller as `throws`, next to the
  // findings.
  RoundReview r = ReviewRound({}, DamageRound("hegrenade", {Damage("31", 41000, "ct1", "t1", 25)}));
  ASSERT_EQ(r.throws.size(), 1u);
  EXPECT_EQ(r.throws[0].throw_event.id, "30");
  EXPECT_EQ(r.throws[0].verdict, "positive");
  EXPECT_EQ(Kinds(r.findings), (std::vector<std::string>{"utility_damage"}));
}

}  // namespace
}  // namespace korvane::replay
