// The practice session slot and the throw steps with a fake host (the only
// part that needs Windows) and a stand-in practice script run by the real
// Node: start checks in order, the script's connection and faults, the
// watcher's rules, and the throw run against the console log.
#include "app/practice/practice_slot.h"
#include "app/practice/practice_throw.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

namespace korvane::app::practice {
namespace {

using namespace std::chrono_literals;

class FakeHost : public host::HostSystem {
 public:
  enum Game { kNotRunning, kRunning, kCheckFails };
  std::atomic<int> game{kNotRunning};
  std::atomic<int> probes{0};
  std::atomic<int> raises{0};
  std::string probe_output = "WINDOW 4242";
  Status probe_status;

  Result<bool> ImageRunning(const Context&, std::string_view image) override {
    EXPECT_EQ(image, "cs2.exe");
    if (game == kCheckFails) return Status::Unavailable("tasklist failed");
    return game == kRunning;
  }
  host::WindowProbeResult ProbePracticeWindow(const Context&, const host::WindowProbeRequest& r) override {
    ++probes;
    EXPECT_EQ(r.work_dir[0], '/');
    return {probe_output, "", probe_status};
  }
  Status RaiseWindow(uint64_t handle) override {
    ++raises;
    return handle == 4242 ? Status::OK() : Status::Unavailable("not in front");
  }
  Result<std::vector<std::string>> CaptureInput(const host::CaptureTarget&) override {
    return Status::Unavailable("no capture");
  }
};

class PracticeSlotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("korvane-practice-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_ / "hlae" / "x64");
    std::ofstream(root_ / "hlae" / "HLAE.exe") << "";
    std::ofstream(root_ / "hlae" / "x64" / "AfxHookSource2.dll") << "";
    log_ = (root_ / "console.log").string();
    std::ofstream(log_) << "old game\n";
    ::setenv("PRACTICE_STAND_IN_LOG", log_.c_str(), 1);
    Mode("ok");
  }
  void TearDown() override {
    slot_.reset();
    std::filesystem::remove_all(root_);
  }
  void Mode(const char* mode) { ::setenv("PRACTICE_STAND_IN_MODE", mode, 1); }

  PracticeSlot& Slot(bool engine = true, std::chrono::milliseconds never_seen_limit = 600ms) {
    PracticeOptions o;
    o.work_dir = (root_ / "work").string();
    o.script = engine ? KORVANE_SOURCE_DIR "/tests/app/practice/stand_in_engine.mjs" : "";
    o.hlae_bin = (root_ / "hlae" / "HLAE.exe").string();
    o.check_every = 50ms;
    o.never_seen_limit = never_seen_limit;
    slot_ = std::make_unique<PracticeSlot>(o, host_);
    return *slot_;
  }

  LaunchHooks Hooks() {
    LaunchHooks h;
    h.check = [this](const std::string& map) -> Result<LaunchTarget> {
      if (map == "de_missing") return Status::Refused(400, "本机 CS2 未安装所选地图");
      LaunchTarget t;
      t.console_log = log_;
      t.start_steam = [this](const std::string& nonce, const std::string& map) {
        steam_args_ = nonce + " " + map;
        return Status::OK();
      };
      return t;
    };
    h.consult = [this] { return consult_; };
    return h;
  }

  std::shared_ptr<PracticeSession> Start(const std::string& map = "de_mirage") {
    auto s = slot_->Get(Context::Background(), map, Hooks());
    EXPECT_TRUE(s.ok()) << s.status().ToString();
    return s.ok() ? *s : nullptr;
  }

  static bool Eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 5000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (f()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return f();
  }

  size_t WorkFolders() const {
    std::error_code ec;
    size_t n = 0;
    // A folder and the lock file that holds it (name + ".lock") count once.
    for (auto it = std::filesystem::directory_iterator(root_ / "work", ec); !ec && it != std::filesystem::directory_iterator(); ++it) {
      std::string name = it->path().filename().string();
      bool lock = name.size() > 5 && name.compare(name.size() - 5, 5, ".lock") == 0;
      if (!lock || !std::filesystem::exists(root_ / "work" / name.substr(0, name.size() - 5))) ++n;
    }
    return n;
  }

