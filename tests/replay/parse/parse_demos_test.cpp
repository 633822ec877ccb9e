// Parse over the real recordings and over the forged full match, and the
// ways a parse ends early: signature, corrupt or cut-short input,
// cancellation, a failing consumer.
#include <algorithm>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "full_match.h"
#include "replay/parse/parse_test_util.h"
#include "replay/model/json.h"

namespace korvane::replay {
namespace {

using testing::DemoPath;
using testing::ForgeAndParse;
using testing::Parsed;
using testing::ParseFile;
using testing::ScriptOf;

const char* kDemos[] = {"14011.dem", "14065.dem", "14090.dem", "14132.dem", "14150_ag2.dem", "14155.dem", "14160.dem"};

TEST(ParseDemos, RealRecordingsEndInAMatchOrTheNoRoundsError) {
  int matches = 0;
  for (const char* name : kDemos) {
    SCOPED_TRACE(name);
    Parsed p = ParseFile(DemoPath(name), "upload");
    if (p.status.ok()) {
      ++matches;
      EXPECT_FALSE(p.match.rounds.empty());
      EXPECT_EQ(p.match.rounds.size(), p.rounds.size());
      EXPECT_EQ(p.match.source, "upload");
      EXPECT_EQ(p.match.tick_rate, 64);
      for (const RoundData& r : p.rounds) {
        EXPECT_FALSE(r.frames.empty());
        EXPECT_LT(r.start, r.end);
        for (size_t i = 1; i < r.frames.size(); ++i) EXPECT_GT(r.frames[i].ms, r.frames[i - 1].ms);
      }
      // The match reads back from its own JSON.
      Result<Match> back = FromJson<Match>(ToJson(p.match));
      ASSERT_TRUE(back.ok()) << back.status().ToString();
      EXPECT_EQ(*back, p.match);
    } else {
      EXPECT_EQ(p.status.message(), kNoRoundsError) << p.status.ToString();
      EXPECT_TRUE(p.rounds.empty());
    }
    ASSERT_FALSE(p.progress.empty());
    EXPECT_EQ(p.progress.front(), 0);
    EXPECT_TRUE(std::is_sorted(p.progress.begin(), p.progress.end()));
  }
  EXPECT_GE(matches, 1);
}

TEST(ParseDemos, FreezeTimeEndStartsARoundThatNeverEnds) {
  // 14065: casual, not warm-up, match started; freeze time ends at tick 142
  // and the recording stops a little later without a round end.
  Parsed p = ParseFile(DemoPath("14065.dem"));
  ASSERT_TRUE(p.status.ok()) << p.status.ToString();
  ASSERT_EQ(p.rounds.size(), 1u);
  const RoundData& r = p.rounds[0];
  EXPECT_EQ(r.number, 1);
  EXPECT_EQ(r.start, r.live);  // begun at the freeze-time end
  EXPECT_EQ(r.winner, "");
  EXPECT_EQ(p.match.map, "de_nuke");
  EXPECT_EQ(p.match.game_version, "build 10231 / patch 14065");
  EXPECT_EQ(p.match.warnings, std::vector<std::string>{kLastRoundWarning});
  ASSERT_FALSE(p.match.players.empty());
  bool partridge = false;
  for (const Player& pl : p.match.players) partridge |= pl.id == "76561197966986733" && pl.name == "Partridge";
  EXPECT_TRUE(partridge);
}

TEST(ParseDemos, SignatureIsCheckedFirst) {
  for (std::string bytes : {std::string(""), std::string("PBDEMS2"), std::string("PBDEMS1\0xxxxxxxxxxxxxxxx", 24),
                            std::string("HL2DEMO\0xxxxxxxxxxxxxxxx", 24)}) {
    std::istringstream in(bytes);
    bool consumed = false;
    Match m;
    Status s = Parse(nullptr, in, "", nullptr, [&](RoundData&&) {
      consumed = true;
      return Status::OK();
    }, &m);
    EXPECT_EQ(s.message(), "文件头不是 CS2 Source 2 Demo（PBDEMS2）");
    EXPECT_FALSE(consumed);
  }
}

TEST(ParseDemos, CorruptOrCutShortInputIsAParserFailure) {
  std::string bytes = testing::ReadAll(DemoPath("14065.dem"));
  ASSERT_GT(bytes.size(), 1000u);
  for (size_t cut : {size_t{16}, size_t{1000}, bytes.size() / 2}) {
    std::istringstream in(bytes.substr(0, cut));
    Match m;
    Status s = Parse(nullptr, in, "", nullptr, [](RoundData&&) { return Status::OK(); }, &m);
    EXPECT_EQ(s.message().rfind("解析器无法读取该 Demo：", 0), 0u) << s.ToString();
  }
  std::string garbled = bytes;
  for (size_t i = 16; i < 400; ++i) garbled[i] = static_cast<char>(0xA5 ^ i);
  std::istringstream in(garbled);
  Match m;
  Status s = Parse(nullptr, in, "", nullptr, [](RoundData&&) { return Status::OK(); }, &m);
  EXPECT_EQ(s.message().rfind(kParserFailurePrefix, 0), 0u) << s.ToString();
}

TEST(ParseDemos, CancelledContextStopsTheParse) {
  ContextPtr ctx = Context::WithCancel(Context::Background());
  ctx->Cancel();
  Parsed p = ParseFile(DemoPath("14065.dem"), "", ctx);
  EXPECT_TRUE(p.status.IsCancelled()) << p.status.ToString();
  EXPECT_TRUE(p.rounds.empty());
}

const char* kTwoRounds = R"({
 "tickrate": 64, "end_tick": 700,
 "players": [{"name": "a", "steamid": "76561198000000001", "team": 2},
             {"name": "b", "steamid": "76561198000000002", "team": 3}],
 "rounds": [{"start": 10, "freeze_end": 30, "end": 200, "winner": 2, "official_end": 300},
            {"start": 300, "freeze_end": 330, "end": 600, "winner": 3, "official_end": 650}],
 "moves": [{"player": 0, "tick": 0, "x": 0, "y": 0, "z": 0}, {"player": 1, "tick": 0, "x": 100, "y": 0, "z": 0}],
 "actions": [{"tick": 100, "type": "kill", "player": 0, "victim": 1, "weapon": "ak47"}]})";

