// Line-up catalogs to throw plans: the three sources, the moving-throw, jump,
// crouch and strength rules, the bounds and the number format.
#include "app/practice/lineups.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

namespace korvane::app::practice {
namespace {

class LineupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("korvane-lineups-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_ / "maps");
    std::filesystem::create_directories(root_ / "web" / "practice");
    folders_ = {(root_ / "maps").string(), (root_ / "web").string()};
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  static nlohmann::json Entry(const std::string& id, nlohmann::json extra) {
    nlohmann::json e = {{"ID", id},
                        {"Map", "de_mirage"},
                        {"Kind", "smoke"},
                        {"Setup", ""},
                        {"AimNote", ""},
                        {"Stand", {{"X", -1000.5}, {"Y", 250}, {"Z", -167.96875}}},
                        {"Pitch", -12.25},
                        {"Yaw", 135}};
    for (auto& [k, v] : extra.items()) e[k] = v;
    return e;
  }
  void WriteCatalog(const std::filesystem::path& path, const nlohmann::json& entries) {
    std::ofstream(path) << nlohmann::json{{"Lineups", entries}}.dump();
  }
  Result<ThrowPlan> Lookup(const std::string& source, const std::string& id, const std::string& map = "de_mirage") {
    return LookupPracticeThrow(folders_, map, source, id);
  }

  std::filesystem::path root_;
  CatalogFolders folders_;
};

struct Want {
  int status = 0;  // 0: a plan
  const char* message = "";
  bool jump = false;
  bool crouch = false;
  const char* strength = "full";
};

TEST_F(LineupsTest, OfficialAndCommunityRules) {
  struct Case {
    const char* id;
    nlohmann::json extra;
    Want want;
  };
  const char* kMoving = "这个点位需要移动出手，请按点位说明在游戏内练习";
  const char* kPose = "点位缺少有效的站位或瞄准参数";
  const Case cases[] = {
      {"plain", nlohmann::json::object(), {}},
      {"jump-throw", {{"Setup", "Jump throw"}}, {0, "", true, false, "full"}},
      {"jump-flag", {{"Jump", true}}, {0, "", true, false, "full"}},
      {"run-jump", {{"Setup", "run + jump throw"}}, {400, kMoving}},
      {"walk-throw", {{"AimNote", "walk-throw at the antenna"}}, {400, kMoving}},
      {"strafe", {{"Setup", "Strafing left"}}, {400, kMoving}},
      {"w-plus", {{"Setup", "W + jump throw"}}, {400, kMoving}},
      {"runboost", {{"Setup", "running on the box"}}, {}},
      {"right", {{"AimNote", "Right-click"}}, {0, "", false, false, "light"}},
      {"both", {{"AimNote", "left and right click"}}, {0, "", false, false, "medium"}},
      {"middle", {{"Setup", "middle-click"}}, {0, "", false, false, "medium"}},
      {"crouch", {{"Setup", "Crouch in the corner"}}, {0, "", false, true, "full"}},
      {"duck", {{"AimNote", "duck and right click"}}, {0, "", false, true, "light"}},
      {"pitch-89.5", {{"Pitch", 89.5}}, {400, kPose}},
      {"pitch-89", {{"Pitch", -89}}, {}},
      {"yaw-360", {{"Yaw", 360}}, {}},
      {"yaw-360.5", {{"Yaw", -360.5}}, {400, kPose}},
      {"no-stand", {{"Stand", nullptr}}, {400, kPose}},
      {"no-yaw", {{"Yaw", nullptr}}, {400, kPose}},
      {"far", {{"Stand", {{"X", 30000.5}, {"Y", 0}, {"Z", 0}}}}, {400, kPose}},
      {"kind", {{"Kind", "knife"}}, {400, "该道具没有已知的实机出手方式"}},
  };
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& c : cases) entries.push_back(Entry(c.id, c.extra));
  WriteCatalog(root_ / "maps" / "official-lineups.json", entries);
  WriteCatalog(root_ / "web" / "practice" / "community-lineups.json", entries);
  for (const char* source : {"official", "community"}) {
    for (const auto& c : cases) {
      auto plan = Lookup(source, c.id);
      SCOPED_TRACE(std::string(source) + " " + c.id);
      if (c.want.status != 0) {
        ASSERT_FALSE(plan.ok());
        EXPECT_EQ(plan.status().http_status(), c.want.status);
        EXPECT_EQ(plan.status().message(), c.want.message);
        continue;
      }
      ASSERT_TRUE(plan.ok()) << plan.status().ToString();
      EXPECT_EQ(plan->jump, c.want.jump);
      EXPECT_EQ(plan->crouch, c.want.crouch);
      EXPECT_EQ(plan->strength, c.want.strength);
      EXPECT_EQ(plan->weapon, "smokegrenade");
    }
  }
  auto plain = Lookup("official", "plain");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->position, "-1000.50000 250.00000 -165.96875");
  EXPECT_EQ(plain->angles, "-12.25000 135.00000 0");
}

