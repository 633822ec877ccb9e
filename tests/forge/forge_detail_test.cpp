// What the replay reads beyond positions, forged and read back through the
// game-state layer: the look of players and weapons, pose overrides, fire
// patches, the bomb clock, controller names and a defuse that ends a round.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "forge/strict_read.h"
#include "game/parser.h"
#include "match_writer.h"
#include "script.h"
#include "template_demo.h"

namespace korvane::forge {
namespace {

using nlohmann::json;

const char* kTemplate = KORVANE_DEMOS_DIR "/14160.dem";

// Player 1 keeps a knife in hand until tick 45, so its AWP is dressed by name.
const char* kScript = R"({
 "map": "de_dust2", "tickrate": 64, "start_tick": 1000, "end_tick": 240,
 "players": [{"name": "alpha", "steamid": "76561198000000001", "team": 2},
             {"name": "bravo", "steamid": "76561198000000002", "team": 3},
             {"name": "Opie", "bot": true, "team": 3}],
 "rounds": [{"start": 1, "freeze_end": 5, "end": 90, "winner": 3, "reason": 7, "official_end": 110}],
 "moves": [{"player": 0, "tick": 0, "x": -600, "y": -800, "z": 170},
           {"player": 0, "tick": 100, "x": -500, "y": -800, "z": 170},
           {"player": 1, "tick": 0, "x": 1100, "y": 2500, "z": 100},
           {"player": 2, "tick": 0, "x": 250, "y": 2350, "z": -120, "crouch": true}],
 "actions": [
  {"tick": 2, "type": "give", "player": 0, "weapon": "ak47"},
  {"tick": 2, "type": "give", "player": 1, "weapon": "awp"},
  {"tick": 3, "type": "give", "player": 1, "weapon": "knife"},
  {"tick": 10, "type": "look", "player": 0, "model": 123456789012, "gloves": 5030, "glove_paint": 10006,
   "left_handed": true, "viewmodel_fov": 68, "viewmodel_offset": [2.5, -2, -1.5], "fov": 90},
  {"tick": 12, "type": "skin", "player": 0, "model": 4444444444, "item": 7, "paint": 44},
  {"tick": 12, "type": "skin", "player": 1, "weapon": "awp", "model": 5555, "item": 9, "attribute_paint": 344},
  {"tick": 14, "type": "reload", "player": 0},
  {"tick": 16, "type": "pose", "player": 1, "scoped": true},
  {"tick": 20, "type": "pose", "player": 0, "duck": 0.5, "walk": true, "ground": false},
  {"tick": 25, "type": "bomb", "action": "pickup", "player": 0},
  {"tick": 30, "type": "bomb", "action": "planted", "player": 0, "site": 0, "x": 1100, "y": 2500, "z": 100, "timer": 35},
  {"tick": 40, "type": "reload", "player": 0, "reloading": false},
  {"tick": 45, "type": "switch", "player": 1, "weapon": "awp"},
  {"tick": 50, "type": "shot", "player": 0, "weapon": "ak47"},
  {"tick": 51, "type": "shot", "player": 0, "weapon": "ak47"},
  {"tick": 60, "type": "reload", "player": 0, "weapon": "ak47"},
  {"tick": 50, "type": "grenade", "player": 1, "grenade": "incendiary", "fires": 5,
   "path": [[50, 1000, 2400, 150], [60, 900, 2300, 100]], "detonate": 60, "expire": 85},
  {"tick": 70, "type": "bomb", "action": "defuse_begin", "player": 1, "duration": 5},
  {"tick": 90, "type": "bomb", "action": "defused", "player": 1, "site": 0}]})";

// One property of one entity at one tick. `who`: "pawnN", "weaponN" (the
// active weapon of player N) or "bomb" (the planted bomb).
struct Probe {
  int32_t tick;
  std::string who;
  std::string prop;
  double want;
};