  static ThrowPlan Plan(const char* weapon = "smokegrenade", bool jump = false) {
    ThrowPlan p;
    p.position = "-1000.50000 250.00000 -165.96875";
    p.angles = "-12.25000 135.00000 0";
    p.weapon = weapon;
    p.strength = "full";
    p.jump = jump;
    return p;
  }

  Status Throw(PracticeSession& s, ThrowRequest req, ThrowTimings t = Fast()) {
    return RunEngineThrow(Context::Background(), host_, (root_ / "work").string(), s, req, t);
  }

  static ThrowTimings Fast() {
    ThrowTimings t;
    t.connect = 3000ms;
    t.prepare = t.lift = t.ground = t.release = t.reset = 1500ms;
    t.poll = 20ms;
    return t;
  }

  std::filesystem::path root_;
  std::string log_;
  FakeHost host_;
  Status consult_;
  std::string steam_args_;
  std::unique_ptr<PracticeSlot> slot_;
};

TEST_F(PracticeSlotTest, StartRefusalsLeaveTheSlotEmpty) {
  struct Case {
    const char* name;
    std::string map;
    int game;
    Status consult;
    const char* message;
  };
  const Case cases[] = {
      {"map check", "de_missing", FakeHost::kNotRunning, Status::OK(), "本机 CS2 未安装所选地图"},
      {"playback runs", "de_mirage", FakeHost::kNotRunning, Status::Refused(409, "请先关闭正在播放的游戏原画"),
       "请先关闭正在播放的游戏原画"},
      {"check fails", "de_mirage", FakeHost::kCheckFails, Status::OK(), "无法检查本机 CS2 运行状态"},
      {"game runs", "de_mirage", FakeHost::kRunning, Status::OK(), "CS2 已在运行。请退出当前游戏后再启动跑图"},
  };
  PracticeSlot& slot = Slot();
  for (const auto& c : cases) {
    host_.game = c.game;
    consult_ = c.consult;
    auto s = slot.Get(Context::Background(), c.map, Hooks());
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.status().message(), c.message) << c.name;
    EXPECT_EQ(slot.Current(), nullptr) << c.name;
  }
  EXPECT_EQ(WorkFolders(), 0u);
}

TEST_F(PracticeSlotTest, SteamStartWithoutTheScript) {
  PracticeSlot& slot = Slot(false);
  EXPECT_FALSE(slot.EngineAvailable());
  auto s = Start();
  ASSERT_TRUE(s);
  EXPECT_EQ(steam_args_, s->nonce() + " de_mirage");
  EXPECT_TRUE(RE2::FullMatch(s->nonce(), "kv_[0-9a-f]{24}"));
  // No script: commands are refused.
  EXPECT_EQ(s->SendEngine("reset", "kv_1", false, nullptr).message(), "游戏内投掷助手尚未连接，请重新启动跑图");
  // The game never appears: the session ends after the limit.
  EXPECT_TRUE(Eventually([&] { return s->ended(); }, 3000ms));
  EXPECT_EQ(slot.Current(), nullptr);
}

TEST_F(PracticeSlotTest, ScriptConnectsAndLiveSessionIsShared) {
  PracticeSlot& slot = Slot();
  ASSERT_TRUE(slot.EngineAvailable());
  auto s = Start();
  ASSERT_TRUE(s);
  host_.game = FakeHost::kRunning;
  ASSERT_TRUE(Eventually([&] { return s->engine_ready.load(); }));
  EXPECT_EQ(s->CurrentPhase(), Phase::kReady);
  EXPECT_TRUE(s->ready.load());
  EXPECT_EQ(WorkFolders(), 1u);

  // Same map: the live session; another map: refused.
  auto again = slot.Get(Context::Background(), "de_mirage", Hooks());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, s);
  auto other = slot.Get(Context::Background(), "de_nuke", Hooks());
  EXPECT_EQ(other.status().message(), kMsgPracticeOtherMap);

  // The game leaves the map: the live session is refused for its own map.
  std::ofstream(log_, std::ios::app) << "[Client] Map: \"de_dust2\"\n";
  EXPECT_EQ(slot.Get(Context::Background(), "de_mirage", Hooks()).status().message(), kMsgPracticeLeftMap);

  // The game exits: two missed checks end the session.
  host_.game = FakeHost::kNotRunning;
  EXPECT_TRUE(Eventually([&] { return s->ended(); }));
  EXPECT_EQ(slot.Current(), nullptr);
}

