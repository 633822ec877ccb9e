#include "app/practice/practice_slot.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "app/exports/render_tools.h"
#include "app/http/request_frame.h"
#include "app/practice/work_folder.h"
#include "platform/log.h"

namespace korvane::app::practice {

namespace {

constexpr const char* kMsgCheckFailed = "无法检查本机 CS2 运行状态";
constexpr const char* kMsgGameRunning = "CS2 已在运行。请退出当前游戏后再启动跑图";
constexpr const char* kMsgEngineStart = "无法启动本机游戏内投掷助手";
constexpr const char* kMsgSteamStart = "无法启动本机 CS2，请确认 Steam 已启动";
constexpr size_t kMaxScriptLine = 65536;
constexpr auto kPollSlice = std::chrono::milliseconds(200);

bool RegularFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Empties the slot again unless released: a start that fails after claiming
// the slot leaves it as it found it.
class SlotClaim {
 public:
  SlotClaim(std::atomic<std::shared_ptr<PracticeSession>>& slot, std::shared_ptr<PracticeSession> session)
      : slot_(slot), session_(std::move(session)) {}
  ~SlotClaim() {
    if (!session_) return;
    session_->End();
    auto expected = session_;
    slot_.compare_exchange_strong(expected, nullptr);
  }
  void Release() { session_.reset(); }

 private:
  std::atomic<std::shared_ptr<PracticeSession>>& slot_;
  std::shared_ptr<PracticeSession> session_;
};

// Waits for `p` to end while `life` lasts; the exit code, or nullopt when the
// slot is going away (the Process then kills it).
std::optional<int> WaitWhile(Process& p, const ContextPtr& life) {
  while (!life->Done()) {
    if (auto code = p.Wait(kPollSlice)) return code;
  }
  return std::nullopt;
}

}  // namespace

PracticeSlot::PracticeSlot(PracticeOptions options, host::HostSystem& host)
    : options_(std::move(options)), host_(host), life_(Context::WithCancel(Context::Background())) {}

PracticeSlot::~PracticeSlot() {
  life_->Cancel();
  if (auto s = slot_.load()) s->End();
  std::vector<Worker> threads;
  {
    std::lock_guard<std::mutex> lock(threads_mu_);
    threads.swap(threads_);
  }
  for (auto& w : threads) w.thread.join();
}

template <typename F>
void PracticeSlot::Spawn(F work) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread t([work = std::move(work), finished]() mutable {
    work();
    finished->store(true);
  });
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> lock(threads_mu_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->finished->load()) {
        done.push_back(std::move(it->thread));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    threads_.push_back({std::move(t), std::move(finished)});
  }
  for (auto& d : done) d.join();
}

bool PracticeSlot::EngineAvailable() const {
  const std::string& hlae = options_.hlae_bin;
  if (hlae.empty() || hlae[0] != '/' || !RegularFile(hlae)) return false;
  std::string hook = (std::filesystem::path(hlae).parent_path() / "x64" / "AfxHookSource2.dll").string();
  return RegularFile(hook) && RegularFile(options_.script) && !FindProgram(options_.node_bin).empty();
}

Result<std::shared_ptr<PracticeSession>> PracticeSlot::Get(const ContextPtr& ctx, const std::string& map,
                                                           const LaunchHooks& hooks) {
  if (auto current = slot_.load()) {
    auto running = host_.ImageRunning(*ctx, "cs2.exe");
    if (running.ok() && !*running && current->ready.load()) {
      // The game is gone but the watcher has not noticed yet: a new start
      // replaces the stale session.
      current->End();
      auto expected = current;
      slot_.compare_exchange_strong(expected, nullptr);
    } else if (current->map() == map) {
      if (current->CurrentPhase() == Phase::kDisconnected) return ApiError(409, kMsgPracticeLeftMap);
      return current;
    } else {
      return ApiError(409, kMsgPracticeOtherMap);
    }
  }
  return Launch(ctx, map, hooks);
}

Result<std::shared_ptr<PracticeSession>> PracticeSlot::Launch(const ContextPtr& ctx, const std::string& map,
                                                              const LaunchHooks& hooks) {
  auto target = hooks.check(map);
  if (!target.ok()) return target.status();
  auto session = std::make_shared<PracticeSession>(map, NewPracticeId(), target->console_log);
  std::shared_ptr<PracticeSession> empty;
  if (!slot_.compare_exchange_strong(empty, session)) return ApiError(409, kMsgPracticeExists);
  SlotClaim claim(slot_, session);

  if (hooks.consult) {
    if (Status st = hooks.consult(); !st.ok()) return st;
  }
  auto running = host_.ImageRunning(*ctx, "cs2.exe");
  if (!running.ok()) {
    log::Warn("practice process check failed", {{"map", map}, {"error", running.status().ToString()}});
    return ApiError(409, kMsgCheckFailed);
  }
  if (*running) return ApiError(409, kMsgGameRunning);

  if (EngineAvailable()) {
    if (Status st = StartEngine(session); !st.ok()) return st;
  } else {
    Status steam = target->start_steam(session->nonce(), map);
    if (!steam.ok()) {
      log::Warn("practice Steam start failed", {{"map", map}, {"error", steam.ToString()}});
      return ApiError(409, kMsgSteamStart);
    }
  }
  claim.Release();
  Spawn([this, session] { Watch(session); });
  return session;
}

