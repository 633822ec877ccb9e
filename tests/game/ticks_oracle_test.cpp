// Cross-check of `korvane-inspect --ticks` against the independent parser
// pinned in tests/oracle: for every tick and every player it reports, the
// same name, position, view angles, health, team, active weapon, armour,
// money, the active weapon's ammunition, helmet, defuse kit and the carried
// items, on the real recordings and on a
// forged match whose money and ammunition change.
//
// Needs node and `npm ci` run in tests/oracle; skips with a message otherwise.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "demo/demo_test_util.h"
#include "game/parser.h"

namespace korvane::game {
namespace {

const std::string kOracleDir = std::string(KORVANE_SOURCE_DIR) + "/tests/oracle";
const std::string kInspect = std::string(KORVANE_BINARY_DIR) + "/korvane-inspect";
const std::string kForge = std::string(KORVANE_BINARY_DIR) + "/korvane-forge";

std::string RunCommand(const std::string& cmd) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  std::string out;
  if (!pipe) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe.get())) > 0) out.append(buf, n);
  return out;
}

// The oracle's per-tick extraction as a JSON array of rows, or null when it
// cannot read the demo.
nlohmann::json Oracle(const std::string& demo, const std::vector<int64_t>& ticks) {
  std::string script =
      "const {parseTicks} = require(process.argv[1] + \"/node_modules/@laihoe/demoparser2\");"
      "const ticks = JSON.parse(process.argv[3]);"
      "const rows = parseTicks(process.argv[2], [\"X\",\"Y\",\"Z\",\"pitch\",\"yaw\",\"health\",\"team_num\","
      "\"active_weapon_name\",\"armor_value\",\"balance\",\"active_weapon_ammo\",\"has_helmet\",\"has_defuser\","
      "\"inventory\"], ticks.length ? ticks : undefined);"
      "process.stdout.write(JSON.stringify(rows));";
  std::string out = RunCommand("node -e '" + script + "' '" + kOracleDir + "' '" + demo + "' '" +
                               nlohmann::json(ticks).dump() + "' 2>/dev/null");
  return nlohmann::json::parse(out, nullptr, false);
}

// The frame tick a `--ticks` line starts with ({"tick":N,...), or -1.
// The independent parser's events of the named kinds (`names`: a JSON array
// of strings); a value that is not an array when it fails.
nlohmann::json OracleEvents(const std::string& demo, const std::string& names) {
  std::string script =
      "const {parseEvents} = require(process.argv[1] + \"/node_modules/@laihoe/demoparser2\");"
      "process.stdout.write(JSON.stringify(parseEvents(process.argv[2], JSON.parse(process.argv[3]))));";
  return nlohmann::json::parse(
      RunCommand("node -e '" + script + "' '" + kOracleDir + "' '" + demo + "' '" + names + "' 2>/dev/null"), nullptr,
      false);
}

int64_t LineTick(const std::string& line) {
  static const std::string kPrefix = "{\"tick\":";
  if (line.compare(0, kPrefix.size(), kPrefix) != 0) return -1;
  return std::strtoll(line.c_str() + kPrefix.size(), nullptr, 10);
}

// The oracle names the two default knives by their item names; ours, as
// the game's own weapon names do, calls both "Knife".
nlohmann::json OracleWeapon(const nlohmann::json& name) {
  if (name == "knife" || name == "knife_t") return "Knife";
  return name;
}

// The carried items as a sorted list of names, knives named as ours.
std::vector<std::string> ItemNames(const nlohmann::json& items) {
  std::vector<std::string> out;
  if (!items.is_array()) return out;
  for (const auto& i : items) out.push_back(OracleWeapon(i).get<std::string>());
  std::sort(out.begin(), out.end());
  return out;
}

bool Near(double a, double b) { return std::fabs(a - b) <= 1e-6 * std::max(1.0, std::fabs(b)); }

