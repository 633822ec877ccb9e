// The game client: installation, maps, practice configs, Steam and HLAE
// lookup, the practice start through Steam against the fake game, the console
// log reader, and this machine's host system (process check and window probe).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "app/game/console_log.h"
#include "app/game/game_running.h"
#include "app/game/installation.h"
#include "app/game/practice_launch.h"
#include "app/game/fake_game.h"
#include "app/game/netcon_client.h"
#include "platform/host/host_system.h"
#include "platform/process.h"

namespace korvane::app::game {
namespace {

namespace fs = std::filesystem;
using korvane::testing::FakeGame;
using korvane::testing::FakeGameOptions;
using korvane::testing::FakeHost;
using korvane::testing::NetconClient;
using korvane::testing::ScopedEnv;

void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Each test program draws its own nonce: the probe looks for the game by it
// across the whole machine, and tests of this file run side by side.
std::string FreshNonce() {
  std::random_device rd;
  std::string out = "kv_";
  for (int i = 0; i < 24; ++i) out += "0123456789abcdef"[rd() % 16];
  return out;
}

const std::string kNonce = FreshNonce();

TEST(GameInstallation, FindsTheGameFolderOnlyFromAnAbsoluteCs2Exe) {
  FakeGame game;
  fs::path upper = fs::path(game.root()) / "other" / "game" / "bin" / "win64" / "CS2.EXE";
  WriteFile(upper, "x");
  fs::create_directories(fs::path(game.root()) / "dir" / "cs2.exe");
  struct Case {
    std::string bin;
    bool found;
  } cases[] = {
      {game.cs2_bin(), true},
      {upper.string(), true},
      {"", false},
      {"steamapps/common/cs2.exe", false},                     // relative
      {game.root() + "/steam.exe", false},                      // wrong name
      {game.root() + "/missing/cs2.exe", false},                // missing
      {game.root() + "/dir/cs2.exe", false},                    // a folder
  };
  for (const Case& c : cases) {
    Result<Installation> inst = FindInstallation(c.bin);
    EXPECT_EQ(inst.ok(), c.found) << c.bin;
  }
  Result<Installation> inst = FindInstallation(game.cs2_bin());
  ASSERT_TRUE(inst.ok());
  EXPECT_EQ(inst->game_dir, game.game_dir());
  EXPECT_EQ(ConsoleLogPath(*inst), game.console_log());
}

TEST(GameInstallation, ListsPlayableMapsAndPreparedOnes) {
  FakeGame game(FakeGameOptions{.maps = {}, .prepared = {}});
  fs::path maps = fs::path(game.game_dir()) / "maps";
  for (const char* f : {"de_dust2.vpk", "cs_office.vpk", "de_dust2_vanity.vpk", "workshop_preview_x.vpk",
                        "lobby_mapveto.vpk", "graphics_settings.vpk", "De_Upper.vpk", "a.vpk", "de_mirage.txt",
                        "ar_baggage.vpk", "de-dash.vpk"}) {
    WriteFile(maps / f, "VPK");
  }
  fs::create_directories(maps / "de_folder.vpk");
  fs::path cfg = fs::path(game.game_dir()) / "cfg" / "maps";
  WriteFile(cfg / "de_dust2.cfg", "sv_cheats 1\n\tkv_workbench_practice\n");
  WriteFile(cfg / "cs_office.cfg", "kv_workbench_practice2\n");                       // another word
  WriteFile(cfg / "ar_baggage.cfg", std::string(65536, ' ') + "kv_workbench_practice");  // too large
  WriteFile(cfg / "de_nuke.cfg", "kv_workbench_practice");                              // not installed

  Installation inst = *FindInstallation(game.cs2_bin());
  EXPECT_EQ(InstalledMaps(inst), (std::vector<std::string>{"ar_baggage", "cs_office", "de_dust2"}));
  EXPECT_EQ(PreparedMaps(inst), (std::vector<std::string>{"de_dust2"}));
  EXPECT_TRUE(MapPrepared(inst, "de_nuke"));  // the file alone decides; callers check installation first
  EXPECT_FALSE(MapPrepared(inst, "../cfg/x"));
}

TEST(GameInstallation, PracticeConfigsAndHlaeHook) {
  FakeGame full;
  EXPECT_TRUE(PracticeConfigsInstalled(*FindInstallation(full.cs2_bin())));
  EXPECT_TRUE(HlaeHookPresent(full.hlae_bin()));
  FakeGame bare(FakeGameOptions{.practice_configs = false, .hlae_hook = false});
  EXPECT_FALSE(PracticeConfigsInstalled(*FindInstallation(bare.cs2_bin())));
  EXPECT_FALSE(HlaeHookPresent(bare.hlae_bin()));
  EXPECT_FALSE(HlaeHookPresent(""));
  fs::remove(fs::path(full.game_dir()) / "cfg" / "korvane_practice_boot.cfg");
  EXPECT_FALSE(PracticeConfigsInstalled(*FindInstallation(full.cs2_bin())));
}

TEST(GameInstallation, FindsSteamInOrder) {
  FakeGame game;
  Installation inst = *FindInstallation(game.cs2_bin());
  fs::path program_files = fs::path(game.root()) / "pf";
  WriteFile(program_files / "Steam" / "Steam.exe", "x");
  ScopedEnv pf("ProgramFiles", program_files.string());
  fs::path other = fs::path(game.root()) / "elsewhere" / "STEAM.EXE";
  WriteFile(other, "x");
  // The setting first; a relative or missing one falls through to the folder
  // five above the game's; without that, Program Files.
  EXPECT_EQ(FindSteam(inst, other.string()), other.string());
  EXPECT_EQ(FindSteam(inst, "steam.exe"), game.steam_bin());
  EXPECT_EQ(FindSteam(inst, game.root() + "/nope/steam.exe"), game.steam_bin());
  fs::remove(game.steam_bin());
  EXPECT_EQ(FindSteam(inst, ""), (program_files / "Steam" / "Steam.exe").string());
  ScopedEnv no_pf("ProgramFiles", "");
  EXPECT_EQ(FindSteam(inst, ""), "");
}

TEST(ConsoleLog, ReadsTheTailFromTheLastNonceEcho) {
  FakeGame game;
  const std::string path = game.console_log();
  const std::string old_session = "+echo kv_aaaaaaaaaaaaaaaaaaaaaaaa\n[Client] Map: \"de_nuke\"\n";
  struct Case {
    const char* name;
    std::string text;
    std::string nonce;
    bool marked;
    std::string expect_start;  // the text read begins with this
    size_t expect_size;        // 0: not checked
  } cases[] = {
      {"no marker", "line one\nline two\n", kNonce, false, "line one", 0},
      {"older session before the marker", old_session + "+echo " + kNonce + "\n[Client] Map: \"de_dust2\"\n", kNonce,
       true, "+echo " + kNonce, 0},
      {"last of two markers", "+echo " + kNonce + "\nfirst\n+echo " + kNonce + "\nsecond\n", kNonce, true,
       "+echo " + kNonce + "\nsecond", 0},
      {"empty nonce never marks", "+echo \nx\n", "", false, "+echo", 0},
      {"marker cut off by the tail", "+echo " + kNonce + "\n" + std::string(1048576, 'x'), kNonce, false, "xxx",
       1048576},
      {"huge log keeps its end", std::string(3 * 1048576, 'y') + "+echo " + kNonce + "\nend\n", kNonce, true,
       "+echo " + kNonce + "\nend", 0},
  };
  for (const Case& c : cases) {
    WriteFile(path, c.text);
    Result<ConsoleLog> log = ReadConsoleLog(path, c.nonce);
    ASSERT_TRUE(log.ok()) << c.name;
    EXPECT_EQ(log->marked, c.marked) << c.name;
    EXPECT_EQ(log->text.substr(0, c.expect_start.size()), c.expect_start) << c.name;
    if (c.expect_size != 0) {
      EXPECT_EQ(log->text.size(), c.expect_size) << c.name;
    }
  }
  fs::remove(path);
  EXPECT_TRUE(ReadConsoleLog(path, kNonce).status().IsNotFound());
}

TEST(ConsoleLog, ReadsWhatWasWrittenSinceASnapshot) {
  FakeGame game;
  const std::string path = game.console_log();
  WriteFile(path, "before\n");
  int64_t size = *ConsoleLogSize(path);
  game.AppendLog("after\n");
  EXPECT_EQ(*ReadConsoleLogSince(path, size), "after\n");
  EXPECT_EQ(*ReadConsoleLogSince(path, size, 3), "aft");
  WriteFile(path, "new\n");  // rewritten shorter: read from its start
  EXPECT_EQ(*ReadConsoleLogSince(path, size), "new\n");
}

// Starts the practice game as Steam would and waits for the map to load.
TEST(PracticeLaunch, StartsTheGameThroughSteamWithThePracticeOptions) {
  FakeGame game;
  FakeHost fake_host(game);
  auto ctx = Context::Background();
  EXPECT_FALSE(*GameRunning(*ctx));
  Installation inst = *FindInstallation(game.cs2_bin());
  std::string steam = FindSteam(inst, game.steam_bin());
  ASSERT_TRUE(StartPracticeThroughSteam(steam, kNonce, "de_dust2").ok());
  ASSERT_TRUE(game.WaitLog("execing korvane_practice.cfg"));
  ASSERT_TRUE(game.WaitLog("[Client] CL:  Connected to 'loopback:1'"));
  EXPECT_TRUE(*GameRunning(*ctx));

  Result<ConsoleLog> log = ReadConsoleLog(game.console_log(), kNonce);
  ASSERT_TRUE(log.ok());
  EXPECT_TRUE(log->marked);
  EXPECT_NE(log->text.find("[Client] Map: \"de_dust2\""), std::string::npos);
  EXPECT_NE(log->text.find("VAC secure mode disabled"), std::string::npos);

  // The host's own probe finds the game by its command line and names it.
  host::WindowProbeRequest probe{game.root(), "de_dust2", kNonce, game.console_log()};
  host::WindowProbeResult found = fake_host.ProbePracticeWindow(*ctx, probe);
  ASSERT_TRUE(found.status.ok()) << found.output;
  ASSERT_EQ(game.Games().size(), 1u);
  EXPECT_EQ(found.output, "WINDOW " + std::to_string(game.Games()[0]));

  struct Case {
    std::string map, nonce, output;
  } refused[] = {
      {"de_dust2", "kv_XYZ", "INVALID"},
      {"de dust2", kNonce, "INVALID"},
      {"de_mirage", kNonce, "LEFT_MAP"},  // the last map line is another map
  };
  for (const Case& c : refused) {
    host::WindowProbeResult r = fake_host.ProbePracticeWindow(*ctx, {game.root(), c.map, c.nonce, game.console_log()});
    EXPECT_EQ(r.output, c.output) << c.map << " " << c.nonce;
    EXPECT_FALSE(r.status.ok());
  }

  game.KillGames(SIGTERM);
  ASSERT_TRUE(game.WaitGames(0));
  EXPECT_FALSE(*GameRunning(*ctx));
}

TEST(PracticeLaunch, ProbeReportsAGameThatClosesBeforeTheMapLoads) {
  FakeGame game;
  game.SetBehaviour(R"({"noMapLoad": true, "exitAfterMs": 1500})");
  FakeHost fake_host(game);
  ASSERT_TRUE(StartPracticeThroughSteam(game.steam_bin(), kNonce, "de_dust2").ok());
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(20));
  host::WindowProbeResult r = fake_host.ProbePracticeWindow(*ctx, {game.root(), "de_dust2", kNonce, game.console_log()});
  EXPECT_EQ(r.output, "GAME_CLOSED");
  EXPECT_FALSE(r.status.ok());
}

TEST(PracticeLaunch, ProbeStopsWithItsContext) {
  FakeGame game;
  FakeHost fake_host(game);
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(600));
  host::WindowProbeResult r = fake_host.ProbePracticeWindow(*ctx, {game.root(), "de_dust2", kNonce, game.console_log()});
  EXPECT_EQ(r.output, "ERROR");
  EXPECT_TRUE(r.status.IsDeadlineExceeded());
}

