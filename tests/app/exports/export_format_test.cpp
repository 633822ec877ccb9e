// The export formats: output file names and keys, the stored spec's JSON and
// its strict reading.
#include <gtest/gtest.h>

#include "app/exports/export_spec.h"
#include "app/exports/export_store.h"

namespace korvane::app {
namespace {

using nlohmann::json;

TEST(ExportFiles, MergedMakesOneFileUnmergedOnePerClip) {
  struct Case {
    std::string demo;
    bool merged;
    size_t clips;
    bool multi;
    std::vector<std::string> names;
  };
  std::vector<Case> cases = {
      {"match.dem", true, 5, false, {"match-01.mp4"}},
      {"match.dem", false, 5, false, {"match-01.mp4", "match-02.mp4", "match-03.mp4", "match-04.mp4", "match-05.mp4"}},
      {"final.DEM", true, 1, false, {"final.DEM-01.mp4"}},  // only a final ".dem" is dropped
      {"a.dem.dem", true, 2, true, {"a.dem-多Demo合集-01.mp4"}},
  };
  for (const auto& c : cases) {
    auto files = ExportFiles("demos/d/exports/e/run/", c.demo, c.merged, c.clips, c.multi);
    ASSERT_EQ(files.size(), c.names.size()) << c.demo;
    for (size_t i = 0; i < files.size(); ++i) {
      EXPECT_EQ(files[i].name, c.names[i]);
      char nn[24];
      std::snprintf(nn, sizeof nn, "%02zu", i + 1);
      EXPECT_EQ(files[i].key, std::string("demos/d/exports/e/run/") + nn + ".mp4");
      EXPECT_EQ(files[i].bytes, 0);
    }
  }
  auto ten = ExportFiles("p/", "x", false, 10, false);
  EXPECT_EQ(ten.back().name, "x-10.mp4");
  EXPECT_EQ(OutputFilesJson({{"n", "k", 0}, {"m", "l", 7}}).dump(),
            R"([{"name":"n","key":"k"},{"name":"m","key":"l","bytes":7}])");
}

TEST(ExportSpecJson, KeysInOrderEmptyOnesLeftOutKillIdsNullWhenAbsent) {
  ExportSpec s;
  s.mode = "tactical";
  s.view = "follow";
  s.fps = 30;
  s.width = 1280;
  s.before = 2000;
  s.after = 1000;
  EXPECT_EQ(s.ToJson().dump(),
            R"({"mode":"tactical","view":"follow","fps":30,"width":1280,"merged":false,"before":2000,"after":1000,"killIds":null})");
  s.kill_ids = std::vector<std::string>{"12"};
  s.rounds = {1, 3};
  s.smart_padding = true;
  s.recording = RecordingOptions{};
  s.recording->voice_opponents = false;
  EXPECT_EQ(s.ToJson().dump(),
            R"({"mode":"tactical","view":"follow","fps":30,"width":1280,"merged":false,"before":2000,"after":1000,)"
            R"("smartPadding":true,"killIds":["12"],"rounds":[1,3],"recording":{"xray":false,"progressBar":false,)"
            R"("killFeedOnly":false,"voiceOpponents":false}})");
  // What is written reads back the same.
  auto back = ReadExportSpec(json::parse(s.ToJson().dump()));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->ToJson(), s.ToJson());
}

TEST(ExportSpecJson, UnknownKeysAndWrongTypesAreRefusedAtEveryLevel) {
  const char* bad[] = {
      R"({"mode":"tactical","colour":1})",
      R"({"fps":"30"})",
      R"({"fps":30.5})",
      R"({"before":99999999999999999999})",
      R"({"killIds":[1]})",
      R"({"selections":[{"id":"1","perspective":"killer","extra":true}]})",
      R"({"sources":[{"demoId":"a","killIds":["1"],"speed":2}]})",
      R"({"recording":{"xray":"yes"}})",
      R"({"rounds":[1.5]})",
  };
  for (const char* text : bad) EXPECT_FALSE(ReadExportSpec(json::parse(text)).ok()) << text;
  const char* good[] = {R"({})", R"({"killIds":null,"selections":null})",
                        R"({"sources":[{"demoId":"a","killIds":null,"selections":[{"id":"clutch-1","perspective":"killer"}]}]})"};
  for (const char* text : good) EXPECT_TRUE(ReadExportSpec(json::parse(text)).ok()) << text;
}

TEST(ExportSizes, EachModeOffersItsWidthsAndRates) {
  struct Case {
    const char* mode;
    int width, fps;
    bool ok;
  } cases[] = {{"tactical", 1280, 30, true}, {"tactical", 1920, 60, true},  {"tactical", 2560, 30, false},
               {"tactical", 1280, 120, false}, {"native", 3840, 240, true}, {"native", 1280, 25, false},
               {"other", 1280, 30, false}};
  for (const auto& c : cases) EXPECT_EQ(ExportSizeAllowed(c.mode, c.width, c.fps), c.ok) << c.mode << c.width << c.fps;
}

}  // namespace
}  // namespace korvane::app
