// Forged matches read back: by our decoder (ticks, positions, health, teams,
// events and round flow exactly as scripted) and by the independent npm
// parser (the same positions per tick and the same kills, hurts and rounds).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "demo/demo_parser.h"
#include "demo/frame_reader.h"
#include "forge/strict_read.h"
#include "full_match.h"
#include "match_writer.h"
#include "script.h"
#include "template_demo.h"

namespace korvane::forge {
namespace {

using nlohmann::json;

const char* kTemplate = KORVANE_DEMOS_DIR "/14160.dem";

const char* kScript = R"({
 "map": "de_mirage", "tickrate": 64, "start_tick": 1000, "end_tick": 400,
 "players": [{"name": "alpha", "steamid": "76561198000000001", "team": 2},
             {"name": "bravo", "steamid": "76561198000000002", "team": 3},
             {"name": "charlie", "bot": true, "team": 3}],
 "rounds": [{"start": 1, "freeze_end": 64, "end": 300, "winner": 2, "reason": 9, "official_end": 380}],
 "moves": [{"player": 0, "tick": 0, "x": -600.5, "y": -800.25, "z": 170, "yaw": 10, "pitch": -5},
           {"player": 0, "tick": 200, "x": -300, "y": -500, "z": 172, "yaw": 100, "pitch": 5},
           {"player": 1, "tick": 0, "x": 250, "y": 2350, "z": -120, "yaw": -90},
           {"player": 1, "tick": 300, "x": 100, "y": 1800, "z": -110, "yaw": 170},
           {"player": 2, "tick": 0, "x": 300, "y": 2300, "z": -120}],
 "actions": [{"tick": 2, "type": "give", "player": 0, "weapon": "ak47"},
             {"tick": 2, "type": "give", "player": 1, "weapon": "m4a1_silencer"},
             {"tick": 100, "type": "shot", "player": 0},
             {"tick": 101, "type": "hurt", "player": 0, "victim": 1, "damage": 27, "hitgroup": 2, "weapon": "ak47"},
             {"tick": 110, "type": "grenade", "player": 1, "grenade": "smoke",
              "path": [[110, 100, 1800, -60], [150, 0, 1500, -100]], "detonate": 150, "expire": 350},
             {"tick": 120, "type": "flash", "player": 1, "victim": 0, "duration": 2.5},
             {"tick": 200, "type": "kill", "player": 0, "victim": 1, "weapon": "ak47", "headshot": true}]})";

struct Row {
  float x, y, z, pitch, yaw;
  int health;
  uint32_t team;
};

// Records every player's state after each game packet, and the events.
class Recorder : public demo::DemoHandler {
 public:
  explicit Recorder(const demo::DemoParser& p, int players) : p_(p), players_(players) {}
  void OnGameEvent(const demo::GameEvent& e) override {
    events.emplace_back(std::string(e.name), p_.frame_tick());
    if (e.name == "player_death") {
      death_keys = {e.Get("userid")->i32, e.Get("attacker")->i32, e.Get("headshot")->b ? 1 : 0};
    }
  }
  void OnFrameEnd(uint32_t command, int32_t tick) override {
    if (command != static_cast<uint32_t>(demo::DemoCommand::kPacket)) return;
    ingame[tick] = p_.ingame_tick();
    for (int i = 0; i < players_; ++i) {
      const demo::Entity* c = p_.entity(i + 1);
      const demo::Entity* pawn = c ? p_.entity_by_handle(c->Get("m_hPlayerPawn")->u64) : nullptr;
      if (!pawn) continue;
      auto coord = [&](const char* axis) {
        std::string cell = std::string("CBodyComponent.m_cell") + axis, vec = std::string("CBodyComponent.m_vec") + axis;
        return static_cast<float>(pawn->Get(cell)->u32 * 512.0 - 16384.0 + pawn->Get(vec)->f);
      };
      demo::Value a = *pawn->Get("m_angEyeAngles");
      rows[{tick, i}] = {coord("X"), coord("Y"), coord("Z"), a.floats[0], a.floats[1], pawn->Get("m_iHealth")->i32,
                         pawn->Get("m_iTeamNum")->u32};
    }
  }
  std::vector<std::pair<std::string, int32_t>> events;
  std::vector<int> death_keys;
  std::map<std::pair<int32_t, int>, Row> rows;
  std::map<int32_t, uint32_t> ingame;

 private:
  const demo::DemoParser& p_;
  int players_;
};

float AngleGap(float a, float b) { return std::fabs(std::remainder(a - b, 360.0f)); }