// Compares every row of the oracle with ours; returns the rows compared, and
// the set of (armour, money, ammo) readings seen, so a caller can tell the
// comparison met changing values.
// `ticks` limits both readings to those frame ticks (all when empty). A row
// the oracle lists without a pawn (a disconnected player's controller) must
// be missing from ours; `holes` counts them.
// `gear`, when given, receives the (helmet, kit, items) readings.
size_t CompareTicks(const std::string& demo, std::set<std::string>* readings, const std::vector<int64_t>& ticks = {},
                    size_t* holes = nullptr, std::set<std::string>* gear = nullptr) {
  nlohmann::json oracle = Oracle(demo, ticks);
  std::set<int64_t> wanted(ticks.begin(), ticks.end());
  EXPECT_TRUE(oracle.is_array() && !oracle.empty()) << "the oracle could not read " << demo;
  if (!oracle.is_array()) return 0;
  // Ours by (tick, steamid). The oracle lists humans only; bots share
  // steamid 0 and are checked by the game state tests instead.
  std::map<std::pair<int64_t, std::string>, nlohmann::json> ours;
  std::istringstream lines(RunCommand("'" + kInspect + "' --ticks '" + demo + "'"));
  std::string line;
  size_t humans = 0;
  while (std::getline(lines, line)) {
    if (!wanted.empty() && !wanted.count(LineTick(line))) continue;
    nlohmann::json row = nlohmann::json::parse(line, nullptr, false);
    EXPECT_TRUE(row.is_object()) << line;
    if (!row.is_object() || row["steamid"] == "0") continue;
    ++humans;
    ours[{row["tick"].get<int64_t>(), row["steamid"].get<std::string>()}] = row;
  }
  size_t pawnless = 0;
  for (const auto& t : oracle) pawnless += t["X"].is_null();
  EXPECT_EQ(humans, oracle.size() - pawnless);
  if (holes) *holes = pawnless;
  int mismatches = 0;
  size_t compared = 0;
  for (const auto& t : oracle) {
    std::pair<int64_t, std::string> key{t["tick"].get<int64_t>(), t["steamid"].get<std::string>()};
    auto it = ours.find(key);
    if (t["X"].is_null()) {
      EXPECT_TRUE(it == ours.end()) << "a row for a player without a pawn: " << it->second.dump();
      continue;
    }
    bool same = it != ours.end();
    if (same) {
      const nlohmann::json& r = it->second;
      same = r["name"] == t["name"] && Near(r["x"].get<double>(), t["X"].get<double>()) &&
             Near(r["y"].get<double>(), t["Y"].get<double>()) && Near(r["z"].get<double>(), t["Z"].get<double>()) &&
             Near(r["yaw"].get<double>(), t["yaw"].get<double>()) &&
             Near(r["pitch"].get<double>(), t["pitch"].get<double>()) && r["health"] == t["health"] &&
             r["team"] == t["team_num"] && r["weapon"] == OracleWeapon(t["active_weapon_name"]) && r["armor"] == t["armor_value"] &&
             r["money"] == t["balance"] && r["ammo"] == t["active_weapon_ammo"] && r["helmet"] == t["has_helmet"] &&
             r["kit"] == t["has_defuser"] && ItemNames(r["items"]) == ItemNames(t["inventory"]);
      readings->insert(r["armor"].dump() + "/" + r["money"].dump() + "/" + r["ammo"].dump());
      if (gear) gear->insert(r["helmet"].dump() + "/" + r["kit"].dump() + "/" + nlohmann::json(ItemNames(r["items"])).dump());
    }
    if (!same) {
      ADD_FAILURE() << "tick " << key.first << ": ours " << (it == ours.end() ? "none" : it->second.dump())
                    << "; oracle " << t.dump();
      if (++mismatches > 5) break;
    }
    ++compared;
  }
  return compared;
}

