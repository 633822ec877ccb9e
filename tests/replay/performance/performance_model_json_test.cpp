// Performance records through their JSON and back, and the exact text.
#include "replay/performance/model_json.h"

#include <string>

#include <gtest/gtest.h>

#include "replay/model/json.h"

namespace korvane::replay {
namespace {

PlayerPerformance Scored() {
  PlayerPerformance p;
  p.player = "76561198000000001";
  p.rounds = 20;
  p.kills = 17;
  p.deaths = 12;
  p.damage = 1876;
  p.survived = 8;
  p.trade_kills = 3;
  p.damage_support = 4;
  p.utility_damage = 120;
  p.enemy_flashes = 6;
  p.friendly_flashes = 1;
  p.objectives = 2;
  p.clutches = 1;
  p.axes = {85, 85, 57, 70, 60, {}, 67, 100, 0};
  p.score = 75;
  p.skills = SkillScores{{}, 67, 60, 100, 0};
  p.mechanics = Mechanics{240, 70, 12, 9, 7, 4, 3, 2, 1};
  p.decisions = DecisionCounts{3, 1, 2};
  p.utility = {{"smoke", UtilityPerformance{4, 2, 1, 1, 0, 0, 0, 0, 0, 1, 4}},
               {"flash", UtilityPerformance{5, 3, 1, 0, 1, 0, 0, 6, 1, 2, 5}}};
  return p;
}

TEST(PerformanceModelJsonTest, RecordsRoundTrip) {
  const MatchPerformance table[] = {
      MatchPerformance{},
      MatchPerformance{24, 13, 11, {Scored(), PlayerPerformance{.player = "bot-2"}}},
  };
  for (const MatchPerformance& m : table) {
    const std::string text = ToJson(m);
    Result<MatchPerformance> back = FromJson<MatchPerformance>(text);
    ASSERT_TRUE(back.ok()) << back.status().ToString();
    EXPECT_TRUE(*back == m) << text;
    EXPECT_EQ(ToJson(*back), text);
  }
}

TEST(PerformanceModelJsonTest, SurvivalObservedIsNotWritten) {
  PlayerPerformance p = Scored();
  p.survival_observed = 9;
  Result<PlayerPerformance> back = FromJson<PlayerPerformance>(ToJson(p));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->survival_observed, 0);
}

TEST(PerformanceModelJsonTest, TextIsPinned) {
  EXPECT_EQ(ToJson(MatchPerformance{}), R"({"rounds":0,"ctWins":0,"tWins":0,"players":[]})");
  EXPECT_EQ(ToJson(PlayerPerformance{.player = "bot-1"}),
            R"({"player":"bot-1","rounds":0,"kills":0,"deaths":0,"damage":0,"survived":0,"tradeKills":0,)"
            R"("damageSupport":0,"utilityDamage":0,"enemyFlashes":0,"friendlyFlashes":0,"objectives":0,)"
            R"("clutches":0,"axes":[null,null,null,null,null,null,null,null,null],"score":null,)"
            R"("skills":{"understanding":null,"aim":null,"utility":null,"movement":null,"fundamentals":null},)"
            R"("mechanics":{"shots":0,"hitShots":0,"headHitShots":0,"openings":0,"steady":0,)"
            R"("brakeChances":0,"braked":0,"sprayReviews":0,"repositions":0},)"
            R"("decisions":{"positive":0,"negative":0,"review":0},"utility":null})");
  PlayerPerformance p = Scored();
  p.utility.erase("flash");
  const std::string text = ToJson(p);
  EXPECT_NE(text.find(R"("axes":[85,85,57,70,60,null,67,100,0],"score":75,)"
                      R"("skills":{"understanding":null,"aim":67,"utility":60,"movement":100,"fundamentals":0},)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("utility":{"smoke":{"throws":4,"effective":2,"harmful":1,"review":1,"unknown":0,)"
                      R"("enemyDamage":0,"teamDamage":0,"enemyFlashes":0,"teamFlashes":0,"followUps":1,"landings":4}}})"),
            std::string::npos)
      << text;
}

TEST(PerformanceModelJsonTest, AxesMustHoldNineScores) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"axes":[1,2]})", "axes: expected array of 9 scores"},
      {R"({"axes":{}})", "axes: expected array of 9 scores"},
      {R"({"axes":[1,2,3,4,5,6,7,8,"9"]})", "axes[8]: expected integer"},
      {R"({"score":50.5})", "score: expected integer"},
      {R"({"utility":{"smoke":[]}})", "utility.smoke: expected object"},
      {R"({"scoreboard":{"multiKills":[1,2,3]}})", "scoreboard.multiKills: expected array of 4"},
      {R"({"scoreboard":{"assists":"2"}})", "scoreboard.assists: expected integer"},
  };
  for (const auto& c : cases) {
    PlayerPerformance p;
    Status s = ParseJson(c.text, &p);
    EXPECT_EQ(s.message(), c.message) << c.text;
  }
  PlayerPerformance p;
  ASSERT_TRUE(ParseJson(R"({"axes":null,"score":null,"utility":null})", &p).ok());
  EXPECT_TRUE(p == PlayerPerformance{});
}

// The scoreboard follows every earlier key; records stored without it read
// it as absent.
TEST(PerformanceModelJsonTest, ScoreboardFollowsTheEarlierKeys) {
  PlayerPerformance p{.player = "bot-1"};
  const std::string before = ToJson(p);
  p.scoreboard = Scoreboard{3, 2, 5, 1, 2, 1, {4, 1, 0, 1}};
  const std::string text = ToJson(p);
  EXPECT_EQ(text, before.substr(0, before.size() - 1) +
                      R"(,"scoreboard":{"assists":3,"headshotKills":2,"kastRounds":5,"tradedDeaths":1,)"
                      R"("openingKills":2,"openingDeaths":1,"multiKills":[4,1,0,1]}})");
  PlayerPerformance back;
  ASSERT_TRUE(ParseJson(text, &back).ok());
  EXPECT_TRUE(back == p);
  ASSERT_TRUE(ParseJson(before, &back).ok());
  EXPECT_FALSE(back.scoreboard.has_value());
}

}  // namespace
}  // namespace korvane::replay
