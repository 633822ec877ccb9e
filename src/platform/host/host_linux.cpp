// The Linux host: processes from /proc, the practice window probe done in
// process (the game is found by its command line and its state read from the
// console log), FFmpeg's X11 capture when a display exists. Linux has no
// window handle to give a process, so the probe names the game by its pid.
#ifndef _WIN32

#include <dirent.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/host/console_log.h"
#include "platform/host/host_system.h"
#include "platform/host/practice_log.h"

namespace korvane::host {
namespace {

using Clock = std::chrono::steady_clock;

std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The numeric entries of /proc.
std::vector<long> ProcessIds() {
  std::vector<long> pids;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return pids;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid > 0 && end != nullptr && *end == '\0') pids.push_back(pid);
  }
  ::closedir(dir);
  return pids;
}

std::vector<std::string> CommandLine(long pid) {
  std::string raw = ReadSmallFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

bool SameImage(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether the arguments are those of a practice start with this nonce.
bool PracticeCommandLine(const std::vector<std::string>& args, std::string_view nonce) {
  bool insecure = false, ip = false, echo = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool has_next = i + 1 < args.size();
    if (a == "-insecure") insecure = true;
    if (a == "-ip" && has_next && args[i + 1] == "127.0.0.1") ip = true;
    if (a == "+echo" && has_next && args[i + 1] == nonce) echo = true;
  }
  return insecure && ip && echo;
}

std::string Comm(long pid) {
  std::string comm = ReadSmallFile("/proc/" + std::to_string(pid) + "/comm");
  while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\r')) comm.pop_back();
  return comm;
}

// The kernel keeps at most this many characters of a process name.
constexpr size_t kCommLength = 15;

// Whether a process name (comm) is `image`, also when the kernel cut the
// name short.
bool CommIsImage(std::string_view comm, std::string_view image) {
  if (comm.empty()) return false;
  if (image.size() > kCommLength && comm.size() == kCommLength) image = image.substr(0, kCommLength);
  return SameImage(comm, image);
}

// Whether the process has ended and only waits for its parent to reap it (a
// zombie has no command line left, but keeps its name). Unknown: not ended.
bool Ended(long pid) {
  std::string stat = ReadSmallFile("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
  char state = stat[paren + 2];
  return state == 'Z' || state == 'X';
}

// Whether the process's image is `image`: its name, or the file name of the
// program it was started as (a wrapper may run under another binary).
bool ProcessIsImage(long pid, const std::vector<std::string>& args, std::string_view image) {
  if (CommIsImage(Comm(pid), image)) return true;
  return !args.empty() && SameImage(BaseName(args[0]), image);
}

// The cs2.exe process started for practice with this nonce, or 0.
long FindPracticeProcess(std::string_view nonce) {
  for (long pid : ProcessIds()) {
    std::vector<std::string> args = CommandLine(pid);
    if (PracticeCommandLine(args, nonce) && ProcessIsImage(pid, args, "cs2.exe")) return pid;
  }
  return 0;
}

bool ProcessAlive(long pid) {
  std::string stat = ReadSmallFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  size_t paren = stat.rfind(')');
  // A zombie has ended; only its parent has not reaped it yet.
  return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'Z';
}

WindowProbeResult Named(std::string output, std::string detail = {}) {
  WindowProbeResult r;
  r.output = std::move(output);
  r.detail = std::move(detail);
  r.status = Status::Unavailable("window probe ended with " + r.output);
  return r;
}

class LinuxHost final : public HostSystem {
 public:
  // Two passes. Names first: reading a name never waits on the process,
  // while reading a command line takes the lock on the process's memory,
  // which a busy process (forking, mapping, faulting pages in) can hold for
  // long; so a process named as the image is found however slow the others
  // are. Then the program names of the command lines, for wrappers.
  Result<bool> ImageRunning(const Context& ctx, std::string_view image) override {
    const auto deadline = Clock::now() + std::chrono::seconds(4);
    std::vector<long> pids = ProcessIds();
    std::vector<long> others;
    others.reserve(pids.size());
    for (long pid : pids) {
      if (ctx.Done()) return ctx.Err();
      if (CommIsImage(Comm(pid), image)) {
        if (!Ended(pid)) return true;
      } else {
        others.push_back(pid);
      }
    }
    const long self = ::getpid();  // never the image; and its own threads keep its memory lock busiest
    for (long pid : others) {
      if (pid == self) continue;
      if (ctx.Done()) return ctx.Err();
      if (Clock::now() > deadline) return Status::DeadlineExceeded("process check took longer than 4 seconds");
      std::vector<std::string> args = CommandLine(pid);
      if (!args.empty() && SameImage(BaseName(args[0]), image) && !Ended(pid)) return true;
    }
    return false;
  }

  WindowProbeResult ProbePracticeWindow(const Context& ctx, const WindowProbeRequest& request) override {
    if (!ValidProbeNonce(request.nonce) || !ValidProbeMap(request.map)) return Named("INVALID");
    const auto deadline = Clock::now() + std::chrono::seconds(70);
    long pid = 0;
    while (true) {
      if (pid == 0) {
        pid = FindPracticeProcess(request.nonce);
      } else if (!ProcessAlive(pid)) {
        return Named("GAME_CLOSED");
      }
      if (pid != 0) {
        Result<ConsoleLogText> log = ReadConsoleLogTail(request.console_log, request.nonce);
        if (log.ok()) {
          PracticeLogState state = ReadPracticeLogState(log->text, request.map);
          if (state == PracticeLogState::kLeftMap) return Named("LEFT_MAP");
          if (state == PracticeLogState::kReady) {
            WindowProbeResult r;
            r.output = "WINDOW " + std::to_string(pid);
            return r;
          }
        } else if (!log.status().IsNotFound()) {
          WindowProbeResult r = Named("ERROR", log.status().message().substr(0, 1800));
          r.status = log.status();
          return r;
        }
      }
      if (Clock::now() >= deadline) return Named("OFFLINE_SESSION");
      if (ctx.WaitFor(std::chrono::milliseconds(400))) {
        WindowProbeResult r = Named("ERROR", "probe stopped");
        r.status = ctx.Err();
        return r;
      }
    }
  }

  Status RaiseWindow(uint64_t handle) override {
    if (handle == 0) return Status::InvalidArgument("no window to raise");
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') return Status::Unavailable("no display to raise a window on");
    return Status::Unavailable("raising a game window is not supported on this system");
  }

  Result<std::vector<std::string>> CaptureInput(const CaptureTarget& target) override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') return Status::Unavailable("no display to capture");
    int rate = target.frame_rate > 0 ? target.frame_rate : 24;
    std::vector<std::string> args = {"-f", "x11grab", "-framerate", std::to_string(rate), "-draw_mouse", "0"};
    if (target.width > 0 && target.height > 0) {
      args.insert(args.end(), {"-video_size", std::to_string(target.width) + "x" + std::to_string(target.height)});
    }
    args.insert(args.end(), {"-i", display});
    return args;
  }
};

}  // namespace

HostSystem& NativeHost() {
  static LinuxHost host;
  return host;
}

}  // namespace korvane::host

#endif  // _WIN32
