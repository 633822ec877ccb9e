// Every full match the tests and benchmarks use (seeds 1 to 12, and one
// that goes to overtime), forged
// in-process and read back as a strict reader and a player would: nothing
// the game would not write, the map's world from the start, the match over
// where MR12 ends it, every death paid for in damage with armour taking its
// part, health and armour in the pawns following the hurts, a realistic
// damage per round, a lobby's names and both clubs' names.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <unistd.h>

#include "demo/demo_parser.h"
#include "full_match.h"
#include "match_writer.h"
#include "template_demo.h"

namespace korvane::forge {
namespace {

const std::string kTemplate = std::string(KORVANE_DEMOS_DIR) + "/14160.dem";

int64_t Int(const demo::GameEvent& e, const char* key) {
  int64_t v = 0;
  std::optional<demo::Value> got = e.Get(key);
  if (got) got->AsInteger(&v);
  return v;
}

// Follows one recording: hurts, deaths, rounds, the match's end, pawns.
class Watch : public demo::DemoHandler {
 public:
  explicit Watch(const demo::DemoParser& p) : p_(p) {}

  void OnGameEvent(const demo::GameEvent& e) override {
    std::string name(e.name);
    order.push_back(name == "round_end" ? 'E' : name == "round_officially_ended" ? 'O' : name == "round_start" ? 'S'
                    : name == "cs_win_panel_match"                                 ? 'W' : '\0');
    if (order.back() == '\0') order.pop_back();
    if (name == "round_start") {
      for (auto& [slot, taken] : taken_) taken = 0;
      last_armor_.clear();
    } else if (name == "round_end") {
      ++rounds;
    } else if (name == "player_hurt") {
      int victim = static_cast<int>(Int(e, "userid")), attacker = static_cast<int>(Int(e, "attacker"));
      int dmg = static_cast<int>(Int(e, "dmg_health")), armor_dmg = static_cast<int>(Int(e, "dmg_armor"));
      int health = static_cast<int>(Int(e, "health")), armor = static_cast<int>(Int(e, "armor"));
      int before = 100 - taken_[victim];
      if (health != before - dmg) ++bad_hurts;
      if (armor_dmg > 0) ++armoured_hits;
      if (armor_dmg > 0 && last_armor_.count(victim) && armor != last_armor_[victim] - armor_dmg) ++bad_armour;
      last_armor_[victim] = armor;
      taken_[victim] += dmg;
      const demo::Entity* vp = p_.entity_by_handle(static_cast<uint64_t>(Int(e, "userid_pawn")));
      const demo::Entity* ap = p_.entity_by_handle(static_cast<uint64_t>(Int(e, "attacker_pawn")));
      if (vp && ap && vp->Get("m_iTeamNum")->u32 != ap->Get("m_iTeamNum")->u32) damage[attacker] += dmg;
      pending_[static_cast<uint64_t>(Int(e, "userid_pawn"))] = {health, armor};
    } else if (name == "player_death") {
      ++deaths;
      int victim = static_cast<int>(Int(e, "userid"));
      if (taken_[victim] != 100) ++unpaid_deaths;
    }
  }
  void OnEntitiesApplied() override {
    if (first_world == 0) {
      for (const auto& e : p_.entities().entities()) first_world += e != nullptr;
    }
  }
  void OnFrameEnd(uint32_t, int32_t) override {
    // After the tick's entity changes: the pawn shows what its last hurt left.
    for (const auto& [handle, h] : pending_) {
      const demo::Entity* pawn = p_.entity_by_handle(handle);
      if (!pawn) continue;
      if (pawn->Get("m_iHealth")->i32 != h.health || pawn->Get("m_ArmorValue")->i32 != h.armor) ++stale_pawns;
    }
    pending_.clear();
  }

  std::string order;
  int rounds = 0, deaths = 0, unpaid_deaths = 0, bad_hurts = 0, bad_armour = 0, armoured_hits = 0, stale_pawns = 0;
  size_t first_world = 0;
  std::map<int, int> damage;  // by attacker slot: health taken from enemies

