// PerformanceBuilder: the counts gathered from one round's live window at
// their limits, the review results it counts, and the summary's order.
#include <array>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "replay/highlights/analysis_fixtures.h"
#include "replay/performance/builder.h"

namespace korvane::replay {
namespace {

using testing::Alive;
using testing::Damage;
using testing::Dead;
using testing::Ev;
using testing::FrameAt;
using testing::Kill;
using testing::RoundOf;
using testing::Shot;

Event Flash(std::string id, std::int64_t ms, std::string actor, std::string target, std::string target_side,
            std::int64_t flash_ms) {
  Event e = Ev("flash", std::move(id), ms, std::move(actor), std::move(target), "CT", std::move(target_side), "flash");
  e.flash_ms = flash_ms;
  return e;
}

const std::vector<Player> kPlayers = {{"a", "", "CT"}, {"b", "", "CT"}, {"t1", "", "T"}, {"t2", "", "T"}};

PlayerPerformance After(const RoundData& round, const std::string& player) {
  PerformanceBuilder builder;
  builder.Add({}, round, {}, {}, {});
  for (const PlayerPerformance& p : builder.Summary(kPlayers).players) {
    if (p.player == player) return p;
  }
  return {};
}

// The round of fixtures is live from 5000; the round-end event comes at 30000.
TEST(PerformanceBuilderTest, CountsAtTheirLimits) {
  using Field = std::function<int(const PlayerPerformance&)>;
  struct Case {
    const char* name;
    std::vector<Event> events;
    std::string player;
    Field field;
    int want;
  };
  const Field trades = [](const PlayerPerformance& p) { return p.trade_kills; };
  const Field support = [](const PlayerPerformance& p) { return p.damage_support; };
  const Field kills = [](const PlayerPerformance& p) { return p.kills; };
  const Field deaths = [](const PlayerPerformance& p) { return p.deaths; };
  const Field enemy_flashes = [](const PlayerPerformance& p) { return p.enemy_flashes; };
  const Field friendly_flashes = [](const PlayerPerformance& p) { return p.friendly_flashes; };
  const Field hits = [](const PlayerPerformance& p) { return p.mechanics.hit_shots; };
  const Field heads = [](const PlayerPerformance& p) { return p.mechanics.head_hit_shots; };
  const Field shots = [](const PlayerPerformance& p) { return p.mechanics.shots; };
  const Field damage = [](const PlayerPerformance& p) { return p.damage; };
  const Field utility_damage = [](const PlayerPerformance& p) { return p.utility_damage; };
  const Field objectives = [](const PlayerPerformance& p) { return p.objectives; };
  const Event t1_kills_b = Kill("1", 10000, "t1", "b", "ak-47", false, "T", "CT");
  const Case cases[] = {
      {"trade 2200 ms later", {t1_kills_b, Kill("2", 12200, "a", "t1")}, "a", trades, 1},
      {"2201 ms is late", {t1_kills_b, Kill("2", 12201, "a", "t1")}, "a", trades, 0},
      {"support 5000 ms before the kill",
       {Damage("1", 7000, "b", "t1", 30), Kill("2", 12000, "a", "t1")}, "b", support, 1},
      {"5001 ms is too early", {Damage("1", 6999, "b", "t1", 30), Kill("2", 12000, "a", "t1")}, "b", support, 0},
      {"own damage supports no one", {Damage("1", 7000, "a", "t1", 30), Kill("2", 12000, "a", "t1")}, "a", support, 0},
      {"damage is forgotten once the victim dies",
       {Damage("1", 7000, "b", "t1", 30), Kill("2", 8000, "b", "t1"), Kill("3", 9000, "a", "t1")}, "b", support, 0},
      {"team kill: a death, no kill",
       {Kill("1", 10000, "a", "b", "ak-47", false, "CT", "CT")}, "a", kills, 0},
      {"team kill: the victim's death", {Kill("1", 10000, "a", "b", "ak-47", false, "CT", "CT")}, "b", deaths, 1},
      {"before freeze-time end", {Kill("1", 4999, "a", "t1")}, "a", kills, 0},
      {"at the round-end event", {Kill("1", 30000, "a", "t1")}, "a", kills, 1},
      {"after the round-end event", {Kill("1", 30001, "a", "t1")}, "a", kills, 0},
      {"enemy flash 799 ms", {Flash("1", 10000, "a", "t1", "T", 799)}, "a", enemy_flashes, 0},
      {"enemy flash 800 ms", {Flash("1", 10000, "a", "t1", "T", 800)}, "a", enemy_flashes, 1},
      {"team flash 700 ms", {Flash("1", 10000, "a", "b", "CT", 700)}, "a", friendly_flashes, 0},
      {"team flash 800 ms", {Flash("1", 10000, "a", "b", "CT", 800)}, "a", friendly_flashes, 1},
      {"self flash", {Flash("1", 10000, "a", "a", "CT", 2000)}, "a", friendly_flashes, 0},
      {"two hits 120 ms after one shot count once",
       {Shot("1", 10000, "a"), Damage("2", 10050, "a", "t1", 20), Damage("3", 10120, "a", "t2", 20)}, "a", hits, 1},
      {"121 ms after the shot is no hit", {Shot("1", 10000, "a"), Damage("2", 10121, "a", "t1", 20)}, "a", hits, 0},
      {"a hit with another weapon is not the shot's",
       {Shot("1", 10000, "a"), Damage("2", 10050, "a", "t1", 20, "m4a1")}, "a", hits, 0},
      {"head hits count once per shot",
       {Shot("1", 10000, "a"), Damage("2", 10010, "a", "t1", 90, "ak-47", true),
        Damage("3", 10020, "a", "t2", 90, "ak-47", true)},
       "a", heads, 1},
      {"knife swings are no shots", {Shot("1", 10000, "a", "knife"), Shot("2", 11000, "a")}, "a", shots, 1},
      {"damage to a teammate is not counted", {Damage("1", 10000, "a", "b", 30, "ak-47", false, "CT", "CT")}, "a",
       damage, 0},
      {"grenade and fire damage is utility damage",
       {Damage("1", 10000, "a", "t1", 40, "hegrenade"), Damage("2", 11000, "a", "t1", 8, "incendiary"),
        Damage("3", 12000, "a", "t1", 30)},
       "a", utility_damage, 48},
      {"a plant", {Ev("c4_planted", "1", 10000, "t1", "", "T", "", "c4")}, "t1", objectives, 1},
      {"a defuse without a side", {Ev("c4_defused", "1", 10000, "a", "", "", "", "c4")}, "a", objectives, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.field(After(RoundOf(c.events, {}, "CT", 30000), c.player)), c.want) << c.name;
  }
}

TEST(PerformanceBuilderTest, PresenceAndSurvival) {
  const RoundData round = RoundOf(
      {Kill("1", 10000, "a", "t1")},
      {FrameAt(4000, {Alive("t2", "T")}), FrameAt(6000, {Alive("a", "CT"), Alive("t1", "T"), Dead("b", "CT")}),
       FrameAt(29000, {Alive("a", "CT"), Dead("t1", "T"), Dead("b", "CT")})},
      "CT", 30000);
  const PlayerPerformance a = After(round, "a");
  EXPECT_EQ(a.rounds, 1);
  EXPECT_EQ(a.survived, 1);
  EXPECT_EQ(a.survival_observed, 1);
  const PlayerPerformance t1 = After(round, "t1");
  EXPECT_EQ(t1.rounds, 1);
  EXPECT_EQ(t1.survived, 0);
  EXPECT_EQ(t1.survival_observed, 1);
  // Never alive in the live window: not present; seen only in freeze time: not present either.
  EXPECT_EQ(After(round, "b").rounds, 0);
  EXPECT_EQ(After(round, "t2").rounds, 0);
}

TEST(PerformanceBuilderTest, UndecidedRoundsAddNothing) {
  PerformanceBuilder builder;
  builder.Add({}, RoundOf({Kill("1", 10000, "a", "t1")}, {FrameAt(6000, {Alive("a", "CT")})}, ""), {}, {}, {});
  const MatchPerformance m = builder.Summary(kPlayers);
  EXPECT_EQ(m.rounds, 0);
  ASSERT_EQ(m.players.size(), 4u);
  for (const PlayerPerformance& p : m.players) {
    EXPECT_EQ(p, (PlayerPerformance{.player = p.player, .scoreboard = Scoreboard{}})) << p.player;
  }
}

// KAST: a round with a kill, an assist, survival or a death a teammate
// traded; beside it the opening duel, headshots and multi-kill rounds.
TEST(PerformanceBuilderTest, ScoreboardAndKast) {
  Event opening = Kill("1", 6000, "t1", "b", "glock-18", false, "T", "CT");
  Event trade = Kill("2", 7000, "a", "t1", "ak-47", true);
  trade.assister = "c";
  Event late = Kill("3", 20000, "a", "t2");
  Event self_assist = Kill("4", 21000, "a", "t3");
  self_assist.assister = "a";
  const RoundData first = RoundOf({opening, trade, late, self_assist},
                                  {FrameAt(5500, {Alive("a", "CT"), Alive("b", "CT"), Alive("c", "CT"), Alive("t1", "T"),
                                                  Alive("t2", "T"), Alive("t3", "T"), Alive("t4", "T")}),
                                   FrameAt(29000, {Alive("a", "CT"), Dead("b", "CT"), Dead("c", "CT"), Dead("t1", "T"),
                                                   Dead("t2", "T"), Dead("t3", "T"), Alive("t4", "T")})},
                                  "CT", 30000);
  // Round two: five kills count as a 5K; a kill 2.3 s after the teammate's
  // death is no trade, and the dead player without kill, assist or trade
  // has no KAST round.
  std::vector<Event> second_events = {Kill("10", 6000, "t4", "c", "ak-47", false, "T", "CT")};
  for (int i = 0; i < 5; ++i) {
    second_events.push_back(Kill(std::to_string(11 + i), 8300 + i * 100, "a", i == 0 ? "t4" : "v" + std::to_string(i)));
  }
  const RoundData second = RoundOf(second_events, {FrameAt(5500, {Alive("a", "CT"), Alive("c", "CT")})}, "CT", 30000);
  PerformanceBuilder builder;
  builder.Add({}, first, {}, {}, {});
  builder.Add({}, second, {}, {}, {});
  const std::vector<Player> players = {{"a", "", "CT"}, {"b", "", "CT"}, {"c", "", "CT"}, {"t1", "", "T"},
                                       {"t2", "", "T"}, {"t4", "", "T"}};
  std::map<std::string, PlayerPerformance> by_id;
  for (PlayerPerformance& p : builder.Summary(players).players) by_id[p.player] = std::move(p);
  struct Want {
    const char* player;
    int rounds, kast, assists, headshots, traded, opening_kills, opening_deaths;
    std::array<int, 4> multi;
  };
  const Want wants[] = {
      {"a", 2, 2, 0, 1, 0, 0, 0, {0, 1, 0, 1}},  // 3 kills, then 5; survived both
      {"b", 1, 1, 0, 0, 1, 0, 1, {0, 0, 0, 0}},  // died, traded within 1 s
      {"c", 2, 1, 1, 0, 0, 0, 1, {0, 0, 0, 0}},  // an assist, then a death traded too late
      {"t1", 1, 1, 0, 0, 0, 1, 0, {0, 0, 0, 0}},
      {"t2", 1, 0, 0, 0, 0, 0, 0, {0, 0, 0, 0}},
      {"t4", 2, 2, 0, 0, 0, 1, 0, {0, 0, 0, 0}},  // survived round one, opened round two
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.player);
    const PlayerPerformance& p = by_id.at(w.player);
    ASSERT_TRUE(p.scoreboard.has_value());
    const Scoreboard& s = *p.scoreboard;
    EXPECT_EQ(p.rounds, w.rounds);
    EXPECT_EQ(s.kast_rounds, w.kast);
    EXPECT_EQ(s.assists, w.assists);
    EXPECT_EQ(s.headshot_kills, w.headshots);
    EXPECT_EQ(s.traded_deaths, w.traded);
    EXPECT_EQ(s.opening_kills, w.opening_kills);
    EXPECT_EQ(s.opening_deaths, w.opening_deaths);
    EXPECT_EQ(s.multi_kills, w.multi);
  }
}

TEST(PerformanceBuilderTest, ReviewResults) {
  Highlight clutch{.id = "clutch-1", .player = "a", .type = "clutch"};
  Highlight kill{.id = "kill-1", .player = "a", .type = "kill"};
  const std::vector<OpeningSample> openings = {{"a", true, true}, {"a", false, true}, {"a", true, false}};
  const std::vector<Advice> findings = {
      Advice{.player = "a", .kind = "spray", .verdict = "review"},
      Advice{.player = "a", .kind = "decision_reset", .verdict = "positive", .decision = true},
      Advice{.player = "a", .kind = "team_utility", .verdict = "negative", .decision = true},
      Advice{.player = "a", .kind = "decision_isolated", .verdict = "review", .decision = true},
      Advice{.player = "a", .kind = "teamkill", .verdict = "negative"},
  };
  UtilityUse flash{.kind = "flash", .verdict = "positive", .enemy_flashes = 2, .follow_ups = 1, .landing = 9000};
  flash.throw_event.actor = "a";
  UtilityUse unjudged = flash;
  unjudged.verdict = "";
  unjudged.landing = 0;
  UtilityUse fire{.kind = "fire", .verdict = "negative", .team_damage = 20};
  fire.throw_event.actor = "a";

  PerformanceBuilder builder;
  builder.Add({clutch, kill}, RoundOf({}, {}, "T"), findings, {flash, unjudged, fire}, openings);
  const MatchPerformance m = builder.Summary(kPlayers);
  EXPECT_EQ(m.rounds, 1);
  EXPECT_EQ(m.ct_wins, 0);
  EXPECT_EQ(m.t_wins, 1);
  const PlayerPerformance& a = m.players[0];
  ASSERT_EQ(a.player, "a");
  EXPECT_EQ(a.clutches, 1);
  EXPECT_EQ(a.mechanics, (Mechanics{0, 0, 0, 3, 2, 2, 1, 1, 1}));
  EXPECT_EQ(a.decisions, (DecisionCounts{1, 1, 1}));
  ASSERT_EQ(a.utility.size(), 2u);
  EXPECT_EQ(a.utility.at("flash"), (UtilityPerformance{2, 1, 0, 0, 1, 0, 0, 4, 0, 2, 1}));
  EXPECT_EQ(a.utility.at("fire"), (UtilityPerformance{1, 0, 1, 0, 0, 0, 20, 0, 0, 0, 0}));
}

// p2 scores 100, p1 and p3 50 each, p4 never played; "zz" is no match player.
TEST(PerformanceBuilderTest, SummaryOrder) {
  const RoundData round =
      RoundOf({Kill("1", 10000, "p2", "t9"), Kill("2", 11000, "zz", "t8")},
              {FrameAt(6000, {Alive("p1", "CT"), Alive("p2", "CT"), Alive("p3", "T"), Alive("t9", "T")})}, "CT");
  PerformanceBuilder builder;
  builder.Add({}, round, {}, {}, {});
  struct Case {
    std::vector<std::string> match_order;
    std::vector<std::string> want;
  };
  for (const Case& c : {Case{{"p1", "p2", "p3", "p4"}, {"p2", "p1", "p3", "p4"}},
                        Case{{"p4", "p3", "p2", "p1"}, {"p2", "p3", "p1", "p4"}}}) {
    std::vector<Player> players;
    for (const std::string& id : c.match_order) players.push_back(Player{id, "", ""});
    std::vector<std::string> got;
    std::vector<OptionalScore> scores;
    for (const PlayerPerformance& p : builder.Summary(players).players) {
      got.push_back(p.player);
      scores.push_back(p.score);
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(scores, (std::vector<OptionalScore>{100, 50, 50, std::nullopt}));
  }
}

}  // namespace
}  // namespace korvane::replay
