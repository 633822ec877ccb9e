// The tutorial take: one short video of the practice game's window, recorded
// with FFmpeg on the player's PC, previewed, then published or discarded.
//
// At most one take exists in the process. It sits in an atomic slot from its
// start until it is discarded: a finished or failed take blocks new ones
// until the player deals with it. Its recording task runs on a thread of its
// own; TutorialTakes stops and joins it when it goes away. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/pipeline/work_files.h"
#include "app/tutorials/practice_link.h"
#include "platform/context.h"
#include "platform/host/host_system.h"
#include "platform/result.h"

namespace korvane::app {

inline constexpr const char* kMsgTakeNoFfmpeg = "本机没有可录制 CS2 窗口的 FFmpeg";
inline constexpr const char* kMsgTakeBusy = "请先处理本机上一段教学录像";
inline constexpr const char* kMsgTakeStoppedEarly = "录制已停止，游戏尚未开始采集";
inline constexpr const char* kMsgTakeNoWindow = "没有找到可录制的 CS2 窗口";
inline constexpr const char* kMsgTakeNoEnd = "录制未能结束，请重试";
inline constexpr const char* kMsgTakeNoPicture = "没有收到游戏画面，请保持 CS2 窗口可见";
inline constexpr const char* kMsgTakeLeftMap = "游戏已离开离线地图，已停止录制";
inline constexpr const char* kMsgTakeGameExited = "游戏已退出，未完成这段录制";
inline constexpr const char* kMsgTakeEmpty = "录像没有采集到可用画面，请重新录制";
inline constexpr const char* kMsgTakeFailed = "无法录制 CS2 窗口，请确认游戏仍在离线地图并处于可见状态";
inline constexpr const char* kMsgTakeNotStopped = "请先停止录像";

// The limits of one take. Fixed in the service; tests may shorten none of
// them but the ones that only bound waiting.
struct TakeLimits {
  std::chrono::milliseconds probe{80000};        // finding the window
  std::chrono::milliseconds run{108000};         // FFmpeg from start to exit
  std::chrono::milliseconds first_frame{15000};  // start to the first frame
  std::chrono::milliseconds phase_check{1200};   // practice phase polling
  std::chrono::milliseconds finish{8000};        // stop to the end of the frames
};

class TutorialRecording {
 public:
  enum class Phase { kStarting, kRecording, kFinishing, kReady, kError };

  TutorialRecording(std::string id, std::string owner, std::string map, std::string path)
      : id_(std::move(id)), owner_(std::move(owner)), map_(std::move(map)), path_(std::move(path)),
        stop_(Context::WithCancel(Context::Background())) {}

  const std::string& id() const { return id_; }
  const std::string& owner() const { return owner_; }
  const std::string& map() const { return map_; }
  const std::string& path() const { return path_; }

  // Asks the recording to end (once; later calls change nothing).
  void Stop() { stop_->Cancel(); }
  bool StopAsked() const { return stop_->Done(); }
  // Done once Stop was called; waiters block on it.
  const ContextPtr& stop_signal() const { return stop_; }

  Phase phase() const;
  std::string message() const;
  void Set(Phase phase, std::string message = "");

  // {"id","map","phase"[,"message"]}.
  std::string StatusJson() const;

 private:
  const std::string id_, owner_, map_, path_;
  const ContextPtr stop_;
  mutable std::mutex mu_;
  Phase phase_ = Phase::kStarting;  // guarded by mu_
  std::string message_;             // guarded by mu_
};

const char* PhaseName(TutorialRecording::Phase p);

class TutorialTakes {
 public:
  // `ffmpeg_bin` is FFMPEG_BIN (or "ffmpeg"); `work_dir` the absolute WORK_DIR.
  TutorialTakes(std::string ffmpeg_bin, std::string work_dir);
  // Stops every running recording task (FFmpeg is killed) and joins them.
  ~TutorialTakes();
  // The same, earlier: later takes fail at once. Idempotent.
  void Shutdown();
  TutorialTakes(const TutorialTakes&) = delete;
  TutorialTakes& operator=(const TutorialTakes&) = delete;

  // Wiring, set before the service serves: the practice sessions (null: the
  // game integration is not available) and the host system whose capture
  // input FFmpeg reads (null: host::CurrentHost()).
  std::shared_ptr<PracticeLink> practice;
  host::HostSystem* host = nullptr;
  TakeLimits limits;

  const std::string& ffmpeg_bin() const { return ffmpeg_bin_; }
  const std::string& work_dir() const { return work_dir_; }

  // The take in the slot, or null.
  std::shared_ptr<TutorialRecording> Current() const { return slot_.load(); }

  // Starts a take of `owner` on `map`: places it in the empty slot, gets or
  // starts the practice session and starts the recording task. The refusals
  // of the take routes otherwise (the slot is left empty).
  Result<std::shared_ptr<TutorialRecording>> Start(const ContextPtr& ctx, const std::string& owner,
                                                   const std::string& map);

  // Removes a finished take's file and empties the slot; 409
  // kMsgTakeNotStopped before the take is ready or failed.
  Status Discard(const std::shared_ptr<TutorialRecording>& take);

 private:
  void Record(std::shared_ptr<TutorialRecording> take, std::shared_ptr<PracticeSessionView> session);

  const std::string ffmpeg_bin_;
  const std::string work_dir_;
  std::atomic<std::shared_ptr<TutorialRecording>> slot_;
  const ContextPtr tasks_ctx_;  // cancelled by the destructor
  std::mutex tasks_mu_;
  std::vector<std::thread> tasks_;  // guarded by tasks_mu_
  // The take's file, held from its start until it is discarded, so that one
  // left by a stop of the service is removed at the next start.
  std::mutex file_mu_;
  std::optional<WorkEntry> file_;  // guarded by file_mu_
};

}  // namespace korvane::app
