// The render script as the worker runs it: progress lines, exit codes and
// the stop on cancellation, with small stand-in scripts run by the real Node.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/exports/render_process.h"
#include "platform/crypto.h"
#include "platform/process.h"

namespace korvane::app {
namespace {

using namespace std::chrono_literals;

TEST(RenderProgress, IntegerLinesAreClampedOthersIgnored) {
  struct Case {
    const char* line;
    int want;
  } cases[] = {{"0", 3}, {"2", 3}, {"3", 3}, {"50", 50}, {"91", 91}, {"95", 91}, {"100", 91}, {"-4", 3},
               {" 42\r", 42}, {"+7", 7}, {"50%", -1}, {"", -1}, {"4.5", -1}, {"frame 10", -1},
               {"99999999999999999999999", -1}};
  for (const auto& c : cases) EXPECT_EQ(RenderProgress(c.line), c.want) << c.line;
}

// No such process, or one that died and waits to be reaped by its new parent.
bool Dead(int pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close == std::string::npos || (close + 2 < line.size() && line[close + 2] == 'Z');
}

class StandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("render-test-" + crypto::Token().substr(0, 12));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Script(const std::string& body) {
    std::string path = (dir_ / "stand-in.mjs").string();
    std::ofstream(path) << body;
    return path;
  }

  Status Run(const std::string& script, std::vector<int>* progress, const ContextPtr& ctx = Context::Background(),
             std::chrono::seconds grace = kRenderStopGrace,
             std::chrono::milliseconds stall = kRenderStallLimit) {
    RenderRun run;
    run.node_bin = "node";
    run.script = script;
    run.work_dir = dir_.string();
    run.stop_grace = grace;
    run.stall_limit = stall;
    run.on_progress = [progress](int v) { progress->push_back(v); };
    return RunRender(ctx, run);
  }

  std::filesystem::path dir_;
};

TEST_F(StandIn, ProgressGrowsOnlyAndGarbageIsIgnored) {
  std::vector<int> progress;
  Status st = Run(Script("for (const l of ['0','1','2','50%','garbage \\u0000 bytes','40','40','95','12']) "
                         "console.log(l);\nprocess.stdout.write('x'.repeat(70000) + '\\n77\\n');\n"),
                  &progress);
  ASSERT_TRUE(st.ok()) << st.ToString();
  EXPECT_EQ(progress, (std::vector<int>{3, 40, 91}));
}

TEST_F(StandIn, AnOverlongLineCountsForNothing) {
  std::vector<int> progress;
  // 70000 digits: past the 64 KiB line limit, so not the number 9…9 either.
  ASSERT_TRUE(Run(Script("process.stdout.write('9'.repeat(70000) + '\\n33\\n');\n"), &progress).ok());
  EXPECT_EQ(progress, (std::vector<int>{33}));
}

TEST_F(StandIn, FailuresAreReportedWithTheExit) {
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {"console.error('no chromium here'); process.exit(7);", "render process: exit status 7"},
      {"process.kill(process.pid, 'SIGKILL');", "render process: killed by signal 9"},
      {"throw new Error('broken script');", "render process: exit status 1"},
  };
  for (const auto& c : cases) {
    std::vector<int> progress;
    Status st = Run(Script(c.body), &progress);
    EXPECT_FALSE(st.ok()) << c.body;
    EXPECT_NE(st.message().find(c.want), std::string::npos) << st.ToString();
  }
  std::vector<int> progress;
  Status missing = Run((dir_ / "missing.mjs").string(), &progress);
  EXPECT_FALSE(missing.ok());
}

TEST_F(StandIn, CancelClosesStandardInputAndTheScriptStops) {
  std::vector<int> progress;
  auto ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(500ms);
    ctx->Cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  Status st = Run(Script("console.log('10');\nprocess.stdin.on('end', () => process.exit(3));\nprocess.stdin.resume();\n"
                         "setTimeout(() => {}, 60000);\n"),
                  &progress, ctx);
  canceller.join();
  EXPECT_TRUE(st.IsCancelled()) << st.ToString();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(progress, (std::vector<int>{10}));
}

