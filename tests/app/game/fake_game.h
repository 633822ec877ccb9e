// Test helper: a fake CS2 installation in a temporary folder, laid out as
// Steam lays out the real one, with the fake game (tests/fakegame) installed
// as cs2.exe, a fake steam.exe five folders above the game folder and a fake
// HLAE with its hook. FakeGame points CS2_BIN, HLAE_BIN and STEAM_BIN at them
// for its lifetime and kills any fake game still running when it goes away.
//
// FakeHost is the host system for such tests: its process check sees only
// this installation's game (other tests on the machine run fake games too),
// its capture input is FFmpeg's lavfi test source, and its window probe is
// the real one of this system. Safe from any thread; set knobs before use.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/host_system.h"

namespace korvane::testing {

struct FakeGameOptions {
  std::vector<std::string> maps = {"de_dust2", "de_mirage", "de_inferno"};
  std::vector<std::string> prepared = {"de_dust2", "de_mirage"};  // cfg/maps/<map>.cfg with the marker word
  bool practice_configs = true;
  bool hlae_hook = true;
};

// Sets an environment variable for the object's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = std::string(old);
    ::setenv(name, value.c_str(), 1);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class FakeGame {
 public:
  explicit FakeGame(FakeGameOptions options = {}) {
    namespace fs = std::filesystem;
    char pattern[] = "/tmp/korvane-fakegame-XXXXXX";
    root_ = ::mkdtemp(pattern);
    fs::path game = fs::path(root_) / "steamapps" / "common" / "Counter-Strike Global Offensive" / "game";
    game_dir_ = (game / "csgo").string();
    cs2_bin_ = (game / "bin" / "win64" / "cs2.exe").string();
    steam_bin_ = (fs::path(root_) / "steam.exe").string();
    hlae_bin_ = (fs::path(root_) / "hlae" / "HLAE.exe").string();
    fs::create_directories(game / "bin" / "win64");
    fs::create_directories(fs::path(game_dir_) / "maps");
    fs::create_directories(fs::path(game_dir_) / "cfg" / "maps");
    fs::create_directories(fs::path(root_) / "hlae" / "x64");
    for (const std::string& map : options.maps) Write(fs::path(game_dir_) / "maps" / (map + ".vpk"), "VPK");
    for (const std::string& map : options.prepared) {
      Write(fs::path(game_dir_) / "cfg" / "maps" / (map + ".cfg"), "// practice entry\nexec korvane_practice\n"
                                                                 "kv_workbench_practice\n");
    }
    if (options.practice_configs) {
      Write(fs::path(game_dir_) / "cfg" / "korvane_practice.cfg", "sv_cheats 1\n");
      Write(fs::path(game_dir_) / "cfg" / "korvane_practice_boot.cfg", "exec korvane_practice\n");
    }
    if (options.hlae_hook) Write(fs::path(root_) / "hlae" / "x64" / "AfxHookSource2.dll", "MZ");
    const char* node_env = std::getenv("NODE_BIN");
    std::string node = node_env != nullptr && *node_env != '\0' ? node_env : "node";
    std::string script = std::string(KORVANE_SOURCE_DIR) + "/tests/fakegame/fakegame.mjs";
    auto wrapper = [&](const std::string& path, const std::string& role, bool as_self) {
      std::string text = "#!/bin/bash\nexport KORVANE_FAKE_ROOT='" + root_ + "'\nexec " +
                         (as_self ? std::string("-a \"$0\" ") : std::string()) + "'" + node + "' '" + script +
                         "' " + role + " \"$@\"\n";
      Write(path, text);
      ::chmod(path.c_str(), 0755);
    };
    wrapper(cs2_bin_, "game", true);
    wrapper(steam_bin_, "steam", false);
    wrapper(hlae_bin_, "hlae", false);
    env_.emplace_back(std::make_unique<ScopedEnv>("CS2_BIN", cs2_bin_));
    env_.emplace_back(std::make_unique<ScopedEnv>("HLAE_BIN", hlae_bin_));
    env_.emplace_back(std::make_unique<ScopedEnv>("STEAM_BIN", steam_bin_));
  }
  FakeGame(const FakeGame&) = delete;
  FakeGame& operator=(const FakeGame&) = delete;
  ~FakeGame() {
    KillGames();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  const std::string& root() const { return root_; }
  const std::string& cs2_bin() const { return cs2_bin_; }
  const std::string& hlae_bin() const { return hlae_bin_; }
  const std::string& steam_bin() const { return steam_bin_; }
  const std::string& game_dir() const { return game_dir_; }
  std::string console_log() const { return game_dir_ + "/console.log"; }

  // Shapes the next fake games (see tests/fakegame/fakegame.mjs), as JSON.
  void SetBehaviour(const std::string& json) const { Write(root_ + "/behaviour.json", json); }

  // The console commands the game ran, one a line (tests/fakegame).
  std::string Commands() const {
    std::ifstream in(root_ + "/commands.log", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  bool WaitCommand(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    auto until = std::chrono::steady_clock::now() + limit;
    while (("\n" + Commands()).find("\n" + line + "\n") == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  // The console port and password of the last game started, from the command
  // line it logged (0 and "" when none).
  int ConsolePort() const {
    std::string log = Log();
    size_t at = log.rfind("-netconport ");
    return at == std::string::npos ? 0 : std::atoi(log.c_str() + at + 12);
  }
  std::string ConsolePassword() const {
    std::string log = Log();
    size_t at = log.rfind("-netconpassword ");
    if (at == std::string::npos) return "";
    at += 16;
    return log.substr(at, log.find_first_of(" \r\n", at) - at);
  }

  void AppendLog(const std::string& text) const {
    std::ofstream out(console_log(), std::ios::binary | std::ios::app);
    out << text;
  }
  std::string Log() const {
    std::ifstream in(console_log(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // The running fake games of this installation (zombies excluded).
  std::vector<pid_t> Games() const { return GamesOf(cs2_bin_); }
  static std::vector<pid_t> GamesOf(const std::string& cs2_bin) {
    std::vector<pid_t> out;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return out;
    while (dirent* e = ::readdir(dir)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      if (pid <= 0 || *end != '\0') continue;
      std::string base = std::string("/proc/") + e->d_name;
      std::ifstream cmd(base + "/cmdline", std::ios::binary);
      std::string argv0;
      std::getline(cmd, argv0, '\0');
      if (argv0 != cs2_bin) continue;
      std::ifstream stat_in(base + "/stat");
      std::string stat((std::istreambuf_iterator<char>(stat_in)), std::istreambuf_iterator<char>());
      size_t paren = stat.rfind(')');
      if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z') continue;
      out.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(dir);
    return out;
  }

  // Waits up to `limit` for the number of running games to become `n`.
  bool WaitGames(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    auto until = std::chrono::steady_clock::now() + limit;
    while (Games().size() != n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  // Waits up to `limit` for the console log to contain `text`.
  bool WaitLog(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    auto until = std::chrono::steady_clock::now() + limit;
    while (Log().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  void KillGames(int sig = SIGKILL) const {
    for (pid_t pid : Games()) ::kill(pid, sig);
  }

 private:
  static void Write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }

  std::string root_, game_dir_, cs2_bin_, steam_bin_, hlae_bin_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// The host system of a test with a fake game; installed for its lifetime.
class FakeHost final : public host::HostSystem {
 public:
  explicit FakeHost(const FakeGame& game) : cs2_bin_(game.cs2_bin()), native_(host::CurrentHost()) {
    host::SetHostSystemForTesting(this);
  }
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;
  ~FakeHost() override {
    host::SetHostSystemForTesting(nullptr);
    if (silent_fd_ >= 0) ::close(silent_fd_);
    if (!silent_dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(silent_dir_, ec);
    }
  }

  Result<bool> ImageRunning(const Context& ctx, std::string_view image) override {
    if (ctx.Done()) return ctx.Err();
    if (fail_checks) return Status::Unavailable("process check failed");
    if (image.size() != 7 || ::strncasecmp(image.data(), "cs2.exe", 7) != 0) return false;
    return !FakeGame::GamesOf(cs2_bin_).empty();
  }

  host::WindowProbeResult ProbePracticeWindow(const Context& ctx, const host::WindowProbeRequest& request) override {
    ++probes;
    return native_.ProbePracticeWindow(ctx, request);
  }

  Status RaiseWindow(uint64_t handle) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      raised.push_back(handle);
    }
    if (handle == 0) return Status::InvalidArgument("no window to raise");
    return refuse_raise ? Status::Unavailable("window stayed behind") : Status::OK();
  }

  Result<std::vector<std::string>> CaptureInput(const host::CaptureTarget& target) override {
    if (!capture_available) return Status::Unavailable("no display to capture");
    if (capture_silent) {
      // A window that gives no picture: raw video from a pipe that stays
      // open and empty.
      std::lock_guard<std::mutex> lock(mu);
      if (silent_fd_ < 0) {
        char pattern[] = "/tmp/korvane-silent-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) return Status::IOError("mkdtemp");
        silent_dir_ = pattern;
        std::string fifo = silent_dir_ + "/window";
        if (::mkfifo(fifo.c_str(), 0600) != 0) return Status::IOError("mkfifo");
        silent_fd_ = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        if (silent_fd_ < 0) return Status::IOError("open fifo");
      }
      return std::vector<std::string>{"-f", "rawvideo", "-pixel_format", "rgb24", "-video_size", "64x64",
                                      "-i", silent_dir_ + "/window"};
    }
    int rate = target.frame_rate > 0 ? target.frame_rate : 24;
    int w = target.width > 0 ? target.width : 320, h = target.height > 0 ? target.height : 180;
    return std::vector<std::string>{"-re", "-f", "lavfi", "-i",
                                    "testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h) +
                                        ":rate=" + std::to_string(rate)};
  }

  // Knobs and records for tests.
  std::atomic<bool> fail_checks{false};
  std::atomic<bool> refuse_raise{false};
  std::atomic<bool> capture_available{true};
  std::atomic<bool> capture_silent{false};  // the capture starts but never gives a frame
  std::atomic<int> probes{0};
  std::mutex mu;
  std::vector<uint64_t> raised;  // guarded by mu

 private:
  std::string cs2_bin_;
  host::HostSystem& native_;
  std::string silent_dir_;  // guarded by mu
  int silent_fd_ = -1;      // guarded by mu
};

}  // namespace korvane::testing
