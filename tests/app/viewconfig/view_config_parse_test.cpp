// The CFG reader as a filter of hostile text: only recognised, in-range
// numeric settings come out, rewritten in one plain form.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include <random>

#include "app/viewconfig/view_config.h"

namespace korvane::app {
namespace {

using Commands = std::vector<std::string>;
using namespace std::string_literals;

struct Case {
  const char* name;
  std::string content;
  Commands commands;
  int skipped;
};

TEST(ViewConfigParse, Table) {
  const Case cases[] = {
      {"above range", "viewmodel_fov 70", {}, 1},
      {"quoted value", "viewmodel_fov \"68\"", {"viewmodel_fov 68"}, 0},
      {"true on a 0-1 setting", "cl_crosshairdot true", {"cl_crosshairdot 1"}, 0},
      {"true on a wider setting", "cl_crosshairsize true", {}, 1},
      {"false quoted", "cl_crosshair_t \"false\"", {"cl_crosshair_t 0"}, 0},
      {"two statements and a comment", "cl_crosshairgap -1.50; cl_crosshairsize 2 // mine",
       {"cl_crosshairgap -1.5", "cl_crosshairsize 2"}, 0},
      {"plain forms", "hud_scaling .85\nCL_RADAR_SCALE +0.250\nviewmodel_offset_x -0\nviewmodel_fov 60.",
       {"hud_scaling 0.85", "cl_radar_scale 0.25", "viewmodel_offset_x 0", "viewmodel_fov 60"}, 0},
      {"byte-order mark and CRLF", "\xEF\xBB\xBFviewmodel_fov 60\r\ncl_crosshairsize 3\r\n",
       {"viewmodel_fov 60", "cl_crosshairsize 3"}, 0},
      {"bindings only", "bind \"mouse1\" \"+attack\"\nbind space +jump\nalias x \"quit\"", {}, 3},
      {"semicolon inside quotes does not split", "viewmodel_fov \"60;quit\"", {}, 1},
      {"comment inside quotes does not cut", "viewmodel_fov \"60//x\"; cl_crosshairsize 2", {"cl_crosshairsize 2"}, 1},
      {"smuggled commands after a value", "viewmodel_fov 60 ; exec evil; alias a quit; quit",
       {"viewmodel_fov 60"}, 3},
      {"value with a trailing command", "viewmodel_fov 60 quit", {}, 1},
      {"escaped quote keeps the quote open", "viewmodel_fov \"6\\\";quit;\" ; cl_crosshairsize 1",
       {"cl_crosshairsize 1"}, 1},
      {"unknown setting", "sv_cheats 1\nr_drawothermodels 2", {}, 2},
      {"exponent and hex are no numbers", "viewmodel_fov 6e1\nviewmodel_fov 0x40\nviewmodel_fov nan", {}, 3},
      {"unbalanced quote", "viewmodel_fov \"60", {}, 1},
      {"binary junk", "\x00\x01viewmodel_fov 60\n\xff\xfe\x80;cl_crosshairsize 2"s,
       {"cl_crosshairsize 2"}, 2},
      {"empty statements not counted", ";;\n\n  ; // nothing\n", {}, 0},
      {"a repeated setting appears twice", "viewmodel_fov 60\nviewmodel_fov 65",
       {"viewmodel_fov 60", "viewmodel_fov 65"}, 0},
      {"edges of ranges", "cl_crosshairgap -10\ncl_crosshairgap 20\ncl_crosshairgap -10.001\nhud_scaling 0.49",
       {"cl_crosshairgap -10", "cl_crosshairgap 20"}, 2},
  };
  for (const auto& c : cases) {
    ParsedViewConfig got = ParseViewConfig(c.content);
    EXPECT_EQ(got.commands, c.commands) << c.name;
    EXPECT_EQ(got.skipped, c.skipped) << c.name;
  }
}

TEST(ViewConfigParse, KeepsAtMost256Commands) {
  std::string content;
  for (int i = 0; i < 300; ++i) content += "cl_crosshaircolor_r " + std::to_string(i % 256) + "\n";
  ParsedViewConfig got = ParseViewConfig(content);
  EXPECT_EQ(got.commands.size(), 256u);
  EXPECT_EQ(got.skipped, 44);
  EXPECT_EQ(got.commands.back(), "cl_crosshaircolor_r 255");
}

TEST(ViewConfigParse, DroppedStatementsAreShownShort) {
  ParsedViewConfig got = ParseViewConfig("bind mouse1 +attack\nviewmodel_fov 70\nalias " + std::string(200, 'x'));
  ASSERT_EQ(got.dropped.size(), 3u);
  EXPECT_EQ(got.dropped[0], "bind mouse1 +attack");
  EXPECT_EQ(got.dropped[1], "viewmodel_fov 70");
  EXPECT_EQ(got.dropped[2], "alias " + std::string(kMaxDroppedShownBytes - 6, 'x') + "…");
}

TEST(ViewConfigParse, StatementsSplitOutsideQuotesOnly) {
  EXPECT_EQ(ViewStatements("a 1;b \"2;3\" // c; d"), (Commands{"a 1", "b \"2;3\" "}));
  EXPECT_EQ(ViewStatements("x \"\\\"//\" ;"), (Commands{"x \"\\\"//\" ", ""}));
}

// Whatever the input, every output is "known_name number" and nothing else.
TEST(ViewConfigParse, RandomHostileTextYieldsOnlyCleanCommands) {
  std::mt19937 rng(20261214);
  const std::string pieces[] = {"viewmodel_fov", " ", "60", "\"", ";", "//", "\\", "bind", "exec", "alias", "quit",
                                "\n", "\t", "-1.5", "true", "cl_crosshairgap", "\x00", "\xff", "x", "+", "."};
  for (int round = 0; round < 300; ++round) {
    std::string text;
    int n = static_cast<int>(rng() % 200);
    for (int i = 0; i < n; ++i) text += pieces[rng() % std::size(pieces)];
    if (round % 50 == 0) text += std::string(100000, 'a') + " 1\n";  // one very long line
    ParsedViewConfig parsed = ParseViewConfig(text);
    // What the answer shows of the dropped statements is short, valid text.
    EXPECT_LE(parsed.dropped.size(), kMaxDroppedShown);
    for (const auto& d : parsed.dropped) {
      EXPECT_LE(d.size(), kMaxDroppedShownBytes + std::string("…").size());
      EXPECT_EQ(std::count_if(d.begin(), d.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }), 0) << d;
      EXPECT_EQ(nlohmann::json(d).dump().find("\\u"), std::string::npos) << d;  // valid UTF-8, no control escapes
    }
    for (const auto& cmd : parsed.commands) {
      size_t sp = cmd.find(' ');
      ASSERT_NE(sp, std::string::npos) << cmd;
      EXPECT_TRUE(cmd.substr(0, sp) == "viewmodel_fov" || cmd.substr(0, sp) == "cl_crosshairgap") << cmd;
      EXPECT_EQ(cmd.find_first_not_of("0123456789.-", sp + 1), std::string::npos) << cmd;
    }
  }
}

TEST(ViewConfigParse, Names) {
  struct NameCase {
    std::string name;
    bool ok;
  } cases[] = {{"Mine", true},          {"", false},       {std::string(96, 'a'), true},
               {std::string(97, 'a'), false}, {"我的视角", true}, {"a/b", false},
               {"a\\b", false},         {"a\tb", false},   {"a\x7f", false},
               {"\xc2\x85", false},     {"\xff", false}};
  for (const auto& c : cases) EXPECT_EQ(ViewConfigNameOK(c.name), c.ok) << c.name;
  std::string cjk;
  for (int i = 0; i < 96; ++i) cjk += "视";
  EXPECT_TRUE(ViewConfigNameOK(cjk));  // characters, not bytes
  EXPECT_FALSE(ViewConfigNameOK(cjk + "视"));
}

}  // namespace
}  // namespace korvane::app