// The fake game's console port, as the practice and playback scripts use it.
TEST(FakeGameConsole, AnswersTheCommandsTheScriptsSend) {
  FakeGame game;
  FakeHost fake_host(game);
  const int port = 27100 + ::getpid() % 800;
  ProcessOptions start;
  start.argv = {game.cs2_bin(), "-insecure", "-condebug", "-netconport", std::to_string(port), "+echo", kNonce,
                "+map", "de_dust2"};
  Result<Process> proc = Process::Start(start);
  ASSERT_TRUE(proc.ok());
  NetconClient con;
  ASSERT_TRUE(con.Connect(port));
  ASSERT_TRUE(con.Send("setpos_exact 1.5 -2 3;setang_exact 10 -1 0"));
  EXPECT_TRUE(con.WaitFor("setpos_exact 1.50000 -2.00000 3.00000;setang_exact 10.00000 -1.00000 0.00000"));
  ASSERT_TRUE(con.Send("noclip"));
  EXPECT_TRUE(con.WaitFor("noclip ON"));
  // A grenade is thrown only once it is given and taken in hand by its slot.
  ASSERT_TRUE(con.Send("give weapon_flashbang; +attack; -attack; use weapon_flashbang"));
  EXPECT_TRUE(con.WaitFor("Unknown command \"use\""));
  ASSERT_TRUE(con.Send("slot7; +attack; -attack"));
  EXPECT_TRUE(con.WaitFor("\" sv_throw_flashbang 1.50000"));
  EXPECT_EQ(game.Log().find("sv_throw_"), game.Log().rfind("sv_throw_"));  // the one throw
  EXPECT_TRUE(game.WaitLog("noclip ON"));
  ASSERT_TRUE(con.Send("quit"));
  EXPECT_EQ(proc->Wait(std::chrono::seconds(10)), std::optional<int>(0));
  EXPECT_FALSE(*GameRunning(*Context::Background()));
}