TEST_F(LineupsTest, Cs2utilNeedsNativeStandingOrCrouching) {
  const char* kExtra = "这条点位需要额外的移动、出手或环境条件，请按来源说明练习";
  struct Case {
    const char* id;
    nlohmann::json extra;
    Want want;
  };
  const Case cases[] = {
      {"stand", {{"Native", true}, {"Movement", "standing"}, {"Strength", "light"}}, {0, "", false, false, "light"}},
      {"crouch-jump",
       {{"Native", true}, {"Movement", "crouching"}, {"Strength", "medium"}, {"Jump", true}},
       {0, "", true, true, "medium"}},
      {"not-native", {{"Native", false}, {"Movement", "standing"}, {"Strength", "full"}}, {400, kExtra}},
      {"running", {{"Native", true}, {"Movement", "running"}, {"Strength", "full"}}, {400, kExtra}},
      {"strength", {{"Native", true}, {"Movement", "standing"}, {"Strength", "hard"}}, {400, kExtra}},
      // The setup text is not read for this source.
      {"setup", {{"Native", true}, {"Movement", "standing"}, {"Strength", "full"}, {"Setup", "run + jump throw"}},
       {0, "", false, false, "full"}},
  };
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& c : cases) entries.push_back(Entry(c.id, c.extra));
  // Keys in other cases are the same fields.
  nlohmann::json lower = {{"id", "lower"}, {"map", "de_mirage"}, {"kind", "incendiary"},
                          {"stand", {{"x", 1}, {"y", 2}, {"z", 3}}}, {"pitch", 0}, {"yaw", -90},
                          {"native", true}, {"movement", "standing"}, {"strength", "full"}};
  entries.push_back(lower);
  WriteCatalog(root_ / "maps" / "cs2util-lineups-de_mirage.json", entries);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto plan = Lookup("cs2util", c.id);
    if (c.want.status != 0) {
      ASSERT_FALSE(plan.ok());
      EXPECT_EQ(plan.status().message(), c.want.message);
      continue;
    }
    ASSERT_TRUE(plan.ok()) << plan.status().ToString();
    EXPECT_EQ(plan->jump, c.want.jump);
    EXPECT_EQ(plan->crouch, c.want.crouch);
    EXPECT_EQ(plan->strength, c.want.strength);
  }
  auto lowered = Lookup("cs2util", "lower");
  ASSERT_TRUE(lowered.ok()) << lowered.status().ToString();
  EXPECT_EQ(lowered->weapon, "incgrenade");
  EXPECT_EQ(lowered->position, "1.00000 2.00000 5.00000");
}

TEST_F(LineupsTest, RequestAndCatalogFaults) {
  WriteCatalog(root_ / "maps" / "official-lineups.json", nlohmann::json::array({Entry("a", nlohmann::json::object())}));
  struct Case {
    const char* name;
    std::string source, id, map;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"upper-case map", "official", "a", "de_Mirage", 400, "无效的道具点位"},
      {"one-letter map", "official", "a", "d", 400, "无效的道具点位"},
      {"empty id", "official", "", "de_mirage", 400, "无效的道具点位"},
      {"long id", "official", std::string(129, 'a'), "de_mirage", 400, "无效的道具点位"},
      {"pro source", "pro", "a", "de_mirage", 400, "该来源没有实机投掷所需的瞄准参数"},
      {"unknown id", "official", "b", "de_mirage", 404, "找不到该资源"},
      {"other map", "official", "a", "de_nuke", 404, "找不到该资源"},
      {"no community catalog", "community", "a", "de_mirage", 404, "找不到该资源"},
      {"no cs2util catalog", "cs2util", "a", "de_mirage", 404, "找不到该资源"},
  };
  for (const auto& c : cases) {
    auto plan = Lookup(c.source, c.id, c.map);
    ASSERT_FALSE(plan.ok()) << c.name;
    EXPECT_EQ(plan.status().http_status(), c.status) << c.name;
    EXPECT_EQ(plan.status().message(), c.message) << c.name;
  }
  // No map folder configured: no official catalog.
  auto none = LookupPracticeThrow({"", folders_.web_dir}, "de_mirage", "official", "a");
  EXPECT_EQ(none.status().http_status(), 404);
  // A damaged catalog is a server error, not a refusal.
  std::ofstream(root_ / "maps" / "official-lineups.json") << "{\"Lineups\": [";
  auto broken = Lookup("official", "a");
  ASSERT_FALSE(broken.ok());
  EXPECT_FALSE(broken.status().IsRefused());
  std::ofstream(root_ / "maps" / "official-lineups.json") << R"({"Lineups": [{"ID": 5}]})";
  EXPECT_FALSE(Lookup("official", "a").status().IsRefused());
}

}  // namespace
}  // namespace korvane::app::practice