TEST(ParseDemos, ContextIsCheckedDuringTheParse) {
  testing::TempFile file("cancel");
  testing::Forge(ScriptOf(kTwoRounds), file);
  std::ifstream in(file.path(), std::ios::binary);
  ContextPtr ctx = Context::WithCancel(Context::Background());
  std::vector<int> progress;
  Match m;
  Status s = Parse(ctx, in, "", [&](int p) {
    progress.push_back(p);
    if (progress.size() == 2) ctx->Cancel();  // at step 512
  }, [](RoundData&&) { return Status::OK(); }, &m);
  EXPECT_TRUE(s.IsCancelled()) << s.ToString();
  EXPECT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0], 0);
  EXPECT_GT(progress[1], 0);
}

TEST(ParseDemos, ConsumerErrorIsReturnedAsIs) {
  testing::TempFile file("consumer");
  testing::Forge(ScriptOf(kTwoRounds), file);
  std::ifstream in(file.path(), std::ios::binary);
  int calls = 0;
  Match m;
  Status s = Parse(nullptr, in, "", nullptr, [&](RoundData&&) {
    ++calls;
    return Status::Unavailable("store down");
  }, &m);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(s.code(), Status::Code::kUnavailable);
  EXPECT_EQ(s.message(), "store down");
}

