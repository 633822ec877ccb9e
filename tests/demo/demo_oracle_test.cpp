// Cross-check against an independent parser (the npm package pinned in
// tests/oracle): the player's position, view angles, health and team at every
// tick must agree within float32 precision.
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

#include "demo/demo_parser.h"
#include "demo/demo_test_util.h"

namespace korvane::demo {
namespace {

const std::string kOracleDir = std::string(KORVANE_SOURCE_DIR) + "/tests/oracle";

struct Row {
  float x, y, z, pitch, yaw;
  int64_t health;
  int64_t team;
};

// Runs the oracle script; returns its JSON, or null when it failed.
nlohmann::json RunOracle(const std::string& demo) {
  std::string cmd = "node '" + kOracleDir + "/dump.js' '" + demo + "' 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  if (!pipe) return nullptr;
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe.get())) > 0) out.append(buf, n);
  return nlohmann::json::parse(out, nullptr, false);
}

// Our reading of the player with `steamid`: the state after the last entity
// update of every frame tick.
class TickRecorder : public DemoHandler {
 public:
  TickRecorder(const DemoParser& p, uint64_t steamid) : parser_(p), steamid_(steamid) {}
  void OnEntitiesApplied() override {
    for (const auto& e : parser_.entities().entities()) {
      if (!e || e->class_name() != "CCSPlayerController") continue;
      std::optional<Value> id = e->Get("m_steamID");
      if (!id || id->u64 != steamid_) continue;
      std::optional<testing::PlayerState> s = testing::ReadPlayer(parser_, e->index());
      if (s) rows[parser_.frame_tick()] = {s->x, s->y, s->z, s->pitch, s->yaw, s->health, s->team};
    }
  }
  std::map<int32_t, Row> rows;

 private:
  const DemoParser& parser_;
  uint64_t steamid_;
};

bool Near(double a, double b) { return std::fabs(a - b) <= 1e-6 * std::max(1.0, std::fabs(b)); }

TEST(Oracle, PlayerStateAgreesWithTheIndependentParserAtEveryTick) {
  if (!std::filesystem::exists(kOracleDir + "/node_modules/@laihoe/demoparser2")) {
    GTEST_SKIP() << "oracle not installed: run `npm ci` in tests/oracle";
  }
  int compared_demos = 0;
  for (const char* file : {"14011.dem", "14065.dem", "14090.dem", "14132.dem", "14150_ag2.dem", "14155.dem",
                           "14160.dem"}) {
    SCOPED_TRACE(file);
    nlohmann::json oracle = RunOracle(testing::DemoPath(file));
    if (oracle.is_null() || !oracle.contains("ticks") || oracle["ticks"].empty()) continue;  // it cannot read this one
    ++compared_demos;
    uint64_t steamid = std::stoull(oracle["ticks"][0]["steamid"].get<std::string>());
    std::ifstream in(testing::DemoPath(file), std::ios::binary);
    DemoParser parser(StreamSource(in));
    TickRecorder rec(parser, steamid);
    parser.AddHandler(&rec);
    ASSERT_TRUE(parser.ParseToEnd().ok());
    EXPECT_EQ(parser.header().map_name, oracle["header"]["map_name"].get<std::string>());
    EXPECT_EQ(std::to_string(parser.header().patch_version), oracle["header"]["patch_version"].get<std::string>());
    int mismatches = 0;
    for (const auto& t : oracle["ticks"]) {
      if (t["steamid"].get<std::string>() != std::to_string(steamid) || t["x"].is_null()) continue;
      int32_t tick = t["tick"].get<int32_t>();
      auto it = rec.rows.find(tick);
      if (it == rec.rows.end()) {
        ADD_FAILURE() << "no state of ours at tick " << tick;
        if (++mismatches > 5) break;
        continue;
      }
      const Row& r = it->second;
      bool same = Near(r.x, t["x"].get<double>()) && Near(r.y, t["y"].get<double>()) &&
                  Near(r.z, t["z"].get<double>()) && Near(r.pitch, t["pitch"].get<double>()) &&
                  Near(r.yaw, t["yaw"].get<double>()) && r.health == t["health"].get<int64_t>() &&
                  r.team == t["team"].get<int64_t>();
      if (!same) {
        ADD_FAILURE() << "tick " << tick << ": ours " << r.x << "," << r.y << "," << r.z << " pitch " << r.pitch
                      << " yaw " << r.yaw << " hp " << r.health << " team " << r.team << "; oracle " << t.dump();
        if (++mismatches > 5) break;
      }
    }
  }
  // The pinned version stops with an error on the three deathmatch recordings
  // (their polymorphic game-mode rules); it reads the other four.
  EXPECT_GE(compared_demos, 4);
}

}  // namespace
}  // namespace korvane::demo