// Started with -netconpassword, the console takes commands and gives output
// only to a connection that signed in with it, as the game's does.
TEST(FakeGameConsole, WithAPasswordOnlyASignedInConnectionTypes) {
  FakeGame game;
  FakeHost fake_host(game);
  const int port = 27100 + (::getpid() + 400) % 800;
  ProcessOptions start;
  start.argv = {game.cs2_bin(), "-condebug", "-netconport", std::to_string(port), "-netconpassword", "s3cret"};
  Result<Process> proc = Process::Start(start);
  ASSERT_TRUE(proc.ok());
  NetconClient stranger;
  ASSERT_TRUE(stranger.Connect(port));
  ASSERT_TRUE(stranger.Send("echo from_the_lan"));
  EXPECT_TRUE(stranger.WaitFor("Must send PASS command"));
  ASSERT_TRUE(stranger.SignIn("guess"));
  ASSERT_TRUE(stranger.Send("quit"));
  EXPECT_TRUE(game.WaitLog("Bad password attempt from net console"));
  NetconClient owner;
  ASSERT_TRUE(owner.Connect(port));
  ASSERT_TRUE(owner.SignIn("s3cret"));
  ASSERT_TRUE(owner.Send("echo from_the_script"));
  EXPECT_TRUE(owner.WaitFor("from_the_script"));
  EXPECT_EQ(game.Commands(), "echo from_the_script\n");  // nothing the stranger sent ran
  EXPECT_EQ(stranger.received().find("from_the_script"), std::string::npos);  // nor did it see the output
  ASSERT_TRUE(owner.Send("quit"));
  EXPECT_EQ(proc->Wait(std::chrono::seconds(10)), std::optional<int>(0));
}