TEST(ParseDemos, RoundsAreHandedOverWhileTheParseGoesOn) {
  testing::TempFile file("stream");
  testing::Forge(ScriptOf(kTwoRounds), file);
  std::ifstream in(file.path(), std::ios::binary);
  std::vector<int> consumed_at;  // number of progress calls seen when each round arrived
  std::vector<int> progress;
  Match m;
  Status s = Parse(nullptr, in, "src", [&](int p) { progress.push_back(p); },
                   [&](RoundData&& r) {
                     consumed_at.push_back(r.number);
                     EXPECT_EQ(m.rounds.size(), 0u);  // the match is filled in at the end
                     return Status::OK();
                   },
                   &m);
  ASSERT_TRUE(s.ok()) << s.ToString();
  EXPECT_EQ(consumed_at, (std::vector<int>{1, 2}));
  EXPECT_EQ(m.rounds.size(), 2u);
  EXPECT_EQ(m.source, "src");
  EXPECT_TRUE(m.warnings.empty());
}

TEST(ParseDemos, ForgedFullMatchAgreesWithItsScript) {
  forge::Script script = forge::FullMatchScript(7);
  testing::TempFile file("full");
  testing::Forge(script, file);
  Parsed p = ParseFile(file.path(), "forge");
  ASSERT_TRUE(p.status.ok()) << p.status.ToString();
  ASSERT_EQ(p.rounds.size(), script.rounds.size());
  // One player leaves mid-match and comes back on the same controller.
  int32_t left = -1, back = -1;
  int leaver = -1;
  for (const forge::Action& a : script.actions) {
    if (a.type == "disconnect") left = a.tick, leaver = a.player;
    if (a.type == "reconnect") back = a.tick;
  }
  ASSERT_GE(leaver, 0);
  ASSERT_LT(left, back);
  const std::string leaver_id = std::to_string(script.players[static_cast<size_t>(leaver)].steamid);
  std::int64_t next_id = 1;
  for (size_t i = 0; i < script.rounds.size(); ++i) {
    SCOPED_TRACE(i);
    const forge::ScriptRound& want = script.rounds[i];
    const RoundData& r = p.rounds[i];
    EXPECT_EQ(r.number, static_cast<int>(i) + 1);
    EXPECT_EQ(r.winner, want.winner == 2 ? "T" : "CT");
    EXPECT_EQ(r.start, testing::Ms(want.start));
    EXPECT_EQ(r.live, testing::Ms(want.freeze_end));
    EXPECT_EQ(r.end, testing::Ms(want.official_end));
    EXPECT_EQ(r.resolved_at, testing::Ms(want.end));
    int kills = 0;
    for (const forge::Action& a : script.actions) {
      kills += a.type == "kill" && a.victim >= 0 && a.tick >= want.start && a.tick <= want.end;
    }
    int got = 0;
    for (const Event& e : r.events) {
      got += e.kind == "kill";
      EXPECT_EQ(e.id, std::to_string(next_id++));
    }
    EXPECT_EQ(got, kills);
    EXPECT_EQ(r.ct + r.t, static_cast<int>(i) + 1);
    EXPECT_FALSE(r.frames.empty());
    bool away = want.start >= left && want.start < back;
    EXPECT_EQ(r.frames.front().players.size(), away ? 9u : 10u);
    // The economy at the freeze-time end: the players' money as the first
    // live frame shows it, the pistol rounds opening each half.
    ASSERT_TRUE(r.economy.has_value());
    const Frame& live = *std::find_if(r.frames.begin(), r.frames.end(), [&](const Frame& f) { return f.ms >= r.live; });
    for (const auto& [side, team] : {std::pair<std::string, const TeamEconomy*>{"CT", &r.economy->ct}, {"T", &r.economy->t}}) {
      std::int64_t money = 0;
      size_t players = 0;
      for (const State& st : live.players) {
        if (st.side != side) continue;
        ++players;
        money += st.money.value_or(-100000);
        EXPECT_TRUE(st.alive && st.armor && st.helmet && st.kit);
        EXPECT_TRUE(std::find(st.items.begin(), st.items.end(), "knife") != st.items.end());
      }
      EXPECT_EQ(team->money, money) << side;
      EXPECT_EQ(team->players.size(), players);
      // MR12: the halves open with rounds 1 and 13, whenever the match ends.
      EXPECT_EQ(team->buy == "pistol", i == 0 || i == 12) << side << " " << team->buy;
    }
  }
  // Kills carry the assister the game credits.
  size_t assisted = 0;
  for (const RoundData& r : p.rounds) {
    for (const Event& e : r.events) assisted += e.kind == "kill" && !e.assister.empty();
  }
  size_t scripted = 0;
  for (const forge::Action& a : script.actions) scripted += a.type == "kill" && a.victim >= 0 && a.assister >= 0;
  EXPECT_GT(assisted, 0u);
  EXPECT_LE(assisted, scripted);
  // Under one Steam id throughout, with a hole in the frames while away.
  EXPECT_EQ(p.match.players.size(), 10u);
  int before = 0, during = 0, after = 0;
  for (const RoundData& r : p.rounds) {
    for (const Frame& f : r.frames) {
      bool seen = std::any_of(f.players.begin(), f.players.end(), [&](const State& s) { return s.id == leaver_id; });
      if (!seen) continue;
      // Frames carry the in-game tick.
      if (f.tick < script.start_tick + left) ++before;
      else if (f.tick < script.start_tick + back) ++during;
      else ++after;
    }
  }
  EXPECT_GT(before, 0);
  EXPECT_EQ(during, 0);
  EXPECT_GT(after, 0);
  EXPECT_TRUE(p.match.warnings.empty());
  EXPECT_NE(p.match.coverage.at("defuseTiming"), "未观测到");
  EXPECT_NE(p.match.coverage.at("smokeExpiry"), "未观测到");
  EXPECT_EQ(p.match.source, "forge");
}