TEST_F(PracticeSlotTest, FailedChecksAfterTheGameWasSeenCountNoMiss) {
  Slot(false);
  auto s = Start();
  ASSERT_TRUE(s);
  host_.game = FakeHost::kRunning;
  std::this_thread::sleep_for(200ms);
  host_.game = FakeHost::kCheckFails;
  std::this_thread::sleep_for(900ms);  // past the never-seen limit, many failed checks
  EXPECT_FALSE(s->ended());
  host_.game = FakeHost::kNotRunning;
  EXPECT_TRUE(Eventually([&] { return s->ended(); }));
}

// A game whose whole life fell between two process checks (it started late
// on a busy PC and was gone before the next check) still showed itself: the
// script reached its console and the marked log has it on the map. Its
// session ends by the two-miss rule, not after the never-seen limit.
TEST_F(PracticeSlotTest, GameMissedByEveryCheckButSeenInItsTracesEndsByMisses) {
  Slot(true, 60000ms);
  auto s = Start();
  ASSERT_TRUE(s);
  ASSERT_TRUE(Eventually([&] { return s->engine_ready.load(); }));
  EXPECT_TRUE(Eventually([&] { return s->ended(); }, 3000ms));
  EXPECT_EQ(slot_->Current(), nullptr);

  // Without the script, the marked log alone shows the game was there.
  Slot(false, 60000ms);
  auto steam = Start();
  ASSERT_TRUE(steam);
  std::ofstream(log_, std::ios::app) << "+echo " << steam->nonce()
                                     << "\n[Client] Map: \"de_mirage\"\n[Client] CL:  Connected to 'loopback:1'\n"
                                        "VAC secure mode disabled.\n";
  EXPECT_TRUE(Eventually([&] { return steam->ended(); }, 3000ms));
  // An old game's lines before another nonce prove nothing: that session waits.
  auto waiting = Start();
  ASSERT_TRUE(waiting);
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(waiting->ended());
}

TEST_F(PracticeSlotTest, StaleReadySessionIsReplaced) {
  PracticeSlot& slot = Slot();
  auto s = Start();
  ASSERT_TRUE(s);
  ASSERT_TRUE(Eventually([&] { return s->CurrentPhase() == Phase::kReady; }));
  // The game is gone but the watcher has not seen two misses yet.
  host_.game = FakeHost::kNotRunning;
  auto next = slot.Get(Context::Background(), "de_nuke", Hooks());
  ASSERT_TRUE(next.ok()) << next.status().ToString();
  EXPECT_NE(*next, s);
  EXPECT_TRUE(s->ended());
  EXPECT_EQ(slot.Current(), *next);
}

TEST_F(PracticeSlotTest, TwoStartsAtOnceMakeOneSession) {
  PracticeSlot& slot = Slot(false);
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  auto attempt = [&](const char* map) {
    return std::async(std::launch::async, [&, map] {
      start.wait();
      return slot.Get(Context::Background(), map, Hooks());
    });
  };
  auto a = attempt("de_mirage");
  auto b = attempt("de_nuke");
  go.set_value();
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_NE(ra.ok(), rb.ok());
  const auto& refused = ra.ok() ? rb : ra;
  EXPECT_TRUE(refused.status().message() == kMsgPracticeExists ||
              refused.status().message() == kMsgPracticeOtherMap)
      << refused.status().message();
  EXPECT_EQ(slot.Current(), ra.ok() ? *ra : *rb);
}