class ForgeMatch : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<Script> s = ParseScript(json::parse(kScript));
    ASSERT_TRUE(s.ok()) << s.status().ToString();
    script_ = *s;
    auto t = LoadTemplate(kTemplate);
    ASSERT_TRUE(t.ok()) << t.status().ToString();
    path_ = (std::filesystem::temp_directory_path() / ("korvane_forge_" + std::to_string(::getpid()) + ".dem")).string();
    ASSERT_TRUE(WriteMatch(**t, script_, path_).ok());
    for (const std::string& r : testing::StrictReports(path_)) ADD_FAILURE() << r;
  }
  void TearDown() override { std::filesystem::remove(path_); }

  Script script_;
  std::string path_;
};

TEST_F(ForgeMatch, DecoderReadsTheScript) {
  std::ifstream in(path_, std::ios::binary);
  demo::DemoParser parser(demo::StreamSource(in));
  Recorder rec(parser, 2);
  parser.AddHandler(&rec);
  ASSERT_TRUE(parser.ParseToEnd().ok());
  EXPECT_EQ(parser.header().map_name, "de_mirage");
  EXPECT_EQ(parser.tick_rate(), 64.0);
  EXPECT_EQ(parser.players().at(1).name, "bravo");
  EXPECT_EQ(parser.players().at(1).xuid, 76561198000000002ull);
  EXPECT_EQ(parser.players().at(2).name, "charlie");
  EXPECT_TRUE(parser.players().at(2).fake_player);
  for (int32_t tick = 0; tick <= script_.end_tick; ++tick) {
    ASSERT_EQ(rec.ingame.at(tick), static_cast<uint32_t>(1000 + tick));
    for (int p = 0; p < 2; ++p) {
      const Row& r = rec.rows.at({tick, p});
      Waypoint w = PoseAt(script_.moves[static_cast<size_t>(p)], tick);
      ASSERT_NEAR(r.x, w.x, 0.02) << "tick " << tick << " player " << p;
      ASSERT_NEAR(r.y, w.y, 0.02);
      ASSERT_NEAR(r.z, w.z, 0.02);
      ASSERT_LT(AngleGap(r.yaw, w.yaw), 0.01);
      ASSERT_LT(AngleGap(r.pitch, w.pitch), 0.01);
      ASSERT_EQ(r.team, p == 0 ? 2u : 3u);
    }
  }
  EXPECT_EQ(rec.rows.at({100, 1}).health, 100);
  EXPECT_EQ(rec.rows.at({101, 1}).health, 73);
  EXPECT_EQ(rec.rows.at({200, 1}).health, 0);
  // Around the scripted actions, what the game sends with them: the round's
  // pre- and post-start, buys in the freeze time (purchase, pickup, equip),
  // the announcer, the runner's footsteps, the smoke throw's weapon_fire.
  std::vector<std::pair<std::string, int32_t>> want = {
      {"round_prestart", 1},         {"round_start", 1},
      {"round_poststart", 1},        {"item_purchase", 2},
      {"item_pickup", 2},            {"item_equip", 2},
      {"item_purchase", 2},          {"item_pickup", 2},
      {"item_equip", 2},             {"player_footstep", 48},
      {"player_footstep", 53},       {"round_freeze_end", 64},
      {"round_announce_match_start", 64}, {"player_footstep", 95},
      {"weapon_fire", 100},          {"player_hurt", 101},
      {"player_footstep", 106},      {"weapon_fire", 110},
      {"player_blind", 120},         {"player_footstep", 142},
      {"smokegrenade_detonate", 150}, {"player_footstep", 158},
      {"player_footstep", 189},      {"player_death", 200},
      {"round_end", 300},            {"smokegrenade_expired", 350},
      {"round_officially_ended", 380}};
  std::vector<std::pair<std::string, int32_t>> got;
  for (const auto& e : rec.events) {
    if (e.first != "server_cvar") got.push_back(e);
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(rec.death_keys, (std::vector<int>{1, 0, 1}));
}

// Stored as the game stores a recording: the header plain, a game packet's
// events before its tick message and its entity changes, and an empty
// spawn-group frame between the stop frame and the file info.
TEST_F(ForgeMatch, FramesAndPacketsInTheRecordingsOrder) {
  std::ifstream in(path_, std::ios::binary);
  demo::FrameReader reader(demo::StreamSource(in));
  reader.ReadSignature();
  demo::Frame f;
  ASSERT_TRUE(reader.Next(&f));
  EXPECT_EQ(f.command, static_cast<uint32_t>(demo::DemoCommand::kFileHeader));
  EXPECT_FALSE(f.compressed);
  std::vector<uint32_t> tail;
  int packets_with_events = 0;
  while (reader.Next(&f)) {
    tail.push_back(f.command);
    if (f.command != static_cast<uint32_t>(demo::DemoCommand::kPacket)) continue;
    std::vector<InnerMessage> messages;
    SplitPacket(demo::ParsePacketData(f.payload), &messages);
    std::string order;
    for (const InnerMessage& m : messages) order += m.type == demo::kGameEvent ? 'e' : m.type == demo::kNetTick ? 't' : m.type == demo::kSvcPacketEntities ? 'p' : '?';
    ASSERT_EQ(order.substr(order.find_first_not_of('e')), "tp") << "tick " << f.tick;
    packets_with_events += order[0] == 'e';
  }
  EXPECT_GT(packets_with_events, 5);
  ASSERT_GE(tail.size(), 3u);
  EXPECT_EQ(std::vector<uint32_t>(tail.end() - 3, tail.end()),
            (std::vector<uint32_t>{static_cast<uint32_t>(demo::DemoCommand::kStop), static_cast<uint32_t>(demo::DemoCommand::kSpawnGroups),
                                   static_cast<uint32_t>(demo::DemoCommand::kFileInfo)}));
}

TEST_F(ForgeMatch, NpmParserReadsTheSamePositionsAndEvents) {
  std::string oracle = std::string(KORVANE_SOURCE_DIR) + "/tests/oracle";
  if (!std::filesystem::exists(oracle + "/node_modules/@laihoe/demoparser2")) {
    GTEST_SKIP() << "tests/oracle/node_modules is absent: run `npm ci` in tests/oracle to compare with the npm parser";
  }
  std::string cmd = "node " + oracle + "/forge_dump.js " + path_;
  FILE* f = ::popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string out;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  ASSERT_EQ(::pclose(f), 0) << "node failed";
  json j = json::parse(out);
  std::map<std::string, int> slot = {{"76561198000000001", 0}, {"76561198000000002", 1}};
  int compared = 0;
  for (const json& r : j["ticks"]) {
    // The bot is absent: this parser lists no player whose controller has
    // SteamID 0, in the game's own recordings either. Anyone else here would
    // be a stray, such as the template's recording player.
    auto it = slot.find(r["steamid"].get<std::string>());
    ASSERT_NE(it, slot.end()) << "unexpected player " << r["steamid"] << " \"" << r["name"] << "\"";
    int32_t tick = r["tick"].get<int32_t>();
    Waypoint w = PoseAt(script_.moves[static_cast<size_t>(it->second)], tick);
    ASSERT_NEAR(r["x"].get<float>(), w.x, 0.02) << "tick " << tick;
    ASSERT_NEAR(r["y"].get<float>(), w.y, 0.02);
    ASSERT_NEAR(r["z"].get<float>(), w.z, 0.02);
    ASSERT_LT(AngleGap(r["yaw"].get<float>(), w.yaw), 0.01);
    ASSERT_LT(AngleGap(r["pitch"].get<float>(), w.pitch), 0.01);
    ++compared;
  }
  EXPECT_EQ(compared, 2 * (script_.end_tick + 1));
  std::vector<std::string> got;
  for (const json& e : j["events"]) got.push_back(e["name"].get<std::string>() + "@" + std::to_string(e["tick"].get<int>()));
  // This parser derives a round end and start from the rules entity's first
  // state, at tick 0 here as at the first tick of the game's own recordings.
  std::vector<std::string> want = {"round_end@0", "round_start@0", "round_start@1", "round_freeze_end@64", "weapon_fire@100", "player_hurt@101",
                                   "weapon_fire@110", "smokegrenade_detonate@150", "player_death@200", "round_end@300",
                                   "round_officially_ended@380"};
  EXPECT_EQ(got, want);
  for (const json& e : j["events"]) {
    if (e["name"] != "player_death") continue;
    EXPECT_EQ(e["user"], "76561198000000002");
    EXPECT_EQ(e["attacker"], "76561198000000001");
    EXPECT_EQ(e["headshot"], true);
  }
}

TEST(ForgeFullMatch, SameSeedSameMatchWithFullRoundFlow) {
  Script a = FullMatchScript(7), b = FullMatchScript(7);
  ASSERT_EQ(a.actions.size(), b.actions.size());
  EXPECT_EQ(a.end_tick, b.end_tick);
  EXPECT_EQ(a.players.size(), 10u);
  // Seed 7 is won 13:8, in 21 rounds.
  ASSERT_EQ(a.rounds.size(), 21u);
  EXPECT_EQ(a.match_end, a.rounds.back().end);
  double minutes = a.end_tick / 64.0 / 60.0;
  EXPECT_GE(minutes, 40.0);
  EXPECT_LE(minutes, 60.0);
  int swaps = 0, plants = 0, defuses = 0;
  for (const Action& x : a.actions) {
    swaps += x.type == "swap";
    plants += x.type == "bomb" && x.bomb == "planted";
    defuses += x.type == "bomb" && x.bomb == "defused";
  }
  EXPECT_EQ(swaps, 1);
  EXPECT_GT(plants, 0);
  EXPECT_GT(defuses, 0);
}

// The clubs' scores after each round of a generated match, by the sides'
// swaps: club 0 starts as T.
std::vector<std::pair<int, int>> ClubScores(const Script& s) {
  std::vector<std::pair<int, int>> out;
  int a = 0, b = 0;
  bool swapped = false;
  size_t next = 0;
  for (const ScriptRound& r : s.rounds) {
    for (; next < s.actions.size() && s.actions[next].tick < r.start; ++next) swapped ^= s.actions[next].type == "swap";
    ((r.winner == 2) != swapped ? a : b)++;
    out.emplace_back(a, b);
  }
  return out;
}

bool Decided(int a, int b) {
  int high = std::max(a, b), low = std::min(a, b);
  if (high + low <= 24) return high == 13;
  int k = (high + low - 25) / 6;
  return high == 16 + 3 * k && low >= 12 + 3 * k && low <= 14 + 3 * k;
}

// MR12 over many seeds: the match ends with the round that decides it
// (13, or 4 of an overtime's 6 after 12:12, again after 3:3), never before,
// the sides change after 12 rounds and after each overtime's third, and
// some seeds go to overtime (seed 26 among them, 16:12).
TEST(ForgeFullMatch, EveryMatchEndsWhereMR12EndsIt) {
  int overtimes = 0;
  for (uint64_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE(seed);
    Script s = FullMatchScript(seed);
    std::vector<std::pair<int, int>> scores = ClubScores(s);
    for (size_t i = 0; i + 1 < scores.size(); ++i) ASSERT_FALSE(Decided(scores[i].first, scores[i].second)) << i;
    EXPECT_TRUE(Decided(scores.back().first, scores.back().second));
    EXPECT_EQ(s.match_end, s.rounds.back().end);
    int swaps = 0;
    for (const Action& a : s.actions) swaps += a.type == "swap";
    size_t n = s.rounds.size();
    EXPECT_EQ(swaps, 1 + static_cast<int>(n > 27) + static_cast<int>(n > 33) + static_cast<int>(n > 39));
    overtimes += n > 24;
  }
  EXPECT_GT(overtimes, 0);
}

// Keys named in "float_keys" are written float-typed with their value, NaN
// and infinities included, whatever the template declares; the event's
// other keys keep their declared types.
TEST(ForgeFloatKeys, NamedKeysAreWrittenAsFloats) {
  json j = json::parse(kScript);
  j["rounds"][0]["float_keys"] = {{"winner", "inf"}};
  j["actions"][3]["float_keys"] = {{"dmg_health", "nan"}, {"hitgroup", 1e30}};
  Result<Script> script = ParseScript(j);
  ASSERT_TRUE(script.ok()) << script.status().ToString();
  auto t = LoadTemplate(kTemplate);
  ASSERT_TRUE(t.ok()) << t.status().ToString();
  std::string path = (std::filesystem::temp_directory_path() / ("korvane_forge_float_" + std::to_string(::getpid()) + ".dem")).string();
  ASSERT_TRUE(WriteMatch(**t, *script, path).ok());
  for (const std::string& r : testing::StrictReports(path)) ADD_FAILURE() << r;

  struct Keys : demo::DemoHandler {
    void OnGameEvent(const demo::GameEvent& e) override {
      if (e.name != "player_hurt" && e.name != "round_end") return;
      for (const char* key : {"dmg_health", "hitgroup", "health", "winner", "reason"}) {
        if (auto v = e.Get(key)) values[std::string(e.name) + "." + key] = *v;
      }
    }
    std::map<std::string, demo::Value> values;
  } keys;
  std::ifstream in(path, std::ios::binary);
  demo::DemoParser parser(demo::StreamSource(in));
  parser.AddHandler(&keys);
  ASSERT_TRUE(parser.ParseToEnd().ok());
  std::filesystem::remove(path);

  auto& v = keys.values;
  ASSERT_EQ(v.count("player_hurt.dmg_health"), 1u);
  EXPECT_EQ(v["player_hurt.dmg_health"].type, demo::ValueType::kFloat);
  EXPECT_TRUE(std::isnan(v["player_hurt.dmg_health"].f));
  EXPECT_EQ(v["player_hurt.hitgroup"].type, demo::ValueType::kFloat);
  EXPECT_EQ(v["player_hurt.hitgroup"].f, 1e30f);
  EXPECT_EQ(v["round_end.winner"].type, demo::ValueType::kFloat);
  EXPECT_TRUE(std::isinf(v["round_end.winner"].f));
  // Keys left alone keep the template's integer types and scripted values.
  EXPECT_EQ(v["player_hurt.health"].type, demo::ValueType::kInt32);
  EXPECT_EQ(v["player_hurt.health"].i32, 73);
  EXPECT_EQ(v["round_end.reason"].type, demo::ValueType::kInt32);
  EXPECT_EQ(v["round_end.reason"].i32, 9);
}

}  // namespace
}  // namespace korvane::forge
