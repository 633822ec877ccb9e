// Practice routes end to end: the in-process service on the real PostgreSQL
// and store, the real practice script run by Node, and the fake game (as
// cs2.exe, Steam and HLAE) behind the fake host's process check.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "app/api_fixture.h"
#include "app/game/fake_game.h"
#include "app/game/netcon_client.h"
#include "app/game/playback_session.h"
#include "app/game/playback_slot.h"
#include "app/practice/console_log.h"
#include "app/practice/practice_slot.h"

namespace korvane::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The lines of a catalog entry the tests throw.
json Lineup(const std::string& id, const std::string& kind, const std::string& setup,
           const std::string& map = "de_mirage") {
  return {{"ID", id},         {"Map", map},
          {"Kind", kind},     {"Setup", setup},
          {"AimNote", ""},    {"Stand", {{"X", -1000.5}, {"Y", 250}, {"Z", -167.96875}}},
          {"Pitch", -12.25},  {"Yaw", 135}};
}

constexpr const char* kRecorderToken = "practice-test-recorder-token-0123456789abcdef";

class PracticeApiTest : public ApiFixture {
 protected:
  void SetUp() override {
    if (!testing::EnginesConfigured()) GTEST_SKIP() << "engines not configured; run scripts/test";
    // The practice script is found relative to the service's working folder.
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(KORVANE_SOURCE_DIR);
    root_ = std::filesystem::temp_directory_path() / ("korvane-practice-api-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_ / "maps");
    std::filesystem::create_directories(root_ / "web" / "practice");
    json lineups = json::array({Lineup("smoke-window", "smoke", "Stand in the corner"),
                                Lineup("flash-jump", "flash", "Jump throw"),
                                Lineup("run-jump", "smoke", "run + jump throw"),
                                Lineup("dust-smoke", "smoke", "", "de_dust2")});
    std::ofstream(root_ / "maps" / "official-lineups.json") << json{{"Lineups", lineups}}.dump();
  }

  void TearDown() override {
    ApiFixture::TearDown();
    host_.reset();
    game_.reset();
    if (!old_cwd_.empty()) std::filesystem::current_path(old_cwd_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  void Start(testing::FakeGameOptions options = {}) {
    game_ = std::make_unique<testing::FakeGame>(options);
    host_ = std::make_unique<testing::FakeHost>(*game_);
    StartApi({{"WORK_DIR", (root_ / "work").string()},
              {"LOCAL_MAPS_DIR", (root_ / "maps").string()},
              {"DIST_DIR", (root_ / "web").string()},
              {"RECORDER_TOKEN", kRecorderToken}});
  }

  testing::HttpResult Post(const std::string& path, const std::string& body, std::vector<std::string> headers = {}) {
    return Call("POST", path, "X-None: 1", body, std::move(headers));
  }
  json Get(const std::string& path) {
    auto r = Call("GET", path, "X-None: 1");
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  static std::string Error(const testing::HttpResult& r) {
    json j = json::parse(r.body, nullptr, false);
    return j.is_object() ? j.value("error", "") : r.body;
  }

  // Waits until the status route reports `phase`.
  bool WaitPhase(const std::string& phase, std::chrono::milliseconds limit = 30s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (Get("/api/practice").value("phase", "") == phase) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  bool WaitEnded(std::chrono::milliseconds limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (!Get("/api/practice").contains("active")) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // The game's own console port, from the command line it logged.
  int ConsolePort() {
    std::string port;
    RE2::PartialMatch(game_->Log(), "-netconport (\\d+)", &port);
    return port.empty() ? 0 : std::stoi(port);
  }
  size_t WorkEntries() {
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(root_ / "work", ec);
         !ec && it != std::filesystem::directory_iterator(); ++it) {
      // A folder and the lock file that holds it (name + ".lock") count once.
      std::string name = it->path().filename().string();
      bool lock = name.size() > 5 && name.compare(name.size() - 5, 5, ".lock") == 0;
      if (!lock || !std::filesystem::exists(root_ / "work" / name.substr(0, name.size() - 5))) ++n;
    }
    return n;
  }
  bool WaitWorkEmpty(std::chrono::milliseconds limit = 15s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (WorkEntries() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
    return WorkEntries() == 0;
  }
  // Practice scripts started by this process.
  std::vector<pid_t> Scripts() {
    std::vector<pid_t> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(e.path() / "stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      size_t paren = text.rfind(')');
      if (paren == std::string::npos) continue;
      std::istringstream rest(text.substr(paren + 2));
      char state;
      long ppid;
      rest >> state >> ppid;
      if (ppid != ::getpid() || state == 'Z') continue;
      std::ifstream cmd(e.path() / "cmdline");
      std::string line((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
      if (line.find("practice-session.mjs") != std::string::npos) out.push_back(std::stoi(name));
    }
    return out;
  }

  // A recording agent on this PC polls for work: whether it counts as busy.
  bool AgentBusy() {
    auto r = testing::Fetch("POST", base_ + "/api/recorder/claim", {"Authorization: Bearer " + std::string(kRecorderToken)});
    EXPECT_TRUE(r.status == 204 || r.status == 200) << r.status << r.body;
    return db_->Scalar("SELECT bool_and(busy) FROM recorder_presence") == "t";
  }

  std::filesystem::path old_cwd_;
  std::filesystem::path root_;
  std::unique_ptr<testing::FakeGame> game_;
  std::unique_ptr<testing::FakeHost> host_;
};

TEST_F(PracticeApiTest, SessionThrowsAndResetsUntilTheGameExits) {
  Start();
  json config = Get("/api/config");
  EXPECT_EQ(config["practice"], true);
  EXPECT_FALSE(AgentBusy());
  json status = Get("/api/practice");
  EXPECT_EQ(status["available"], true);
  EXPECT_EQ(status["config"], true);
  EXPECT_EQ(status["maps"], json({"de_dust2", "de_inferno", "de_mirage"}));
  EXPECT_EQ(status["prepared"], json({"de_dust2", "de_mirage"}));
  EXPECT_EQ(status["engine"], true);
  EXPECT_FALSE(status.contains("active"));
  EXPECT_FALSE(status.contains("phase"));

  auto started = Post("/api/practice", R"({"map":"de_mirage"})");
  ASSERT_EQ(started.status, 202) << started.body;
  EXPECT_EQ(json::parse(started.body), json({{"map", "de_mirage"}}));
  EXPECT_TRUE(game::PracticeRunning());  // playback now refuses
  EXPECT_TRUE(AgentBusy());
  ASSERT_TRUE(WaitPhase("ready"));
  EXPECT_EQ(Get("/api/practice")["active"], json({{"map", "de_mirage"}}));
  // The game was started through HLAE by the script, with the session's nonce.
  std::string log = game_->Log();
  EXPECT_TRUE(RE2::PartialMatch(log, "\\+echo kv_[0-9a-f]{24}"));
  EXPECT_NE(log.find("-condebug"), std::string::npos);

  // A standing smoke: raised window, prepared pose, release in the log.
  auto thrown = Post("/api/practice/throw", R"({"map":"de_mirage","source":"official","id":"smoke-window"})");
  ASSERT_EQ(thrown.status, 200) << thrown.body;
  EXPECT_EQ(json::parse(thrown.body), json({{"thrown", true}}));
  EXPECT_EQ(host_->probes.load(), 1);
  {
    std::lock_guard<std::mutex> lock(host_->mu);
    ASSERT_EQ(host_->raised.size(), 1u);
    EXPECT_EQ(std::to_string(host_->raised[0]), std::to_string(game_->Games().at(0)));
  }
  EXPECT_NE(game_->Log().find("setpos_exact -1000.50000 250.00000 -165.96875;setang_exact -12.25000 135.00000"),
            std::string::npos);
  EXPECT_NE(game_->Log().find("sv_throw_smokegrenade"), std::string::npos);

  // A jump throw from noclip flight, without the window (audit): the player
  // is brought down on the spot first, then jumps and releases.
  // The console takes commands only under the script's password of this start.
  testing::NetconClient stranger;
  ASSERT_TRUE(stranger.Connect(ConsolePort()));
  ASSERT_TRUE(stranger.Send("noclip"));
  EXPECT_TRUE(stranger.WaitFor("Must send PASS command"));
  std::string password = game_->ConsolePassword();
  EXPECT_EQ(password.size(), 48u) << game_->Log();
  testing::NetconClient con;
  ASSERT_TRUE(con.Connect(ConsolePort()));
  ASSERT_TRUE(con.SignIn(password));
  ASSERT_TRUE(con.Send("noclip"));
  ASSERT_TRUE(game_->WaitLog("noclip ON"));
  auto jump = Post("/api/practice/throw", R"({"map":"de_mirage","source":"official","id":"flash-jump","audit":true})");
  ASSERT_EQ(jump.status, 200) << jump.body;
  EXPECT_EQ(host_->probes.load(), 1);
  EXPECT_NE(game_->Log().find("sv_throw_flashbang"), std::string::npos);

  // The same jump throw when the player cannot leave the ground.
  game_->SetBehaviour(R"({"blockJump": true})");
  auto blocked = Post("/api/practice/throw", R"({"map":"de_mirage","source":"official","id":"flash-jump","audit":true})");
  EXPECT_EQ(blocked.status, 409);
  EXPECT_EQ(Error(blocked), "角色没有离地，已取消这次跳投。");
  game_->SetBehaviour("{}");

  // A moving throw is refused before anything is sent.
  auto moving = Post("/api/practice/throw", R"({"map":"de_mirage","source":"official","id":"run-jump"})");
  EXPECT_EQ(moving.status, 400);
  EXPECT_EQ(Error(moving), "这个点位需要移动出手，请按点位说明在游戏内练习");

  // Reset from flight: confirmed once noclip is off again.
  ASSERT_TRUE(con.Send("noclip"));
  for (int i = 0; i < 50 && practice::LastNoclip(game_->Log()) != "ON"; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(practice::LastNoclip(game_->Log()), "ON");
  auto reset = Post("/api/practice/reset", "");
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(json::parse(reset.body), json({{"reset", true}}));
  std::string after = game_->Log();
  EXPECT_LT(after.rfind("noclip ON"), after.rfind("noclip OFF"));

  // The grenades were given and taken in hand by their slots; every command
  // the script sent is one the game has.
  EXPECT_TRUE(game_->WaitCommand("give weapon_smokegrenade")) << game_->Commands();
  EXPECT_TRUE(game_->WaitCommand("slot8")) << game_->Commands();
  EXPECT_TRUE(game_->WaitCommand("slot7")) << game_->Commands();
  EXPECT_EQ(game_->Log().find("Unknown command"), std::string::npos) << game_->Log();

  // The game exits: the session ends, the script exits and its folder goes.
  ASSERT_TRUE(con.Send("quit"));
  ASSERT_TRUE(game_->WaitGames(0));
  EXPECT_TRUE(WaitEnded());
  EXPECT_FALSE(game::PracticeRunning());
  EXPECT_TRUE(WaitWorkEmpty());
  for (int i = 0; i < 100 && !Scripts().empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(Scripts().empty());
}

TEST_F(PracticeApiTest, StartRefusals) {
  Start();
  db_->Exec("INSERT INTO app_users (id, email, password_hash) VALUES ('u1', 'u1@example.com', '\\x00')");
  db_->Exec("INSERT INTO demos (id, owner, request_id, name, source, bytes, object_key, status) VALUES "
            "('d1', 'u1', 'r1', 'a.dem', 'upload', 1, 'k', 'ready')");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string body;
    std::vector<std::string> headers;
    long status;
    const char* message;
    std::function<void()> undo;
  };
  std::optional<Process> running;
  auto playback = std::make_shared<game::PlaybackSession>("u1", "d1");
  const std::string steam = game_->steam_bin();
  const Case cases[] = {
      {"another machine", [] {}, R"({"map":"de_mirage"})", {"Host: example.com"}, 404, "找不到该资源", [] {}},
      {"upper-case map", [] {}, R"({"map":"de_Mirage"})", {}, 400, "本机 CS2 未安装所选地图", [] {}},
      {"one-letter map", [] {}, R"({"map":"d"})", {}, 400, "本机 CS2 未安装所选地图", [] {}},
      {"not installed", [] {}, R"({"map":"de_nuke"})", {}, 400, "本机 CS2 未安装所选地图", [] {}},
      {"not prepared", [] {}, R"({"map":"de_inferno"})", {}, 409, "此地图尚未安装跑图配置入口", [] {}},
      {"no configs",
       [&] { std::filesystem::rename(game_->game_dir() + "/cfg/korvane_practice.cfg", root_ / "cfg"); },
       R"({"map":"de_mirage"})", {}, 409, "本机尚未安装 korvane_practice.cfg",
       [&] { std::filesystem::rename(root_ / "cfg", game_->game_dir() + "/cfg/korvane_practice.cfg"); }},
      {"no Steam", [&] { std::filesystem::rename(steam, root_ / "steam"); }, R"({"map":"de_mirage"})", {}, 409,
       "没有找到本机 Steam 启动程序", [&] { std::filesystem::rename(root_ / "steam", steam); }},
      {"playback runs", [&] { ASSERT_TRUE(game::PlacePlayback(playback)); }, R"({"map":"de_mirage"})", {}, 409,
       "请先关闭正在播放的游戏原画", [&] { game::ClearPlayback(playback.get()); }},
      {"native recording",
       [&] {
         db_->Exec("INSERT INTO exports (id, demo_id, fingerprint, spec, clips, status, lease_until) VALUES "
                   "('e1', 'd1', 'f', '{}', '[]', 'recording', now() + interval '5 minutes')");
       },
       R"({"map":"de_mirage"})", {}, 409, "CS2 正在录制高光，请等当前录制完成",
       [&] { db_->Exec("UPDATE exports SET status = 'cancelling', lease_until = now() - interval '1 second'"); }},
      {"process check fails", [&] { host_->fail_checks = true; }, R"({"map":"de_mirage"})", {}, 409,
       "无法检查本机 CS2 运行状态", [&] { host_->fail_checks = false; }},
      {"game already runs",
       [&] {
         ProcessOptions o;
         o.argv = {game_->cs2_bin()};
         running.emplace(Process::Start(o).value());
         ASSERT_TRUE(game_->WaitGames(1));
       },
       R"({"map":"de_mirage"})", {}, 409, "CS2 已在运行。请退出当前游戏后再启动跑图",
       [&] {
         running.reset();
         ASSERT_TRUE(game_->WaitGames(0));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto r = Post("/api/practice", c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Error(r), c.message);
    EXPECT_FALSE(Get("/api/practice").contains("active"));
    c.undo();
  }
  // From another machine the status is all false and empty, and the public
  // configuration offers no practice.
  auto remote_config = Call("GET", "/api/config", "Host: example.com");
  EXPECT_EQ(json::parse(remote_config.body)["practice"], false);
  auto remote = Call("GET", "/api/practice", "Host: example.com");
  EXPECT_EQ(json::parse(remote.body), json::parse(R"({"available":false,"config":false,"maps":[],"prepared":[],
                                                   "capture":false,"engine":false})"));
  // Throws and resets need a session.
  auto reset = Post("/api/practice/reset", "");
  EXPECT_EQ(Error(reset), "请在网页启动的新离线跑图内使用姿态恢复");
  EXPECT_EQ(WorkEntries(), 0u);
}

TEST_F(PracticeApiTest, TwoStartsAtOnceAndALiveSession) {
  Start();
  auto post = [&](const char* map) {
    return std::async(std::launch::async, [this, map] {
      return Post("/api/practice", std::string(R"({"map":")") + map + "\"}");
    });
  };
  auto a = post("de_mirage");
  auto b = post("de_dust2");
  auto ra = a.get(), rb = b.get();
  ASSERT_TRUE((ra.status == 202) != (rb.status == 202)) << ra.body << rb.body;
  const auto& refused = ra.status == 202 ? rb : ra;
  std::string live = ra.status == 202 ? "de_mirage" : "de_dust2";
  std::string other = live == "de_mirage" ? "de_dust2" : "de_mirage";
  EXPECT_EQ(refused.status, 409);
  EXPECT_TRUE(Error(refused) == "已有跑图会话。请先退出当前游戏" ||
              Error(refused) == "当前正在跑图，请先退出游戏或切回该地图的教学")
      << refused.body;
  ASSERT_TRUE(WaitPhase("ready"));
  // The same map gets the live session; another map is refused.
  auto same = Post("/api/practice", R"({"map":")" + live + "\"}");
  EXPECT_EQ(same.status, 202);
  auto second = Post("/api/practice", R"({"map":")" + other + "\"}");
  EXPECT_EQ(Error(second), "当前正在跑图，请先退出游戏或切回该地图的教学");
  EXPECT_EQ(game_->Games().size(), 1u);

  // A second throw while one runs is refused.
  game_->SetBehaviour(R"({"noThrowLog": true})");
  auto slow = std::async(std::launch::async, [&] {
    return Post("/api/practice/throw", R"({"map":"de_mirage","source":"official","id":"smoke-window","audit":true})");
  });
  if (live == "de_mirage") {
    std::this_thread::sleep_for(1500ms);
    auto busy = Post("/api/practice/throw", R"({"map":"de_mirage","source":"official","id":"smoke-window"})");
    EXPECT_EQ(Error(busy), "上一颗道具正在示范，请稍等");
    auto reset = Post("/api/practice/reset", "");
    EXPECT_EQ(Error(reset), "请等当前投掷结束再恢复视角");
    EXPECT_EQ(Error(slow.get()), "游戏尚未确认道具出手，请检查角色装备，也可以按点位说明手动练习");
  } else {
    EXPECT_EQ(Error(slow.get()), "当前正在跑图，请先退出游戏或切回该地图的教学");
  }
  // The watcher counts misses only once it has seen the game (its first
  // check comes 3 seconds after the start); a game never seen is waited for
  // 75 seconds.
  std::this_thread::sleep_for(3500ms);
  game_->KillGames();
  EXPECT_TRUE(WaitEnded());
  EXPECT_TRUE(WaitWorkEmpty());
}

TEST_F(PracticeApiTest, GameLeavesTheMapAndScriptDies) {
  Start();
  game_->SetBehaviour(R"({"leaveMapAfterMs": 4000})");
  ASSERT_EQ(Post("/api/practice", R"({"map":"de_mirage"})").status, 202);
  ASSERT_TRUE(WaitPhase("ready"));
  ASSERT_TRUE(WaitPhase("disconnected"));
  auto again = Post("/api/practice", R"({"map":"de_mirage"})");
  EXPECT_EQ(Error(again), "当前 CS2 已离开跑图地图，请退出游戏后重新启动跑图");
  auto thrown = Post("/api/practice/throw", R"({"map":"de_mirage","source":"official","id":"smoke-window"})");
  EXPECT_EQ(Error(thrown), "当前 CS2 已离开跑图地图，请退出游戏后重新启动跑图");
  auto reset = Post("/api/practice/reset", "");
  EXPECT_EQ(Error(reset), "请在网页启动的新离线跑图内使用姿态恢复");

  // The game goes; a new start replaces the stale session even before the
  // watcher noticed, and its script dies mid-session.
  game_->KillGames();
  ASSERT_TRUE(game_->WaitGames(0));
  game_->SetBehaviour("{}");
  auto restarted = Post("/api/practice", R"({"map":"de_dust2"})");
  ASSERT_EQ(restarted.status, 202) << restarted.body;
  ASSERT_TRUE(WaitPhase("ready"));
  std::vector<pid_t> scripts;
  for (int i = 0; i < 100 && (scripts = Scripts()).size() != 1; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(scripts.size(), 1u);
  ::kill(scripts[0], SIGKILL);
  for (int i = 0; i < 100 && !Scripts().empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(Scripts().empty());  // reaped
  auto missing = Post("/api/practice/throw", R"({"map":"de_dust2","source":"official","id":"smoke-window"})");
  EXPECT_EQ(missing.status, 404);  // no such line-up on this map
  auto orphan = Post("/api/practice/throw", R"({"map":"de_dust2","source":"official","id":"dust-smoke"})");
  EXPECT_EQ(Error(orphan), "游戏内投掷助手未连接或离线地图尚未加载，请重新启动跑图");
  auto reset2 = Post("/api/practice/reset", "");
  EXPECT_EQ(Error(reset2), "请在网页启动的新离线跑图内使用姿态恢复");
  EXPECT_TRUE(WaitWorkEmpty());
  game_->KillGames();
  EXPECT_TRUE(WaitEnded());
}

}  // namespace
}  // namespace korvane::app