const Probe kProbes[] = {
    {11, "pawn0", "CBodyComponent.m_hModel", 123456789012.0},
    {11, "pawn0", "m_iItemDefinitionIndex", 5030},
    {11, "pawn0", "m_Attributes.0000.m_iAttributeDefinitionIndex", 6},
    {11, "pawn0", "m_Attributes.0000.m_iRawValue32", 10006},
    {11, "pawn0", "m_bLeftHanded", 1},
    {11, "pawn0", "m_flViewmodelFOV", 68},
    {11, "pawn0", "m_flViewmodelOffsetX", 2.5},
    {11, "pawn0", "m_flViewmodelOffsetY", -2},
    {11, "pawn0", "m_flViewmodelOffsetZ", -1.5},
    {11, "pawn0", "m_pCameraServices.m_iFOV", 90},
    {12, "weapon0", "CBodyComponent.m_hModel", 4444444444.0},
    {12, "weapon0", "m_iItemDefinitionIndex", 7},
    {12, "weapon0", "m_nFallbackPaintKit", 44},
    {14, "weapon0", "m_bInReload", 1},
    {40, "weapon0", "m_bInReload", 0},
    {46, "weapon1", "CBodyComponent.m_hModel", 5555},
    {46, "weapon1", "m_iItemDefinitionIndex", 9},
    {46, "weapon1", "m_Attributes.0000.m_iAttributeDefinitionIndex", 6},
    {46, "weapon1", "m_Attributes.0000.m_iRawValue32", 344},
    {15, "pawn1", "m_bIsScoped", 0},
    {16, "pawn1", "m_bIsScoped", 1},
    // The pose replaces the waypoints' from tick 20 to player 0's next
    // waypoint (tick 100), then the waypoints have it back.
    {19, "pawn0", "m_pMovementServices.m_flDuckAmount", 0},
    {19, "pawn0", "m_bIsWalking", 0},
    {19, "pawn0", "m_fFlags", 1},
    {20, "pawn0", "m_pMovementServices.m_flDuckAmount", 0.5},
    {20, "pawn0", "m_bIsWalking", 1},
    {20, "pawn0", "m_fFlags", 0},
    {99, "pawn0", "m_pMovementServices.m_flDuckAmount", 0.5},
    {100, "pawn0", "m_pMovementServices.m_flDuckAmount", 0},
    {100, "pawn0", "m_bIsWalking", 0},
    {100, "pawn0", "m_fFlags", 1},
    {5, "pawn2", "m_pMovementServices.m_flDuckAmount", 1},
    {5, "pawn2", "m_fFlags", 3},
    // Shots take rounds from the clip; a reload refills it from the reserve
    // two and a half seconds on (the one begun at tick 14 was broken off).
    {49, "weapon0", "m_iClip1", 30},
    {52, "weapon0", "m_iClip1", 28},
    {52, "weapon0", "m_pReserveAmmo.0000", 90},
    {61, "weapon0", "m_bInReload", 1},
    {219, "weapon0", "m_iClip1", 28},
    {220, "weapon0", "m_iClip1", 30},
    {220, "weapon0", "m_pReserveAmmo.0000", 88},
    {220, "weapon0", "m_bInReload", 0},
    {30, "bomb", "m_flTimerLength", 35},
    {30, "bomb", "m_flC4Blow", 1030.0 / 64.0 + 35.0},
};

double Number(const std::optional<demo::Value>& v) {
  int64_t n = 0;
  if (!v) return std::numeric_limits<double>::quiet_NaN();
  if (v->is(demo::ValueType::kFloat)) return v->f;
  if (v->is(demo::ValueType::kBool)) return v->b ? 1 : 0;
  if (v->is(demo::ValueType::kUInt64)) return static_cast<double>(v->u64);
  if (v->AsInteger(&n)) return static_cast<double>(n);
  return std::numeric_limits<double>::quiet_NaN();
}

const demo::Entity* Find(const game::GameState& state, const std::string& who) {
  if (who == "bomb") return state.bomb() && state.bomb()->planted ? state.bomb()->entity : nullptr;
  bool pawn = who.rfind("pawn", 0) == 0;
  int p = std::stoi(who.substr(pawn ? 4 : 6));
  const game::Player* pl = state.player_by_controller(p + 1);
  if (!pl) return nullptr;
  if (pawn) return pl->pawn();
  const game::Equipment* w = pl->active_weapon();
  return w ? w->entity : nullptr;
}

// The order of the round's last events, as the game-state layer reports them.
class Ends : public game::GameHandler {
 public:
  explicit Ends(const game::GameParser& g) : g_(g) {}
  void OnBombDefused(const game::BombEvent& e) override {
    seen.push_back("defused by " + (e.player ? e.player->name() : std::string("nobody")) + "@" +
                   std::to_string(g_.frame_tick()));
  }
  void OnRoundEnd(const game::RoundEnd& e) override {
    seen.push_back("round_end " + std::to_string(e.winner) + "@" + std::to_string(g_.frame_tick()));
  }
  std::vector<std::string> seen;

 private:
  const game::GameParser& g_;
};

class ForgeDetail : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<Script> s = ParseScript(json::parse(kScript));
    ASSERT_TRUE(s.ok()) << s.status().ToString();
    auto t = LoadTemplate(kTemplate);
    ASSERT_TRUE(t.ok()) << t.status().ToString();
    path_ = (std::filesystem::temp_directory_path() / ("korvane_forge_detail_" + std::to_string(::getpid()) + ".dem")).string();
    ASSERT_TRUE(WriteMatch(**t, *s, path_).ok());
    for (const std::string& r : testing::StrictReports(path_)) ADD_FAILURE() << r;
  }
  void TearDown() override { std::filesystem::remove(path_); }

  std::string path_;
};