TEST_F(StandIn, AScriptHangingPastItsCancelIsKilledWithWhatItStarted) {
  std::vector<int> progress;
  auto ctx = Context::WithCancel(Context::Background());
  std::string pidfile = (dir_ / "child.pid").string();
  // The script ignores the end of its input and starts a child of its own that
  // would outlive it.
  std::string body = "import { spawn } from 'node:child_process';\nimport { writeFileSync } from 'node:fs';\n"
                     "const c = spawn('sleep', ['600'], { stdio: 'ignore' });\nwriteFileSync('" + pidfile +
                     "', String(c.pid));\nconsole.log('5');\nprocess.stdin.resume();\nprocess.on('SIGTERM', () => {});\n"
                     "setInterval(() => {}, 1000);\n";
  std::thread canceller([&] {
    std::this_thread::sleep_for(700ms);
    ctx->Cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  Status st = Run(Script(body), &progress, ctx, std::chrono::seconds(2));
  canceller.join();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(st.IsCancelled()) << st.ToString();
  EXPECT_GE(took, 2500ms);  // the grace period passed first
  EXPECT_LT(took, 8s);
  std::string pid;
  std::ifstream(pidfile) >> pid;
  ASSERT_FALSE(pid.empty());
  // The grandchild went with the script's process group.
  bool gone = false;
  for (int i = 0; i < 50 && !gone; ++i) {
    gone = Dead(std::stoi(pid));
    if (!gone) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(gone) << "pid " << pid << " still runs";
}

TEST_F(StandIn, AScriptThatFallsSilentIsKilledWithWhatItStarted) {
  std::vector<int> progress;
  std::string pidfile = (dir_ / "child.pid").string();
  // Reports twice, then hangs as a render does on a dead encoder: input read,
  // nothing printed, nothing ending.
  std::string body = "import { spawn } from 'node:child_process';\nimport { writeFileSync } from 'node:fs';\n"
                     "const c = spawn('sleep', ['600'], { stdio: 'ignore' });\nwriteFileSync('" + pidfile +
                     "', String(c.pid));\nconsole.log('5');\nsetTimeout(() => console.log('6'), 600);\n"
                     "process.stdin.resume();\nsetInterval(() => {}, 1000);\n";
  auto t0 = std::chrono::steady_clock::now();
  Status st = Run(Script(body), &progress, Context::Background(), kRenderStopGrace, 1500ms);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("render process: no output for 1.5 s"), std::string::npos) << st.ToString();
  EXPECT_GE(took, 2000ms);  // counted from the last line, not from the start
  EXPECT_LT(took, 8s);
  EXPECT_EQ(progress, (std::vector<int>{5, 6}));
  std::string pid;
  std::ifstream(pidfile) >> pid;
  ASSERT_FALSE(pid.empty());
  bool gone = false;
  for (int i = 0; i < 50 && !gone; ++i) {
    gone = Dead(std::stoi(pid));
    if (!gone) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(gone) << "pid " << pid << " still runs";
}

TEST_F(StandIn, TheRealScriptNamesWhatIsMissing) {
  std::ofstream(dir_ / "plan.json") << "{}";
  struct Case {
    const char* variable;
    const char* value;
    const char* message;
  } cases[] = {{"CHROMIUM_BIN", "/nonexistent/chromium", "Chromium not found"},
               {"FFMPEG_BIN", "/nonexistent/ffmpeg", "FFmpeg not found"},
               {"DIST_DIR", "/nonexistent/dist", ""}};
  for (const auto& c : cases) {
    std::string err = (dir_ / "stderr.txt").string();
    ProcessOptions o;
    o.argv = {"node", std::string(KORVANE_SOURCE_DIR) + "/scripts/render.mjs", dir_.string(), "--cancel-on-eof"};
    o.env[c.variable] = c.value;
    o.stderr_path = err;
    o.stdout_path = (dir_ / "stdout.txt").string();
    auto p = Process::Start(o);
    ASSERT_TRUE(p.ok());
    auto code = p->Wait(30s);
    ASSERT_TRUE(code.has_value()) << c.variable;
    EXPECT_NE(*code, 0) << c.variable;
    std::ifstream in(err);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.rfind("render: ", 0), 0u) << text;
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace korvane::app