 private:
  struct Pending {
    int health, armor;
  };
  const demo::DemoParser& p_;
  std::map<int, int> taken_, last_armor_;
  std::map<uint64_t, Pending> pending_;  // by pawn: what its last hurt of the tick left
};

class ForgedSeed : public ::testing::TestWithParam<int> {
 protected:
  static void SetUpTestSuite() {
    auto t = LoadTemplate(kTemplate);
    ASSERT_TRUE(t.ok()) << t.status().ToString();
    template_ = std::move(*t).release();
  }
  static void TearDownTestSuite() { delete template_; }
  static TemplateDemo* template_;
};

TemplateDemo* ForgedSeed::template_ = nullptr;

// The final score decides the match: 13 in regulation, else 4 of an
// overtime's 6 rounds (16, 19, ... against at most 2 less).
bool Decided(int a, int b) {
  int high = std::max(a, b), low = std::min(a, b);
  if (high + low <= 24) return high == 13;
  int k = (high + low - 25) / 6;
  return high == 16 + 3 * k && low >= 12 + 3 * k && low <= 14 + 3 * k;
}

TEST_P(ForgedSeed, ReadsStrictlyAndPlaysOutAsTheGameWould) {
  const int seed = GetParam();
  Script script = FullMatchScript(static_cast<uint64_t>(seed));
  std::string path = (std::filesystem::temp_directory_path() /
                      ("korvane-seed-" + std::to_string(seed) + "-" + std::to_string(::getpid()) + ".dem")).string();
  ASSERT_TRUE(WriteMatch(*template_, script, path).ok());

  // One strict reading serves both: its reports and what the watch sees.
  std::ifstream in(path, std::ios::binary);
  demo::DemoParserOptions options;
  options.strict = true;
  demo::DemoParser parser(demo::StreamSource(in), options);
  Watch watch(parser);
  parser.AddHandler(&watch);
  ASSERT_TRUE(parser.ParseToEnd().ok());
  std::filesystem::remove(path);
  const demo::StrictLog& log = parser.strict_log();
  EXPECT_EQ(log.count(), 0u);
  for (size_t i = 0; i < log.reports().size() && i < 20; ++i) {
    ADD_FAILURE() << "tick " << log.reports()[i].tick << ", entity " << log.reports()[i].entity << ": " << log.reports()[i].what;
  }

  // The map's world is there from the start, not only the players.
  EXPECT_GE(watch.first_world, 150u);

  // Over at the deciding round: its round end, the win panel, nothing after.
  int t_score = parser.entity(65 + 2)->Get("m_iScore")->i32, ct_score = parser.entity(65 + 3)->Get("m_iScore")->i32;
  EXPECT_TRUE(Decided(t_score, ct_score)) << t_score << ":" << ct_score;
  EXPECT_EQ(watch.rounds, t_score + ct_score);
  EXPECT_EQ(static_cast<int>(script.rounds.size()), watch.rounds);
  EXPECT_EQ(parser.entity(70)->Get("m_pGameRules.m_gamePhase")->i32, 5);
  // Each round: start, end, then its official end; the last ends the match.
  std::string want;
  for (int r = 0; r < watch.rounds; ++r) want += r + 1 < watch.rounds ? "SEO" : "SEW";
  EXPECT_EQ(watch.order, want);

  // Every death took the victim's 100 health in hurts, each hurt's health
  // is what the one before left, armour falls by what it absorbed, and the
  // pawns show it in the same tick.
  EXPECT_GT(watch.deaths, 5 * watch.rounds);
  EXPECT_EQ(watch.unpaid_deaths, 0);
  EXPECT_EQ(watch.bad_hurts, 0);
  EXPECT_GT(watch.armoured_hits, watch.deaths);
  EXPECT_EQ(watch.bad_armour, 0);
  EXPECT_EQ(watch.stale_pawns, 0);

  // Damage per round as real matches have it: most players 60 to 110.
  int in_band = 0, total = 0;
  for (const auto& [slot, dmg] : watch.damage) {
    double adr = static_cast<double>(dmg) / watch.rounds;
    in_band += adr >= 60 && adr <= 110;
    total += dmg;
  }
  EXPECT_GE(in_band, 6) << "of " << watch.damage.size();
  double mean = static_cast<double>(total) / watch.rounds / 10;
  EXPECT_GE(mean, 60);
  EXPECT_LE(mean, 100);

  // A lobby's names, and both clubs named in the team entities.
  std::regex generic("player ?[0-9]+", std::regex::icase);
  for (const ScriptPlayer& p : script.players) EXPECT_FALSE(std::regex_match(p.name, generic)) << p.name;
  std::string t_clan(parser.entity(67)->Get("m_szClanTeamname")->str), ct_clan(parser.entity(68)->Get("m_szClanTeamname")->str);
  EXPECT_FALSE(t_clan.empty());
  EXPECT_FALSE(ct_clan.empty());
  EXPECT_NE(t_clan, ct_clan);
}

// Seeds 1 to 12, and 26, which goes to overtime and wins it 4:0.
INSTANTIATE_TEST_SUITE_P(Seeds, ForgedSeed, ::testing::Values(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 26));

}  // namespace
}  // namespace korvane::forge