Status PracticeSlot::StartEngine(const std::shared_ptr<PracticeSession>& session) {
  // Held while the script runs, so that one a stop of the service left is
  // removed at the next start.
  auto root = AbsoluteWorkDir(options_.work_dir);
  auto folder = root.ok() ? WorkEntry::NewFolder(*root, "practice-engine-") : Result<WorkEntry>(root.status());
  if (!folder.ok()) {
    log::Warn("practice engine folder", {{"error", folder.status().ToString()}});
    return ApiError(409, kMsgEngineStart);
  }
  ProcessOptions o;
  o.argv = {options_.node_bin, options_.script, folder->path(), session->map(), session->nonce()};
  o.pipe_stdin = true;
  o.pipe_stdout = true;
  auto script = Process::Start(o);
  if (!script.ok()) {
    log::Warn("practice engine start failed", {{"map", session->map()}, {"error", script.status().ToString()}});
    if (Status removed = folder->Remove(); !removed.ok()) {
      log::Warn("cleanup practice engine", {{"path", folder->path()}, {"error", removed.ToString()}});
    }
    return ApiError(409, kMsgEngineStart);
  }
  session->AttachEngine(::fcntl(script->stdin_fd(), F_DUPFD_CLOEXEC, 0));
  script->CloseStdin();
  Spawn([this, session, p = std::move(*script), dir = std::move(*folder)]() mutable {
    ReadEngine(session, std::move(p), std::move(dir));
  });
  return Status::OK();
}

void PracticeSlot::ReadEngine(std::shared_ptr<PracticeSession> session, Process script, WorkEntry folder) {
  auto handle = [&session](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "ENGINE_CONNECTED") {
      session->engine_ready.store(true);
      return;
    }
    size_t space = line.find(' ');
    if (space != std::string::npos) session->SetAck({line.substr(0, space), line.substr(space + 1)});
  };
  std::string pending;
  bool skipping = false;  // inside a line longer than kMaxScriptLine, which is dropped
  char buf[8192];
  int fd = script.stdout_fd();
  while (!life_->Done()) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(kPollSlice.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (!skipping && !pending.empty()) handle(std::move(pending));
      break;
    }
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (!skipping) handle(pending.substr(start, nl - start));
      skipping = false;
    }
    pending.erase(0, start);
    if (pending.size() > kMaxScriptLine) {
      pending.clear();
      skipping = true;
    }
  }
  auto code = WaitWhile(script, life_);
  if (code && *code != 0) {
    log::Warn("practice engine closed", {{"map", session->map()}, {"error", "exit status " + std::to_string(*code)}});
  }
  session->DetachEngine();
  session->engine_exited.store(true);
  if (Status removed = folder.Remove(); !removed.ok()) {
    log::Warn("cleanup practice engine", {{"path", folder.path()}, {"error", removed.ToString()}});
  }
}

bool PracticeSlot::GameLeftTraces(PracticeSession& session) {
  return session.engine_ready.load() || session.CurrentPhase() != Phase::kStarting;
}

void PracticeSlot::Finish(const std::shared_ptr<PracticeSession>& session) {
  session->End();
  auto expected = session;
  slot_.compare_exchange_strong(expected, nullptr);
}

void PracticeSlot::Watch(std::shared_ptr<PracticeSession> session) {
  auto start = std::chrono::steady_clock::now();
  bool seen = false;
  int misses = 0;
  while (true) {
    auto wake = std::chrono::steady_clock::now() + options_.check_every;
    while (std::chrono::steady_clock::now() < wake) {
      if (life_->Done() || session->ended()) return;
      life_->WaitFor(std::min<std::chrono::steady_clock::duration>(wake - std::chrono::steady_clock::now(),
                                                                   std::chrono::milliseconds(100)));
    }
    if (life_->Done() || session->ended()) return;
    auto running = host_.ImageRunning(*life_, "cs2.exe");
    if (running.ok() && *running) {
      seen = true;
      misses = 0;
      continue;
    }
    // The checks are only samples 3 seconds apart: a game that started late
    // (a busy PC) and is gone again before the next check would never be
    // caught by them, and its session would linger for the never-seen limit.
    // The game's own traces prove it ran: the script reached its console, or
    // the log marked with this session's nonce shows it on the map.
    if (!seen && GameLeftTraces(*session)) seen = true;
    if (running.ok() && seen) {
      if (++misses >= 2) {
        log::Info("practice game exited", {{"map", session->map()}});
        Finish(session);
        return;
      }
      continue;
    }
    if (!seen && std::chrono::steady_clock::now() - start >= options_.never_seen_limit) {
      log::Warn("Steam did not start CS2 for practice", {{"map", session->map()}});
      Finish(session);
      return;
    }
  }
}

}  // namespace korvane::app::practice
