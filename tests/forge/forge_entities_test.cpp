// Forged entities are as full as the game's: every class the forge
// instantiates carries, across the forged file, at least every property the
// template's own entities of that class carry at the end of its recording.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "demo/demo_parser.h"
#include "forge/strict_read.h"
#include "match_writer.h"
#include "script.h"
#include "template_demo.h"

namespace korvane::forge {
namespace {

using nlohmann::json;

const char* kTemplate = KORVANE_DEMOS_DIR "/14160.dem";

// Weapons of classes the template's recording has (knives, the two default
// pistols, the bomb) beside players, teams and the rules entity.
const char* kScript = R"({
 "map": "de_dust2", "tickrate": 64, "start_tick": 1000, "end_tick": 200,
 "players": [{"name": "alpha", "steamid": "76561198000000001", "team": 2},
             {"name": "bravo", "steamid": "76561198000000002", "team": 3},
             {"name": "charlie", "bot": true, "team": 3}],
 "rounds": [{"start": 1, "freeze_end": 40, "end": 190, "winner": 2, "reason": 9, "official_end": 199}],
 "moves": [{"player": 0, "tick": 0, "x": -600, "y": -800, "z": 170},
           {"player": 0, "tick": 200, "x": -300, "y": -500, "z": 170},
           {"player": 1, "tick": 0, "x": 250, "y": 2350, "z": -120},
           {"player": 2, "tick": 0, "x": 300, "y": 2300, "z": -120}],
 "actions": [{"tick": 2, "type": "give", "player": 0, "weapon": "knife_t"},
             {"tick": 2, "type": "give", "player": 0, "weapon": "glock"},
             {"tick": 2, "type": "give", "player": 0, "weapon": "c4"},
             {"tick": 2, "type": "give", "player": 1, "weapon": "knife"},
             {"tick": 2, "type": "give", "player": 1, "weapon": "hkp2000"},
             {"tick": 2, "type": "give", "player": 2, "weapon": "hkp2000"}]})";

using NameSets = std::map<std::string, std::set<std::string>>;

// A property name with list positions folded ("m_aPlayers.0003" ->
// "m_aPlayers.#"): lists differ in length between matches, not in make-up.
std::string Folded(const std::string& name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    size_t digits_end = std::min(name.find_first_not_of("0123456789", i + 1), name.size());
    if (name[i] == '.' && digits_end == i + 5) {
      out += ".#";
      i += 5;
    } else {
      out += name[i++];
    }
  }
  return out;
}

void Collect(const demo::DemoParser& p, NameSets* sets) {
  for (const auto& e : p.entities().entities()) {
    if (!e) continue;
    std::set<std::string>& names = (*sets)[e->class_name()];
    e->ForEachProperty([&](const std::string& name, const demo::Value&) { names.insert(Folded(name)); });
  }
}

// The template's classes and names at the end of its recording.
NameSets TemplateNames() {
  std::ifstream in(kTemplate, std::ios::binary);
  demo::DemoParser p(demo::StreamSource(in));
  EXPECT_TRUE(p.ParseToEnd().ok());
  NameSets sets;
  Collect(p, &sets);
  return sets;
}

// The forged file's classes and names over all its packets.
NameSets ForgedNames(const std::string& path) {
  struct Every : demo::DemoHandler {
    const demo::DemoParser& p;
    NameSets sets;
    explicit Every(const demo::DemoParser& p) : p(p) {}
    void OnFrameEnd(uint32_t command, int32_t) override {
      if (command == static_cast<uint32_t>(demo::DemoCommand::kPacket)) Collect(p, &sets);
    }
  };
  std::ifstream in(path, std::ios::binary);
  demo::DemoParser p(demo::StreamSource(in));
  Every every(p);
  p.AddHandler(&every);
  EXPECT_TRUE(p.ParseToEnd().ok());
  return every.sets;
}

TEST(ForgeEntities, EveryForgedClassCarriesEveryPropertyOfTheTemplates) {
  Result<Script> s = ParseScript(json::parse(kScript));
  ASSERT_TRUE(s.ok()) << s.status().ToString();
  auto t = LoadTemplate(kTemplate);
  ASSERT_TRUE(t.ok()) << t.status().ToString();
  std::string path = (std::filesystem::temp_directory_path() / ("korvane_forge_entities_" + std::to_string(::getpid()) + ".dem")).string();
  ASSERT_TRUE(WriteMatch(**t, *s, path).ok());
  for (const std::string& r : testing::StrictReports(path)) ADD_FAILURE() << r;
  NameSets forged = ForgedNames(path), real = TemplateNames();
  std::filesystem::remove(path);

  std::set<std::string> compared;
  for (const auto& [cls, names] : forged) {
    auto r = real.find(cls);
    if (r == real.end()) continue;
    compared.insert(cls);
    std::vector<std::string> missing;
    for (const std::string& n : r->second) {
      if (!names.count(n)) missing.push_back(n);
    }
    EXPECT_TRUE(missing.empty()) << cls << " lacks " << missing.size() << " properties, first " << missing.front();
  }
  for (const char* cls : {"CCSPlayerController", "CCSPlayerPawn", "CCSTeam", "CCSGameRulesProxy", "CKnife", "CWeaponGlock",
                          "CWeaponHKP2000", "CC4"}) {
    EXPECT_TRUE(compared.count(cls)) << cls << " not compared";
  }
}

}  // namespace
}  // namespace korvane::forge
