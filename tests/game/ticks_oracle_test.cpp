// Cross-check of `korvane-inspect --ticks` against the independent parser
// pinned in tests/oracle: for every tick and every player it reports, the
// same name, position, view angles, health, team and active weapon.
//
// Needs node and `npm ci` run in tests/oracle; skips with a message otherwise.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "demo/demo_test_util.h"
#include "game/parser.h"

namespace korvane::game {
namespace {

const std::string kOracleDir = std::string(KORVANE_SOURCE_DIR) + "/tests/oracle";
const std::string kInspect = std::string(KORVANE_BINARY_DIR) + "/korvane-inspect";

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
nlohmann::json Oracle(const std::string& demo) {
  std::string script =
      "const {parseTicks} = require(process.argv[1] + \"/node_modules/@laihoe/demoparser2\");"
      "const rows = parseTicks(process.argv[2], [\"X\",\"Y\",\"Z\",\"pitch\",\"yaw\",\"health\",\"team_num\","
      "\"active_weapon_name\"]);"
      "process.stdout.write(JSON.stringify(rows));";
  std::string out = RunCommand("node -e '" + script + "' '" + kOracleDir + "' '" + demo + "' 2>/dev/null");
  return nlohmann::json::parse(out, nullptr, false);
}

bool Near(double a, double b) { return std::fabs(a - b) <= 1e-6 * std::max(1.0, std::fabs(b)); }

TEST(TicksOracle, InspectTicksAgreesWithTheIndependentParserAtEveryTick) {
  if (!std::filesystem::exists(kOracleDir + "/node_modules/@laihoe/demoparser2")) {
    GTEST_SKIP() << "oracle not installed: run `npm ci` in tests/oracle";
  }
  int compared = 0;
  for (const char* file : {"14065.dem", "14132.dem", "14155.dem", "14160.dem"}) {
    SCOPED_TRACE(file);
    std::string demo = demo::testing::DemoPath(file);
    nlohmann::json oracle = Oracle(demo);
    ASSERT_TRUE(oracle.is_array() && !oracle.empty()) << "the oracle could not read " << file;
    // Ours by (tick, steamid). The oracle lists humans only; bots share
    // steamid 0 and are checked by the game state tests instead.
    std::map<std::pair<int64_t, std::string>, nlohmann::json> ours;
    std::istringstream lines(RunCommand("'" + kInspect + "' --ticks '" + demo + "'"));
    std::string line;
    size_t humans = 0;
    while (std::getline(lines, line)) {
      nlohmann::json row = nlohmann::json::parse(line, nullptr, false);
      ASSERT_TRUE(row.is_object()) << line;
      if (row["steamid"] == "0") continue;
      ++humans;
      ours[{row["tick"].get<int64_t>(), row["steamid"].get<std::string>()}] = row;
    }
    EXPECT_EQ(humans, oracle.size());
    int mismatches = 0;
    for (const auto& t : oracle) {
      std::pair<int64_t, std::string> key{t["tick"].get<int64_t>(), t["steamid"].get<std::string>()};
      auto it = ours.find(key);
      bool same = it != ours.end();
      if (same) {
        const nlohmann::json& r = it->second;
        same = r["name"] == t["name"] && Near(r["x"].get<double>(), t["X"].get<double>()) &&
               Near(r["y"].get<double>(), t["Y"].get<double>()) && Near(r["z"].get<double>(), t["Z"].get<double>()) &&
               Near(r["yaw"].get<double>(), t["yaw"].get<double>()) &&
               Near(r["pitch"].get<double>(), t["pitch"].get<double>()) && r["health"] == t["health"] &&
               r["team"] == t["team_num"] && r["weapon"] == t["active_weapon_name"];
      }
      if (!same) {
        ADD_FAILURE() << "tick " << key.first << ": ours " << (it == ours.end() ? "none" : it->second.dump())
                      << "; oracle " << t.dump();
        if (++mismatches > 5) break;
      }
    }
    ++compared;
  }
  EXPECT_EQ(compared, 4);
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
  std::string script =
      "const {parseEvents} = require(process.argv[1] + \"/node_modules/@laihoe/demoparser2\");"
      "process.stdout.write(JSON.stringify(parseEvents(process.argv[2], [\"round_freeze_end\"])));";
  nlohmann::json oracle =
      nlohmann::json::parse(RunCommand("node -e '" + script + "' '" + kOracleDir + "' '" + demo + "' 2>/dev/null"),
                            nullptr, false);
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
