// The round review end to end: one scripted round per family, forged as a
// real demo, run through Parse, Clutches and ReviewRound.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "replay/parse/parse_test_util.h"
#include "full_match.h"
#include "replay/highlights/clutches.h"
#include "replay/highlights/highlights.h"
#include "replay/review/findings.h"
#include "replay/review/review.h"

namespace korvane::replay {
namespace {

using testing::ForgeAndParse;
using testing::ScriptOf;

const std::string kT1 = "76561198000000001", kT2 = "76561198000000002", kCt1 = "76561198000000003",
                  kCt2 = "76561198000000004";

// Two T against two CT, standing apart; one round from tick 10, live at 20,
// decided at `end` and won by `winner` (2 T, 3 CT). `actions` is the JSON
// list body of the round's actions.
std::string Script(int end, int winner, int reason, const std::string& actions) {
  return R"({"map": "de_dust2", "tickrate": 64, "start_tick": 1000, "end_tick": )" + std::to_string(end + 100) +
         R"(,
 "players": [{"name": "t1", "steamid": "76561198000000001", "team": 2},
             {"name": "t2", "steamid": "76561198000000002", "team": 2},
             {"name": "ct1", "steamid": "76561198000000003", "team": 3},
             {"name": "ct2", "steamid": "76561198000000004", "team": 3}],
 "rounds": [{"start": 10, "freeze_end": 20, "end": )" +
         std::to_string(end) + R"(, "winner": )" + std::to_string(winner) + R"(, "reason": )" + std::to_string(reason) +
         R"(, "official_end": )" + std::to_string(end + 50) + R"(}],
 "moves": [{"player": 0, "tick": 0, "x": -1000, "y": 0, "z": 0},
           {"player": 1, "tick": 0, "x": -1000, "y": 600, "z": 0},
           {"player": 2, "tick": 0, "x": 1000, "y": 0, "z": 0},
           {"player": 3, "tick": 0, "x": 1000, "y": 600, "z": 0}],
 "actions": [
   {"tick": 12, "type": "give", "player": 0, "weapon": "ak47"},
   {"tick": 12, "type": "give", "player": 1, "weapon": "ak47"},
   {"tick": 12, "type": "give", "player": 2, "weapon": "ak47"},
   {"tick": 12, "type": "give", "player": 3, "weapon": "ak47"})" +
         (actions.empty() ? "" : ",\n" + actions) + "]}";
}

// Parses the script and reviews its single round.
struct Reviewed {
  RoundData round;
  std::vector<Highlight> clutches;
  RoundReview review;
};

Reviewed ParseAndReview(const std::string& script) {
  testing::Parsed parsed = ForgeAndParse(ScriptOf(script));
  EXPECT_TRUE(parsed.status.ok()) << parsed.status.ToString();
  Reviewed out;
  if (parsed.rounds.size() != 1) {
    ADD_FAILURE() << "rounds: " << parsed.rounds.size();
    return out;
  }
  out.round = std::move(parsed.rounds[0]);
  out.clutches = Clutches(out.round);
  out.review = ReviewRound(out.clutches, out.round);
  return out;
}

const Advice* Find(const RoundReview& r, const std::string& kind) {
  for (const Advice& a : r.findings) {
    if (a.kind == kind) return &a;
  }
  return nullptr;
}

TEST(ReviewForge, Trade) {
  Reviewed r = ParseAndReview(Script(600, 3, 8, R"(
   {"tick": 200, "type": "kill", "player": 0, "victim": 2, "weapon": "ak47"},
   {"tick": 300, "type": "kill", "player": 3, "victim": 0, "weapon": "ak47"})"));
  const Advice* trade = Find(r.review, "trade");
  ASSERT_NE(trade, nullptr);
  EXPECT_EQ(trade->player, kCt2);
  EXPECT_EQ(trade->verdict, "positive");
  EXPECT_EQ(trade->evidence, "队友被该对手击杀后，你在 1.6 秒内击杀了同一对手。");
}

TEST(ReviewForge, ClutchWonWithADefuse) {
  Reviewed r = ParseAndReview(Script(900, 3, 7, R"(
   {"tick": 15, "type": "give", "player": 0, "weapon": "c4"},
   {"tick": 100, "type": "bomb", "player": 0, "action": "plant_begin", "site": 0},
   {"tick": 300, "type": "bomb", "player": 0, "action": "planted", "site": 0, "x": 0, "y": 0, "z": 0, "duration": 40},
   {"tick": 400, "type": "kill", "player": 0, "victim": 2, "weapon": "ak47"},
   {"tick": 500, "type": "kill", "player": 3, "victim": 0, "weapon": "ak47"},
   {"tick": 600, "type": "kill", "player": 3, "victim": 1, "weapon": "ak47"},
   {"tick": 650, "type": "bomb", "player": 3, "action": "defuse_begin", "duration": 5},
   {"tick": 880, "type": "bomb", "player": 3, "action": "defused", "site": 0})"));
  ASSERT_EQ(r.clutches.size(), 1u);
  const Advice* clutch = Find(r.review, "decision_clutch");
  ASSERT_NE(clutch, nullptr);
  EXPECT_EQ(clutch->player, kCt2);
  EXPECT_EQ(clutch->title, "1v2 残局获胜");
  EXPECT_EQ(clutch->evidence, "最后一名队友阵亡时还有 2 名对手存活。你方最终拆包获胜。");
  ASSERT_FALSE(clutch->points.empty());
  EXPECT_EQ(clutch->points.front().label, "最后一名队友阵亡");
  EXPECT_EQ(clutch->points.back().label, "回合结算");
}

TEST(ReviewForge, EffectiveFlash) {
  Reviewed r = ParseAndReview(Script(600, 2, 9, R"(
   {"tick": 13, "type": "give", "player": 0, "weapon": "flashbang"},
   {"tick": 100, "type": "grenade", "player": 0, "grenade": "flash",
    "path": [[100, -900, 0, 64], [130, 900, 0, 30]], "detonate": 130},
   {"tick": 130, "type": "flash", "player": 0, "victim": 2, "duration": 2.0},
   {"tick": 150, "type": "hurt", "player": 1, "victim": 2, "damage": 30, "hitgroup": 2, "weapon": "ak47"})"));
  ASSERT_EQ(r.review.throws.size(), 1u);
  EXPECT_EQ(r.review.throws[0].kind, "flash");
  EXPECT_EQ(r.review.throws[0].verdict, "positive");
  EXPECT_EQ(r.review.throws[0].follow_ups, 1);
  const Advice* flash = Find(r.review, "flash_effective");
  ASSERT_NE(flash, nullptr);
  EXPECT_EQ(flash->player, kT1);
  EXPECT_TRUE(flash->decision);
  EXPECT_EQ(flash->evidence, "这颗闪光让 1 名对手受闪至少约 0.8 秒。其中一人受闪 0.3 秒后被你方打中。");
}

TEST(ReviewForge, TeamFlash) {
  Reviewed r = ParseAndReview(Script(600, 2, 9, R"(
   {"tick": 13, "type": "give", "player": 0, "weapon": "flashbang"},
   {"tick": 100, "type": "grenade", "player": 0, "grenade": "flash",
    "path": [[100, -900, 0, 64], [130, -900, 500, 30]], "detonate": 130},
   {"tick": 130, "type": "flash", "player": 0, "victim": 1, "duration": 1.5})"));
  ASSERT_EQ(r.review.throws.size(), 1u);
  EXPECT_EQ(r.review.throws[0].verdict, "negative");
  const Advice* team = Find(r.review, "team_flash");
  ASSERT_NE(team, nullptr);
  EXPECT_EQ(team->player, kT1);
  EXPECT_EQ(team->verdict, "negative");
  EXPECT_TRUE(team->decision);
  EXPECT_EQ(team->evidence, "同一时刻有 1 名队友受到这次闪光的影响，记录最长约 1.5 秒。");
  ASSERT_EQ(team->points.size(), 2u);
  EXPECT_EQ(team->points[0].label, "投掷闪光");
  EXPECT_EQ(team->points[1].player, kT2);
}

TEST(ReviewForge, Spray) {
  std::string actions;
  for (int i = 0; i < 8; ++i) {
    actions += R"({"tick": )" + std::to_string(200 + 6 * i) + R"(, "type": "shot", "player": 2, "weapon": "ak47"},)";
  }
  actions +=
      R"({"tick": 207, "type": "hurt", "player": 2, "victim": 0, "damage": 27, "hitgroup": 2, "weapon": "ak47"})";
  Reviewed r = ParseAndReview(Script(600, 3, 8, actions));
  const Advice* spray = Find(r.review, "spray");
  ASSERT_NE(spray, nullptr);
  EXPECT_EQ(spray->player, kCt1);
  EXPECT_EQ(spray->title, "压枪复看 · 连射后段无命中记录");
  EXPECT_EQ(spray->event_ids.size(), 3u);
}

// The generated full match has what real matches have: reviewed whole, it
// shows every kind of finding in the catalogue and every kind of highlight.
TEST(ReviewForge, FullMatchCoversTheCatalogue) {
  testing::Parsed parsed = ForgeAndParse(forge::FullMatchScript(7));
  ASSERT_TRUE(parsed.status.ok()) << parsed.status.ToString();
  std::set<std::string> kinds, types;
  for (const RoundData& round : parsed.rounds) {
    for (const Highlight& h : Highlights(round)) types.insert(h.type);
    for (const Advice& a : ReviewRound(Clutches(round), round).findings) kinds.insert(a.kind);
  }
  std::set<std::string> catalogue;
  for (const FindingKind& k : kFindingKinds) catalogue.insert(std::string(k.kind));
  EXPECT_EQ(kinds, catalogue);
  EXPECT_EQ(types, (std::set<std::string>{"kill", "sniper", "headshot", "one_tap", "possible_one_tap", "multikill",
                                          "rapid", "clutch"}));
}

}  // namespace
}  // namespace korvane::replay
