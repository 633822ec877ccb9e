// The practice game's console log: phase, flight, pose and release checks on
// log texts shaped like the game's, and the readers on real files.
#include "app/practice/console_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace korvane::app::practice {
namespace {

constexpr const char* kMarker = "+echo kv_0123456789abcdef01234567\n";
constexpr const char* kMap = "[Client] Map: \"de_mirage\"\n";
constexpr const char* kLocal = "[Client] CL:  Connected to 'loopback:1'\n";
constexpr const char* kVac = "VAC secure mode disabled.\n";

TEST(PracticePhaseTest, Table) {
  struct Case {
    const char* name;
    std::string text;
    bool marked;
    bool ready_before;
    Phase want;
    bool ready_after;
  };
  std::string loaded = std::string(kMarker) + kMap + kLocal + kVac;
  const Case cases[] = {
      {"empty log", "", true, false, Phase::kStarting, false},
      {"empty log while ready", "", false, true, Phase::kStarting, true},
      {"loaded on own map, marked", loaded, true, false, Phase::kReady, true},
      {"loaded but unmarked (an old game's log)", loaded, false, false, Phase::kStarting, false},
      {"no VAC line yet", std::string(kMarker) + kMap + kLocal, true, false, Phase::kStarting, false},
      {"map loaded, not connected yet", std::string(kMarker) + kMap + kVac, true, false, Phase::kStarting, false},
      {"ready, then another map", loaded + "[Client] Map: \"de_dust2\"\n" + kLocal, true, true,
       Phase::kDisconnected, true},
      {"ready, then disconnected", loaded + "[Client] Disconnected from server: left\n", true, true,
       Phase::kDisconnected, true},
      {"ready, then a remote server", loaded + "[Client] CL:  Connected to '10.0.0.1:27015'\n", true, true,
       Phase::kDisconnected, true},
      {"not ready, own map seen then left (marked)", loaded + "[Client] Map: \"de_nuke\"\n", true, false,
       Phase::kDisconnected, false},
      {"not ready, another map only", std::string(kMarker) + "[Client] Map: \"de_nuke\"\n" + kLocal + kVac, true,
       false, Phase::kStarting, false},
      {"ready, log with only the map line", std::string(kMarker) + kMap, true, true, Phase::kReady, true},
      {"ready, log of another map only", std::string(kMarker) + "[Client] Map: \"de_nuke\"\n", true, true,
       Phase::kDisconnected, true},
      {"ready, no lines at all (log rewritten)", "some other text\n", false, true, Phase::kReady, true},
      {"map name prefix is not the map", std::string(kMarker) + "[Client] Map: \"de_mirage_old\"\n" + kLocal + kVac,
       true, false, Phase::kStarting, false},
  };
  for (const auto& c : cases) {
    bool ready = c.ready_before;
    EXPECT_EQ(PracticePhase({c.text, c.marked}, "de_mirage", ready), c.want) << c.name;
    EXPECT_EQ(ready, c.ready_after) << c.name;
  }
}

TEST(PracticeFlyingTest, Table) {
  struct Case {
    const char* name;
    std::string text;
    bool marked;
    bool ready;
    bool want;
  };
  const Case cases[] = {
      {"noclip on", std::string(kMarker) + kMap + "noclip ON\n", true, false, true},
      {"noclip on with a time stamp", std::string(kMarker) + kMap + "12/15 01:02:03 noclip ON\r\n", true, false, true},
      {"on then off", std::string(kMarker) + kMap + "noclip ON\nnoclip OFF\n", true, false, false},
      {"unmarked and not ready", std::string(kMap) + "noclip ON\n", false, false, false},
      {"unmarked but ready", std::string(kMap) + "noclip ON\n", false, true, true},
      {"before the map load", std::string(kMarker) + "noclip ON\n" + kMap, true, false, false},
      {"before a round start", std::string(kMarker) + kMap + "noclip ON\nWorld triggered \"Round_Start\"\n", true,
       false, false},
      {"not at the line start", std::string(kMarker) + kMap + "say noclip ON\n", true, false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(PracticeFlying({c.text, c.marked}, c.ready), c.want) << c.name;
}

TEST(SamePracticePoseTest, Table) {
  struct Case {
    const char* name;
    std::string text;
    double h, v;
    bool want;
  };
  auto echo = [](const char* pose) { return std::string("setpos_exact ") + pose + "\n"; };
  const char* position = "100.00000 -200.00000 64.00000";
  const char* angles = "-10.00000 -1.00000 0";
  const Case cases[] = {
      {"exact", echo("100 -200 64;setang_exact -10 -1 0"), 4, 12, true},
      {"yaw 359 against -1", echo("100 -200 64;setang_exact -10 359 0"), 4, 12, true},
      {"yaw 182 against -1 is far", echo("100 -200 64;setang_exact -10 182 0"), 4, 12, false},
      {"yaw off by 3.5", echo("100 -200 64;setang_exact -10 2.5 0"), 4, 12, false},
      {"pitch off by 4", echo("100 -200 64;setang_exact -14 -1 0"), 4, 12, false},
      {"3-4-5 across is 5", echo("103 -196 64;setang_exact -10 -1 0"), 4, 12, false},
      {"3-4-5 across within 8", echo("103 -196 64;setang_exact -10 -1 0"), 8, 12, true},
      {"12 up", echo("100 -200 76 ; setang_exact -10 -1 0"), 4, 12, true},
      {"30 up is airborne", echo("100 -200 94;setang_exact -10 -1 0"), 4, 12, false},
      {"30 up while recovering", echo("100 -200 94;setang_exact -10 -1 0"), 4, 48, true},
      {"last echo counts", echo("100 -200 64;setang_exact -10 -1 0") + echo("500 -200 64;setang_exact -10 -1 0"), 4,
       12, false},
      {"no echo", "noclip ON\n", 4, 12, false},
  };
  for (const auto& c : cases) EXPECT_EQ(SamePracticePose(c.text, position, angles, c.h, c.v), c.want) << c.name;
}

TEST(ReleasedTest, ProjectileNamesPerWeapon) {
  auto line = [](const char* projectile) {
    return std::string("12/15/2026 - 01:02:03.456 [Server] L 12/15/2026 - 01:02:03: \"Player<2><BOT><CT>\" sv_throw_") +
           projectile + " -123.5 456.0 64.0 300 0 100\n";
  };
  struct Case {
    const char* weapon;
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {"smokegrenade", line("smokegrenade"), true},
      {"smokegrenade", line("flashbang"), false},
      {"flashbang", line("flashgrenade"), true},
      {"flashbang", line("flashbang"), true},
      {"incgrenade", line("molotov"), true},
      {"incgrenade", line("incgrenade"), true},
      {"molotov", line("incgrenade"), false},
      {"decoy", line("decoygrenade"), true},
      {"hegrenade", line("hegrenade"), true},
      {"hegrenade", "[Server] L 12/15/2026 - 01:02:03: \"P<2>\" sv_throw_hegrenade x\n", false},
      {"hegrenade", "[Client] L 12/15/2026 - 01:02:03: \"P<2>\" sv_throw_hegrenade 1 2 3\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Released(c.text, c.weapon), c.want) << c.weapon << ": " << c.text;
}

class ConsoleLogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("korvane-log-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "console.log").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void Write(const std::string& text, bool append = false) {
    std::ofstream out(path_, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    out << text;
  }
  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(ConsoleLogFileTest, OlderSessionsBeforeTheMarkerAreIgnored) {
  const std::string nonce = "kv_0123456789abcdef01234567";
  Write(std::string("+echo kv_ffffffffffffffffffffffff\n") + kMap + kLocal + kVac + "+echo " + nonce + "\nloading\n");
  ConsoleLog log = ReadConsoleLog(path_, nonce);
  EXPECT_TRUE(log.marked);
  EXPECT_EQ(log.text, "+echo " + nonce + "\nloading\n");
  bool ready = false;
  EXPECT_EQ(PracticePhase(log, "de_mirage", ready), Phase::kStarting);

  // A log whose marker is another nonce is unmarked: the old game's lines do
  // not make the new session ready.
  log = ReadConsoleLog(path_, "kv_aaaaaaaaaaaaaaaaaaaaaaaa");
  EXPECT_FALSE(log.marked);
  EXPECT_EQ(PracticePhase(log, "de_mirage", ready), Phase::kStarting);
}

TEST_F(ConsoleLogFileTest, HugeLogIsReadFromItsTail) {
  const std::string nonce = "kv_0123456789abcdef01234567";
  // The marker lies beyond the last MiB: the tail is read, unmarked.
  std::string filler(kConsoleLogTail, 'x');
  Write("+echo " + nonce + "\n" + filler + "\n" + kMap + kLocal + kVac);
  ConsoleLog log = ReadConsoleLog(path_, nonce);
  EXPECT_FALSE(log.marked);
  EXPECT_EQ(static_cast<int64_t>(log.text.size()), kConsoleLogTail);
  bool ready = true;
  EXPECT_EQ(PracticePhase(log, "de_mirage", ready), Phase::kReady);
}

TEST_F(ConsoleLogFileTest, ReadSinceSnapshot) {
  EXPECT_FALSE(ConsoleLogSize(path_).ok());
  EXPECT_EQ(ReadConsoleLog(path_, "kv_x").text, "");
  Write("before\n");
  auto size = ConsoleLogSize(path_);
  ASSERT_TRUE(size.ok());
  Write("after\n", true);
  EXPECT_EQ(ReadConsoleLogSince(path_, *size), "after\n");
  // Rewritten shorter than the snapshot: read from its start.
  Write("x\n");
  EXPECT_EQ(ReadConsoleLogSince(path_, *size), "x\n");
  // More than the limit since the snapshot: only the limit is read.
  Write(std::string(kConsoleLogSinceLimit + 100, 'y'));
  EXPECT_EQ(static_cast<int64_t>(ReadConsoleLogSince(path_, 0).size()), kConsoleLogSinceLimit);
}

}  // namespace
}  // namespace korvane::app::practice