TEST(HostSystem, LinuxProcessCheckMatchesImageNamesWithoutCase) {
  // A process whose argv[0] is an upper-case CS2.EXE path.
  std::string name = "/tmp/korvane-host-" + std::to_string(::getpid()) + "/CS2.EXE";
  ProcessOptions options;
  options.argv = {"bash", "-c", "exec -a " + name + " sleep 30"};
  Result<Process> proc = Process::Start(options);
  ASSERT_TRUE(proc.ok());
  auto ctx = Context::Background();
  bool seen = false;
  for (int i = 0; i < 100 && !seen; ++i) {
    seen = *host::CurrentHost().ImageRunning(*ctx, "cs2.exe");
    if (!seen) ::usleep(20000);
  }
  EXPECT_TRUE(seen);
  EXPECT_FALSE(*host::CurrentHost().ImageRunning(*ctx, "korvane-no-such-image.exe"));
  proc->Signal(SIGKILL);
  proc->Wait(std::chrono::seconds(5));
  EXPECT_FALSE(host::CurrentHost().RaiseWindow(0).ok());
}

// Starts `program` with `argv` (argv[0] as given) without reaping it.
pid_t SpawnUnreaped(const std::string& program, std::vector<std::string> argv) {
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

char ProcessState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '?';
}