// Runs korvane-inspect; returns its exit status with standard output and error.
int Inspect(const std::string& args, std::string* out, std::string* err) {
  std::string err_path = std::filesystem::temp_directory_path() / ("korvane_inspect_" + std::to_string(::getpid()));
  std::string cmd = std::string(KORVANE_BINARY_DIR) + "/korvane-inspect " + args + " 2>" + err_path;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return -1;
  char buf[65536];
  out->clear();
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out->append(buf, n);
  int status = ::pclose(f);
  *err = testing::ReadAll(err_path);
  std::filesystem::remove(err_path);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ParseInspect, PrintsRoundsThenTheMatch) {
  std::string out, err;
  ASSERT_EQ(Inspect("--rounds --source label " + DemoPath("14065.dem"), &out, &err), 0) << err;
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u);
  Result<RoundData> round = FromJson<RoundData>(lines[0]);
  ASSERT_TRUE(round.ok()) << round.status().ToString();
  EXPECT_EQ(round->number, 1);
  EXPECT_FALSE(round->frames.empty());
  Result<Match> match = FromJson<Match>(lines[1]);
  ASSERT_TRUE(match.ok()) << match.status().ToString();
  EXPECT_EQ(match->source, "label");
  EXPECT_EQ(match->rounds.size(), 1u);
  EXPECT_EQ(lines[1], ToJson(*match));

  // Without --rounds only the match; without --source no source.
  ASSERT_EQ(Inspect("--source label " + DemoPath("14065.dem"), &out, &err), 0) << err;
  EXPECT_TRUE(out == lines[1] + "\n");
  ASSERT_EQ(Inspect(DemoPath("14065.dem"), &out, &err), 0) << err;
  EXPECT_EQ(out.find("\"source\""), std::string::npos);
}

TEST(ParseInspect, FailedParsePrintsTheErrorText) {
  std::string out, err;
  EXPECT_EQ(Inspect(DemoPath("14160.dem"), &out, &err), 1);
  EXPECT_EQ(err, std::string(kNoRoundsError) + "\n");
  EXPECT_EQ(out, "");
  EXPECT_EQ(Inspect(DemoPath("README.md"), &out, &err), 1);
  EXPECT_EQ(err, std::string(kSignatureError) + "\n");
}

}  // namespace
}  // namespace korvane::replay