TEST_F(ForgeDetail, GameStateReadsTheScriptedDetail) {
  std::ifstream in(path_, std::ios::binary);
  game::GameParser game(demo::StreamSource(in));
  Ends ends(game);
  game.AddHandler(&ends);
  std::map<size_t, double> got;
  std::map<int32_t, std::vector<std::string>> names;
  std::map<int32_t, std::vector<game::Vec3>> fires;  // burning patches per tick
  for (;;) {
    Result<bool> more = game.ParseNextFrame();
    ASSERT_TRUE(more.ok()) << more.status().ToString();
    if (!*more) break;
    const game::GameState& state = game.state();
    int32_t tick = game.frame_tick();
    for (size_t i = 0; i < std::size(kProbes); ++i) {
      if (kProbes[i].tick != tick) continue;
      const demo::Entity* e = Find(state, kProbes[i].who);
      got[i] = e ? Number(e->Get(kProbes[i].prop)) : std::numeric_limits<double>::quiet_NaN();
    }
    names[tick].clear();
    for (int p = 0; p < 3; ++p) {
      const game::Player* pl = state.player_by_controller(p + 1);
      std::optional<demo::Value> v = pl && pl->controller() ? pl->controller()->Get("m_iszPlayerName") : std::nullopt;
      names[tick].push_back(v && v->is(demo::ValueType::kString) ? std::string(v->str) : "<none>");
    }
    fires[tick].clear();
    for (const auto& [index, fire] : state.fires()) {
      int count = static_cast<int>(Number(fire.entity->Get("m_fireCount")));
      ASSERT_EQ(count, 5) << "tick " << tick;
      for (int k = 0; k < 64; ++k) {
        char burning[32], position[32];
        std::snprintf(burning, sizeof burning, "m_bFireIsBurning.%04d", k);
        std::snprintf(position, sizeof position, "m_firePositions.%04d", k);
        std::optional<demo::Value> b = fire.entity->Get(burning), at = fire.entity->Get(position);
        if (!b || !b->is(demo::ValueType::kBool) || !b->b) continue;
        ASSERT_LT(k, count) << "a patch beyond the fire count burns";
        ASSERT_TRUE(at && at->is(demo::ValueType::kFloatArray)) << "burning patch " << k << " has no position";
        fires[tick].push_back({at->floats[0], at->floats[1], at->floats[2]});
      }
    }
  }
  for (size_t i = 0; i < std::size(kProbes); ++i) {
    const Probe& p = kProbes[i];
    ASSERT_TRUE(got.count(i)) << "tick " << p.tick << " never seen";
    EXPECT_NEAR(got[i], p.want, 1e-3) << p.who << " " << p.prop << " at tick " << p.tick;
  }
  for (int32_t tick : {1, 60, 120}) {
    EXPECT_EQ(names.at(tick), (std::vector<std::string>{"alpha", "bravo", "Opie"})) << "tick " << tick;
  }
  EXPECT_TRUE(fires.at(59).empty());
  EXPECT_TRUE(fires.at(85).empty());
  for (int32_t tick : {60, 84}) {
    const std::vector<game::Vec3>& patches = fires.at(tick);
    ASSERT_EQ(patches.size(), 5u) << "tick " << tick;
    std::set<std::pair<float, float>> spots;
    for (const game::Vec3& f : patches) {
      EXPECT_LT(std::hypot(f.x - 900.0f, f.y - 2300.0f), 100.0f);
      EXPECT_NEAR(f.z, 100.0f, 0.05f);
      spots.insert({f.x, f.y});
    }
    EXPECT_EQ(spots.size(), 5u) << "patches on top of each other";
  }
  // The defuse that ends the round comes before the round end, as the game sends it.
  EXPECT_EQ(ends.seen, (std::vector<std::string>{"defused by bravo@90", "round_end 3@90"}));
}

TEST(ForgeDetailScript, RejectsBlankNamesAndOutOfRangeTimersFiresAndDuck) {
  struct Case {
    const char* name;
    const char* action;
  } bad[] = {
      {" ", R"({"tick": 1, "type": "swap"})"},
      {"a", R"({"tick": 1, "type": "bomb", "action": "planted", "timer": 0})"},
      {"a", R"({"tick": 1, "type": "grenade", "player": 0, "grenade": "molotov", "fires": 65})"},
      {"a", R"({"tick": 1, "type": "grenade", "player": 0, "grenade": "molotov", "fires": 0})"},
      {"a", R"({"tick": 1, "type": "pose", "player": 0, "duck": 1.5})"},
  };
  for (const Case& c : bad) {
    json j = {{"end_tick", 10},
              {"players", json::array({{{"name", c.name}}})},
              {"actions", json::array({json::parse(c.action)})}};
    EXPECT_FALSE(ParseScript(j).ok()) << "name \"" << c.name << "\", " << c.action;
  }
  json good = {{"end_tick", 10}, {"players", json::array({{{"name", "a"}}})}};
  EXPECT_TRUE(ParseScript(good).ok());
}

}  // namespace
}  // namespace korvane::forge
