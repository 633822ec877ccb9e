// Who is in a forged demo: bots presented as the game presents them in the
// template's own recording, and no trace of the template's recording player
// in the controller baseline.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "demo/bit_reader.h"
#include "demo/demo_parser.h"
#include "demo/field_path.h"
#include "forge/strict_read.h"
#include "match_writer.h"
#include "script.h"
#include "template_demo.h"

namespace korvane::forge {
namespace {

using nlohmann::json;

const char* kTemplate = KORVANE_DEMOS_DIR "/14160.dem";

// How one player shows up: the player info entry and the controller.
struct Presence {
  std::string name;
  uint64_t xuid = 0, steam_id = 0, controller_steam_id = 0;
  bool fake = false, hltv = false;
  int64_t difficulty = -2;
};

// Every player of a demo as seen a few packets in.
std::map<int, Presence> PlayersOf(const std::string& path) {
  struct Grab : demo::DemoHandler {
    const demo::DemoParser& p;
    std::map<int, Presence> out;
    int packets = 0;
    explicit Grab(const demo::DemoParser& p) : p(p) {}
    void OnFrameEnd(uint32_t command, int32_t) override {
      if (command != static_cast<uint32_t>(demo::DemoCommand::kPacket) || ++packets != 5) return;
      for (const auto& [slot, info] : p.players()) {
        Presence& x = out[slot];
        x = {info.name, info.xuid, info.steam_id, 0, info.fake_player, info.is_hltv, -2};
        if (const demo::Entity* c = p.entity(slot + 1)) {
          if (auto v = c->Get("m_steamID")) x.controller_steam_id = v->u64;
          if (auto v = c->Get("m_iPawnBotDifficulty")) v->AsInteger(&x.difficulty);
        }
      }
    }
  };
  std::ifstream in(path, std::ios::binary);
  demo::DemoParser parser(demo::StreamSource(in));
  Grab g(parser);
  parser.AddHandler(&g);
  EXPECT_TRUE(parser.ParseToEnd().ok());
  return g.out;
}

// A controller's properties as its class baseline gives them.
std::map<std::string, std::string> ControllerBaseline(const TemplateDemo& t) {
  int32_t id = t.class_ids.at("CCSPlayerController");
  demo::ServerClass cls;
  cls.name = "CCSPlayerController";
  cls.serializer = t.SerializerOf(cls.name);
  demo::Entity e(0, 0, &cls);
  demo::BitReader r(t.baselines.at(id));
  std::vector<demo::FieldPath> paths;
  demo::ReadFieldPaths(r, &paths);
  uint64_t budget = uint64_t{1} << 23;
  for (const demo::FieldPath& p : paths) e.ApplyUpdate(p, r, &budget);
  std::map<std::string, std::string> out;
  e.ForEachProperty([&](const std::string& name, const demo::Value& v) { out[name] = v.ToJson(); });
  return out;
}

class ForgeRoster : public ::testing::Test {
 protected:
  void SetUp() override {
    // Bots between humans, so a bot's ordinal differs from its slot.
    json j = {{"end_tick", 20},
              {"players", json::array({{{"name", "Ann"}, {"steamid", "76561198000000011"}},
                                       {{"name", "Kappa"}, {"bot", true}},
                                       {{"name", "Ben"}, {"steamid", "76561198000000012"}, {"team", 3}},
                                       {{"name", "Zed"}, {"bot", true}, {"team", 3}}})}};
    Result<Script> s = ParseScript(j);
    ASSERT_TRUE(s.ok()) << s.status().ToString();
    auto t = LoadTemplate(kTemplate);
    ASSERT_TRUE(t.ok()) << t.status().ToString();
    template_ = std::move(*t);
    path_ = (std::filesystem::temp_directory_path() / ("korvane_forge_roster_" + std::to_string(::getpid()) + ".dem")).string();
    ASSERT_TRUE(WriteMatch(*template_, *s, path_).ok());
    for (const std::string& r : testing::StrictReports(path_)) ADD_FAILURE() << r;
  }
  void TearDown() override { std::filesystem::remove(path_); }

  std::unique_ptr<TemplateDemo> template_;
  std::string path_;
};

TEST_F(ForgeRoster, BotsLookLikeTheRecordedGamesBots) {
  // The template's recording has nine bots (and the recorder, a fake player too).
  std::map<int, Presence> real = PlayersOf(kTemplate);
  std::vector<Presence> real_bots;
  uint64_t first_fake = 0;
  for (const auto& [slot, p] : real) {
    if (!p.fake) continue;
    if (first_fake == 0) first_fake = p.steam_id;
    if (!p.hltv) real_bots.push_back(p);
  }
  ASSERT_GE(real_bots.size(), 2u) << "the template should have bots to learn from";
  std::map<int, Presence> forged = PlayersOf(path_);
  ASSERT_EQ(forged.size(), 4u);
  int ordinal = 0;
  for (int slot : {1, 3}) {
    const Presence& bot = forged.at(slot);
    const Presence& like = real_bots[static_cast<size_t>(ordinal)];
    EXPECT_TRUE(bot.fake) << bot.name;
    EXPECT_FALSE(bot.hltv);
    EXPECT_EQ(bot.xuid, like.xuid) << bot.name;
    EXPECT_EQ(bot.controller_steam_id, like.controller_steam_id) << bot.name;
    EXPECT_EQ(bot.difficulty, like.difficulty) << bot.name;
    // Bot SteamIDs count up from the first fake player's, in slot order.
    EXPECT_EQ(bot.steam_id - first_fake, like.steam_id - first_fake) << bot.name;
    ++ordinal;
  }
  EXPECT_EQ(forged.at(1).name, "Kappa");
  for (int slot : {0, 2}) {
    const Presence& human = forged.at(slot);
    EXPECT_FALSE(human.fake);
    EXPECT_EQ(human.xuid, human.steam_id);
    EXPECT_EQ(human.controller_steam_id, human.steam_id);
    EXPECT_EQ(human.difficulty, real.at(0).difficulty) << "a human's difficulty as the recording player's";
  }
}

TEST_F(ForgeRoster, ControllerBaselineLosesOnlyTheRecordingPlayer) {
  std::map<std::string, std::string> before = ControllerBaseline(*template_);
  auto forged = LoadTemplate(path_);
  ASSERT_TRUE(forged.ok()) << forged.status().ToString();
  std::map<std::string, std::string> after = ControllerBaseline(**forged);
  const char* identity[] = {"m_iszPlayerName", "m_steamID",         "m_hPawn",
                            "m_hPlayerPawn",   "m_hObserverPawn",   "m_szCrosshairCodes",
                            "m_hOriginalControllerOfCurrentPawn"};
  ASSERT_TRUE(before.count("m_steamID")) << "the template's baseline should name its player";
  for (const char* name : identity) {
    EXPECT_FALSE(after.count(name)) << name;
    before.erase(name);
  }
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace korvane::forge
