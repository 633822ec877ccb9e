// The process's one practice session: getting or starting it (the start
// checks in their order), the practice script and its reader, the Steam start,
// and the watcher that ends the session when the game is gone.
//
// The slot is an atomic pointer changed only by compare-and-swap: from empty
// when a start claims it, from the session itself when its start fails, its
// watcher ends it, or a stale session is replaced. Thread-safe. Background
// work (watchers, script readers, Steam reapers) stops and is joined when the
// PracticeSlot is destroyed; a practice script still running then is killed.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/pipeline/work_files.h"
#include "app/practice/practice_session.h"
#include "platform/context.h"
#include "platform/host/host_system.h"
#include "platform/process.h"
#include "platform/result.h"

namespace korvane::app::practice {

// Start refusals other areas also name.
inline constexpr const char* kMsgPracticeExists = "已有跑图会话。请先退出当前游戏";
inline constexpr const char* kMsgPracticeOtherMap = "当前正在跑图，请先退出游戏或切回该地图的教学";
inline constexpr const char* kMsgPracticeLeftMap = "当前 CS2 已离开跑图地图，请退出游戏后重新启动跑图";

struct PracticeOptions {
  std::string work_dir = ".local/work";  // made absolute; practice-engine-* folders go here
  std::string node_bin = "node";         // NODE_BIN
  std::string script = "scripts/practice-session.mjs";
  std::string hlae_bin;                  // HLAE_BIN
  // The watcher's process check interval, and how long a game that never
  // appeared is waited for. Shorter only in tests.
  std::chrono::milliseconds check_every{3000};
  std::chrono::milliseconds never_seen_limit{75000};
};

// What the installation checks found for a map: where the game keeps its
// console log, and how to start it through Steam.
struct LaunchTarget {
  std::string console_log;
  // Starts the game through Steam for `nonce` and `map` without waiting for
  // it (Steam is reaped in the background).
  std::function<Status(const std::string& nonce, const std::string& map)> start_steam;
};

struct LaunchHooks {
  // The installation checks for `map`, in order (map installed, practice
  // configs, map prepared, Steam found): the target, or the refusal.
  std::function<Result<LaunchTarget>(const std::string& map)> check;
  // What else must not run with practice (playback, a native recording): OK,
  // or the refusal. May be empty.
  std::function<Status()> consult;
};

class PracticeSlot {
 public:
  PracticeSlot(PracticeOptions options, host::HostSystem& host);
  ~PracticeSlot();
  PracticeSlot(const PracticeSlot&) = delete;
  PracticeSlot& operator=(const PracticeSlot&) = delete;

  // The live session, or null.
  std::shared_ptr<PracticeSession> Current() const { return slot_.load(); }

  // getPractice: the live session for `map`, or a new one started after the
  // checks. Refusals are user-facing errors.
  Result<std::shared_ptr<PracticeSession>> Get(const ContextPtr& ctx, const std::string& map,
                                               const LaunchHooks& hooks);

  // practiceEngineAvailable: HLAE and its hook, the script and Node are found.
  bool EngineAvailable() const;

  host::HostSystem& host() const { return host_; }
  const PracticeOptions& options() const { return options_; }

 private:
  Result<std::shared_ptr<PracticeSession>> Launch(const ContextPtr& ctx, const std::string& map,
                                                  const LaunchHooks& hooks);
  Status StartEngine(const std::shared_ptr<PracticeSession>& session);
  void ReadEngine(std::shared_ptr<PracticeSession> session, Process script, WorkEntry folder);
  void Watch(std::shared_ptr<PracticeSession> session);
  // Whether the session's game has shown itself other than to the process
  // check: the script connected to its console, or the marked console log
  // has it on the session's map (any phase but starting).
  static bool GameLeftTraces(PracticeSession& session);
  // Ends `session` and empties the slot if it still holds it.
  void Finish(const std::shared_ptr<PracticeSession>& session);
  // Runs `work` on a thread joined when the slot goes away (finished ones
  // are joined as new ones start, so a long-lived slot keeps few).
  template <typename F>
  void Spawn(F work);

  const PracticeOptions options_;
  host::HostSystem& host_;
  const ContextPtr life_;  // cancelled by the destructor
  std::atomic<std::shared_ptr<PracticeSession>> slot_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex threads_mu_;
  std::vector<Worker> threads_;  // guarded by threads_mu_
};

}  // namespace korvane::app::practice