TEST_F(PracticeSlotTest, ThrowSteps) {
  struct Case {
    const char* mode;
    const char* weapon;
    bool jump;
    const char* want;  // "" for a confirmed throw
  };
  const Case cases[] = {
      {"ok", "smokegrenade", false, ""},
      {"ok", "flashbang", true, ""},
      {"ok", "incgrenade", false, ""},
      {"airborne", "decoy", false, ""},
      {"wrongpose", "smokegrenade", false, "游戏没有到达正确站位和朝向，已停止演示"},
      {"noack", "smokegrenade", false, "游戏尚未确认道具出手，请检查角色装备，也可以按点位说明手动练习"},
      {"norelease", "hegrenade", false, "游戏尚未确认道具出手，请检查角色装备，也可以按点位说明手动练习"},
      {"blocked", "smokegrenade", true, "角色没有离地，已取消这次跳投。"},
      {"blocked", "smokegrenade", false, ""},
      {"stuck", "molotov", false, ""},
      {"die", "smokegrenade", false, "游戏没有到达正确站位和朝向，已停止演示"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.weapon + (c.jump ? " jump" : ""));
    Mode(c.mode);
    host_.game = FakeHost::kNotRunning;
    std::ofstream(log_) << "old game\n";
    Slot();
    auto s = Start();
    ASSERT_TRUE(s);
    host_.game = FakeHost::kRunning;
    if (std::string(c.mode) == "stuck") {
      // The player flies when the throw begins and stays in flight.
      ASSERT_TRUE(Eventually([&] { return s->engine_ready.load(); }));
      std::ofstream(log_, std::ios::app) << "noclip ON\n";
    }
    Status st = Throw(*s, {Plan(c.weapon, c.jump), true});
    if (std::string(c.mode) == "stuck") {
      EXPECT_EQ(st.message(), "角色还未稳定落地到指定站位，已停止跳投");
    } else {
      EXPECT_EQ(st.message(), c.want) << st.ToString();
    }
    EXPECT_EQ(host_.probes.load(), 0);  // audit: no window work
    slot_.reset();
    EXPECT_EQ(WorkFolders(), 0u);
  }
}

TEST_F(PracticeSlotTest, ThrowWindowAndReset) {
  PracticeSlot& slot = Slot();
  auto s = Start();
  ASSERT_TRUE(s);
  host_.game = FakeHost::kRunning;
  ASSERT_TRUE(Throw(*s, {Plan(), false}).ok());
  EXPECT_EQ(host_.probes.load(), 1);
  EXPECT_EQ(host_.raises.load(), 1);

  struct Case {
    std::string output;
    Status status;
    const char* want;
  };
  const Case cases[] = {
      {"WINDOW 77", Status::OK(), "Windows 未能将 CS2 切到前台。请确认游戏窗口可见后再试。"},
      {"WINDOW", Status::OK(), "Windows 未能将 CS2 切到前台。请确认游戏窗口可见后再试。"},
      {"OFFLINE_SESSION", Status::Internal("exit 1"), "Steam 未完成离线地图加载。请查看 Steam 是否有登录或启动提示。"},
      {"LEFT_MAP", Status::Internal("exit 1"), "CS2 已离开所选离线地图，请重新进入跑图。"},
      {"GAME_CLOSED", Status::Internal("exit 1"), "投掷开始前 CS2 已退出，请重新启动跑图。"},
      {"ERROR", Status::Internal("exit 1"), "本机实机助手启动失败。请重试一次，或改用点位里的手动投掷指令。"},
  };
  for (const auto& c : cases) {
    host_.probe_output = c.output;
    host_.probe_status = c.status;
    EXPECT_EQ(Throw(*s, {Plan(), false}).message(), c.want) << c.output;
  }

  // Reset: from flight, confirmed once the flight ended.
  std::ofstream(log_, std::ios::app) << "noclip ON\n";
  ASSERT_TRUE(s->Flying());
  EXPECT_TRUE(RunViewReset(Context::Background(), *s, Fast()).ok());
  EXPECT_FALSE(s->Flying());
  (void)slot;
}

TEST_F(PracticeSlotTest, CommandLinesCarryThePlan) {
  ThrowPlan p = Plan("flashbang", true);
  p.crouch = true;
  p.strength = "light";
  // The session writes to a pipe we read back.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  PracticeSession s("de_mirage", NewPracticeId(), log_);
  s.AttachEngine(fds[1]);
  s.engine_ready = true;
  ASSERT_TRUE(s.SendEngine("prepare", "kv_1", true, &p).ok());
  ASSERT_TRUE(s.SendEngine("throw", "kv_1", false, nullptr).ok());
  s.DetachEngine();
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  EXPECT_EQ(text,
            "{\"action\":\"prepare\",\"id\":\"kv_1\",\"exitFlight\":true,\"position\":\"-1000.50000 250.00000 "
            "-165.96875\",\"angles\":\"-12.25000 135.00000 0\",\"weapon\":\"flashbang\",\"strength\":\"light\","
            "\"jump\":true,\"crouch\":true}\n{\"action\":\"throw\",\"id\":\"kv_1\"}\n");
}

}  // namespace
}  // namespace korvane::app::practice