TEST(TicksOracle, InspectTicksAgreesWithTheIndependentParserAtEveryTick) {
  if (!std::filesystem::exists(kOracleDir + "/node_modules/@laihoe/demoparser2")) {
    GTEST_SKIP() << "oracle not installed: run `npm ci` in tests/oracle";
  }
  std::set<std::string> readings;
  for (const char* file : {"14065.dem", "14132.dem", "14155.dem", "14160.dem"}) {
    SCOPED_TRACE(file);
    EXPECT_GT(CompareTicks(demo::testing::DemoPath(file), &readings), 100u);
  }
  // The recordings hold a bomb carrier and a pistol: no ammunition and 13.
  EXPECT_EQ(readings, (std::set<std::string>{"0/800/0", "0/800/13"}));
}

TEST(TicksOracle, ForgedArmourMoneyAndAmmunitionAgreeWithTheIndependentParser) {
  if (!std::filesystem::exists(kOracleDir + "/node_modules/@laihoe/demoparser2")) {
    GTEST_SKIP() << "oracle not installed: run `npm ci` in tests/oracle";
  }
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("korvane_ticks_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "script.json") << R"({
 "map": "de_mirage", "tickrate": 64, "start_tick": 1000, "end_tick": 200,
 "players": [{"name": "alpha", "steamid": "76561198000000001", "team": 2},
             {"name": "bravo", "steamid": "76561198000000002", "team": 3}],
 "rounds": [{"start": 1, "freeze_end": 64, "end": 180, "winner": 2, "reason": 9, "official_end": 190}],
 "moves": [{"player": 0, "tick": 0, "x": 0, "y": 0, "z": 170}, {"player": 1, "tick": 0, "x": 250, "y": 2350, "z": -120}],
 "actions": [{"tick": 2, "type": "give", "player": 0, "weapon": "ak47"},
             {"tick": 2, "type": "give", "player": 1, "weapon": "usp_silencer"},
             {"tick": 20, "type": "state", "player": 0, "key": "controller:m_pInGameMoneyServices.m_iAccount", "value": 4150},
             {"tick": 30, "type": "state", "player": 1, "key": "m_ArmorValue", "value": 100},
             {"tick": 40, "type": "state", "player": 0, "key": "weapon:m_iClip1", "value": 17},
             {"tick": 100, "type": "hurt", "player": 0, "victim": 1, "damage": 27, "armor": 13, "hitgroup": 2, "weapon": "ak47"}]})";
  std::string demo = (dir / "forged.dem").string();
  ASSERT_EQ(std::system(("'" + kForge + "' '" + (dir / "script.json").string() + "' '" +
                         demo::testing::DemoPath("14160.dem") + "' '" + demo + "' >/dev/null").c_str()),
            0);
  std::set<std::string> readings;
  EXPECT_EQ(CompareTicks(demo, &readings), 2u * 201u);
  std::filesystem::remove_all(dir);
  // The USP-S holds twelve rounds.
  for (const char* r : {"0/4150/17", "100/800/12", "87/800/12"}) EXPECT_EQ(readings.count(r), 1u) << r;
}

// The seeded full match: money moved by buys, rewards and the loss streak,
// clips emptied by shots and refilled by reloads, and one player who leaves
// and comes back. Both readers agree once a second over the whole match and
// at every tick around the leaving and the return.
TEST(TicksOracle, ForgedFullMatchAgreesWithTheIndependentParser) {
  if (!std::filesystem::exists(kOracleDir + "/node_modules/@laihoe/demoparser2")) {
    GTEST_SKIP() << "oracle not installed: run `npm ci` in tests/oracle";
  }
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("korvane_full_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string demo = (dir / "full.dem").string();
  ASSERT_EQ(std::system(("'" + kForge + "' --full-match 7 '" + demo::testing::DemoPath("14160.dem") + "' '" + demo +
                         "' >/dev/null").c_str()),
            0);
  // The leaving and the return, by their events.
  nlohmann::json events = OracleEvents(demo, R"(["player_disconnect", "player_connect_full"])");
  ASSERT_TRUE(events.is_array() && events.size() == 2) << events.dump();
  EXPECT_EQ(events[0]["user_steamid"], events[1]["user_steamid"]);
  int64_t left = events[0]["tick"].get<int64_t>(), back = events[1]["tick"].get<int64_t>();
  ASSERT_LT(left, back);
  std::vector<int64_t> ticks;
  for (int64_t t = 0; t < left - 128; t += 64) ticks.push_back(t);
  for (int64_t t = left - 128; t <= left + 128; ++t) ticks.push_back(t);
  for (int64_t t = left + 192; t < back - 128; t += 64) ticks.push_back(t);
  for (int64_t t = back - 128; t <= back + 128; ++t) ticks.push_back(t);
  for (int64_t t = back + 192; t < 200000; t += 64) ticks.push_back(t);
  std::set<std::string> readings, gear;
  size_t holes = 0;
  EXPECT_GT(CompareTicks(demo, &readings, ticks, &holes, &gear), 10000u);
  std::filesystem::remove_all(dir);
  // The player is away from the tick it leaves to the tick it is back.
  EXPECT_EQ(holes, static_cast<size_t>(129 + (back - 128 - (left + 192) + 63) / 64 + 128));
  std::set<std::string> money, ammo;
  for (const std::string& r : readings) {
    money.insert(r.substr(r.find('/') + 1, r.rfind('/') - r.find('/') - 1));
    ammo.insert(r.substr(r.rfind('/') + 1));
  }
  EXPECT_GE(money.size(), 40u);
  EXPECT_GE(ammo.size(), 15u);
  // Helmets and kits bought and lost (the forge buys the kit after the
  // helmet), and many loadouts.
  std::set<std::string> helmet_kit;
  for (const std::string& g : gear) helmet_kit.insert(g.substr(0, g.find('[')));
  EXPECT_EQ(helmet_kit, (std::set<std::string>{"false/false/", "true/false/", "true/true/"}));
  EXPECT_GE(gear.size(), 20u);
}

// A recording sends a tick's events ahead of that tick's tick message. The
// independent parser numbers an event with the recording tick of the packet
// it came in; ours must carry that packet's in-game tick (the one its tick
// message announces), not the previous packet's.
class FreezeEndTicks : public GameHandler {
 public:
  explicit FreezeEndTicks(const GameParser& game) : game_(game) {}
  void OnRoundFreezeEnd(const RoundFreezeEnd&) override {
    seen.emplace_back(game_.frame_tick(), game_.ingame_tick());
  }
  std::vector<std::pair<int32_t, uint32_t>> seen;  // (recording tick, in-game tick)

 private:
  const GameParser& game_;
};

TEST(TicksOracle, EventsCarryTheTickOfThePacketTheyCameIn) {
  if (!std::filesystem::exists(kOracleDir + "/node_modules/@laihoe/demoparser2")) {
    GTEST_SKIP() << "oracle not installed: run `npm ci` in tests/oracle";
  }
  std::string demo = demo::testing::DemoPath("14065.dem");
  nlohmann::json oracle = OracleEvents(demo, R"(["round_freeze_end"])");
  ASSERT_TRUE(oracle.is_array() && oracle.size() == 1) << oracle.dump();

  std::ifstream in(demo, std::ios::binary);
  GameParser game(demo::StreamSource(in));
  FreezeEndTicks rec(game);
  game.AddHandler(&rec);
  std::map<int32_t, uint32_t> after_frame;  // in-game tick once each recording tick is read
  for (;;) {
    Result<bool> more = game.ParseNextFrame();
    ASSERT_TRUE(more.ok()) << more.status().ToString();
    if (!*more) break;
    after_frame[game.frame_tick()] = game.ingame_tick();
  }
  ASSERT_EQ(rec.seen.size(), 1u);
  EXPECT_EQ(rec.seen[0].first, oracle[0]["tick"].get<int32_t>());
  EXPECT_EQ(rec.seen[0].second, after_frame.at(rec.seen[0].first));
  EXPECT_EQ(rec.seen[0].second, 1952u);
}

}  // namespace
}  // namespace korvane::game