// The process check by the process's own name: a name the kernel cut to 15
// characters still matches, and a process that ended but is not reaped yet
// (a zombie keeps its name) does not run.
TEST(HostSystem, LinuxProcessCheckByNameCutAndZombie) {
  fs::path dir = fs::temp_directory_path() / ("korvane-host-names-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string short_name = "kz" + std::to_string(::getpid()) + ".exe";
  const std::string long_name = "korvane-long-image-" + std::to_string(::getpid()) + ".exe";
  fs::copy_file("/bin/sleep", dir / short_name, fs::copy_options::overwrite_existing);
  fs::copy_file("/bin/sleep", dir / long_name, fs::copy_options::overwrite_existing);
  auto ctx = Context::Background();
  auto running = [&](const std::string& image) {
    Result<bool> r = host::CurrentHost().ImageRunning(*ctx, image);
    EXPECT_TRUE(r.ok()) << r.status().ToString();
    return r.ok() && *r;
  };

  // Started under another argv[0]: only the (cut) name says what it is.
  pid_t cut = SpawnUnreaped((dir / long_name).string(), {"sleeper", "30"});
  ASSERT_GT(cut, 0);
  EXPECT_TRUE(running(long_name));
  ::kill(cut, SIGKILL);
  ::waitpid(cut, nullptr, 0);
  EXPECT_FALSE(running(long_name));

  pid_t zombie = SpawnUnreaped((dir / short_name).string(), {"sleeper", "30"});
  ASSERT_GT(zombie, 0);
  EXPECT_TRUE(running(short_name));
  ::kill(zombie, SIGKILL);
  for (int i = 0; i < 200 && ProcessState(zombie) != 'Z'; ++i) ::usleep(10000);
  ASSERT_EQ(ProcessState(zombie), 'Z');
  EXPECT_FALSE(running(short_name));
  ::waitpid(zombie, nullptr, 0);
  fs::remove_all(dir);
}

// The check under load: while other threads start and end short-lived
// programs as fast as they can (processes between fork and exec, zombies,
// pids coming and going) and churn their memory, a running game wrapper
// (argv[0] the game's path, under another program's name) is seen by every
// check, and no check fails.
TEST(HostSystem, LinuxProcessCheckSeesTheGameUnderForkAndExecLoad) {
  FakeGame game;
  ProcessOptions start;
  start.argv = {game.cs2_bin(), "-insecure"};
  Result<Process> proc = Process::Start(start);
  ASSERT_TRUE(proc.ok());
  ASSERT_TRUE(game.WaitGames(1));
  auto ctx = Context::Background();

  std::atomic<bool> stop{false};
  std::atomic<int> spawned{0};
  std::vector<std::thread> load;
  for (int t = 0; t < 2; ++t) {
    load.emplace_back([&] {
      while (!stop.load()) {
        std::vector<char> churn(2 << 20, 1);  // the parent's memory changes while it forks
        pid_t pid = SpawnUnreaped("/bin/true", {"true"});
        if (pid > 0) {
          ::waitpid(pid, nullptr, 0);
          ++spawned;
        }
        churn[churn.size() / 2] = 2;
      }
    });
  }
  int checks = 0, seen = 0, failed = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (checks < 100 && std::chrono::steady_clock::now() < until) {
    Result<bool> r = host::CurrentHost().ImageRunning(*ctx, "cs2.exe");
    ++checks;
    if (!r.ok()) ++failed;
    else if (*r) ++seen;
  }
  stop = true;
  for (auto& t : load) t.join();
  EXPECT_GT(spawned.load(), 0);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(seen, checks);
  proc->Signal(SIGKILL);
  proc->Wait(std::chrono::seconds(5));
}

TEST(HostSystem, LinuxCaptureNeedsADisplay) {
  {
    ScopedEnv no_display("DISPLAY", "");
    EXPECT_EQ(host::CurrentHost().CaptureInput({}).status().code(), Status::Code::kUnavailable);
    EXPECT_FALSE(host::CurrentHost().RaiseWindow(42).ok());
  }
  ScopedEnv display("DISPLAY", ":7");
  auto input = host::CurrentHost().CaptureInput({.frame_rate = 24});
  ASSERT_TRUE(input.ok());
  EXPECT_EQ(*input, (std::vector<std::string>{"-f", "x11grab", "-framerate", "24", "-draw_mouse", "0", "-i", ":7"}));
}

}  // namespace
}  // namespace korvane::app::game

namespace korvane {
namespace {

// The game and the scripts outlive requests: they must not hold on to a
// client connection (or any descriptor) the service had open when they started.
TEST(ChildProcesses, KeepNoDescriptorsButTheStandardStreams) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);  // without close-on-exec, as a careless caller might
  // Numbers above those the listing itself opens.
  int fds[2] = {::fcntl(pipe_fds[0], F_DUPFD, 50), ::fcntl(pipe_fds[1], F_DUPFD, 50)};
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  std::string out = std::string(::testing::TempDir()) + "/korvane-fds-" + std::to_string(::getpid());
  ProcessOptions options;
  options.argv = {"bash", "-c", "ls /proc/$$/fd"};
  options.stdout_path = out;
  Result<Process> p = Process::Start(options);
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(p->Wait(std::chrono::seconds(10)), std::optional<int>(0));
  std::ifstream in(out);
  std::vector<std::string> listed;
  for (std::string fd; in >> fd;) listed.push_back(fd);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), std::to_string(fds[0])), 0) << out;
  EXPECT_EQ(std::count(listed.begin(), listed.end(), std::to_string(fds[1])), 0);
  EXPECT_NE(std::count(listed.begin(), listed.end(), "1"), 0);
  ::close(fds[0]);
  ::close(fds[1]);
  std::filesystem::remove(out);
}

}  // namespace
}  // namespace korvane
