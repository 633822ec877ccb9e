// The take's life: start (slot, practice session, task), the recording task
// around FFmpeg, and discard.
#include "app/tutorials/tutorial_recording.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/http/request_frame.h"
#include "app/tutorials/take_capture.h"
#include "platform/crypto.h"
#include "platform/log.h"

namespace korvane::app {

const char* PhaseName(TutorialRecording::Phase p) {
  switch (p) {
    case TutorialRecording::Phase::kStarting: return "starting";
    case TutorialRecording::Phase::kRecording: return "recording";
    case TutorialRecording::Phase::kFinishing: return "finishing";
    case TutorialRecording::Phase::kReady: return "ready";
    case TutorialRecording::Phase::kError: return "error";
  }
  return "";
}

TutorialRecording::Phase TutorialRecording::phase() const {
  std::lock_guard lock(mu_);
  return phase_;
}

std::string TutorialRecording::message() const {
  std::lock_guard lock(mu_);
  return message_;
}

void TutorialRecording::Set(Phase phase, std::string message) {
  std::lock_guard lock(mu_);
  phase_ = phase;
  message_ = std::move(message);
}

std::string TutorialRecording::StatusJson() const {
  std::lock_guard lock(mu_);
  nlohmann::ordered_json out{{"id", id_}, {"map", map_}, {"phase", PhaseName(phase_)}};
  if (!message_.empty()) out["message"] = message_;
  return out.dump();
}

TutorialTakes::TutorialTakes(std::string ffmpeg_bin, std::string work_dir)
    : ffmpeg_bin_(std::move(ffmpeg_bin)), work_dir_(std::move(work_dir)),
      tasks_ctx_(Context::WithCancel(Context::Background())) {}

TutorialTakes::~TutorialTakes() { Shutdown(); }

void TutorialTakes::Shutdown() {
  tasks_ctx_->Cancel();
  std::lock_guard lock(tasks_mu_);
  for (auto& t : tasks_) t.join();
  tasks_.clear();
}

Result<std::shared_ptr<TutorialRecording>> TutorialTakes::Start(const ContextPtr& ctx, const std::string& owner,
                                                                const std::string& map) {
  std::string dir = work_dir_ + "/" + std::string(kTakeFolder);
  std::string id = crypto::Token();
  auto take = std::make_shared<TutorialRecording>(id, owner, map, dir + "/" + id + ".mp4");
  std::shared_ptr<TutorialRecording> empty;
  if (!slot_.compare_exchange_strong(empty, take)) return ApiError(409, kMsgTakeBusy);
  // Until the task runs, every way out empties the slot again.
  auto release = [&](Status st) {
    {
      std::lock_guard lock(file_mu_);
      file_.reset();
    }
    std::shared_ptr<TutorialRecording> mine = take;
    slot_.compare_exchange_strong(mine, nullptr);
    return st;
  };
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return release(Status::IOError("create " + dir + ": " + ec.message()));
  ::chmod(dir.c_str(), 0700);
  {
    auto held = WorkEntry::Reserve(take->path());
    if (!held.ok()) return release(held.status());
    std::lock_guard lock(file_mu_);
    file_.emplace(std::move(*held));
  }
  auto session = practice->GetOrStart(ctx, map);
  if (!session.ok()) return release(session.status());

  std::lock_guard lock(tasks_mu_);
  // The slot was empty, so earlier takes were discarded and their tasks ended.
  for (auto& t : tasks_) t.join();
  tasks_.clear();
  tasks_.emplace_back([this, take, s = std::move(*session)]() mutable { Record(take, std::move(s)); });
  return take;
}

Status TutorialTakes::Discard(const std::shared_ptr<TutorialRecording>& take) {
  auto phase = take->phase();
  if (phase != TutorialRecording::Phase::kReady && phase != TutorialRecording::Phase::kError) {
    return ApiError(409, kMsgTakeNotStopped);
  }
  {
    std::lock_guard lock(file_mu_);
    if (file_ && file_->path() == take->path()) {
      Status st = file_->Remove();
      if (!st.ok()) return st;
      file_.reset();
    } else if (::unlink(take->path().c_str()) != 0 && errno != ENOENT) {
      return Status::IOError("remove " + take->path() + ": " + std::strerror(errno));
    }
  }
  std::shared_ptr<TutorialRecording> mine = take;
  slot_.compare_exchange_strong(mine, nullptr);
  return Status::OK();
}

void TutorialTakes::Record(std::shared_ptr<TutorialRecording> take, std::shared_ptr<PracticeSessionView> session) {
  // A write to FFmpeg's input after it died must fail, not end the process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  Status st = TakeCapture{ffmpeg_bin_, host ? *host : host::CurrentHost(), limits, tasks_ctx_}.Run(*take, *session);
  if (st.ok()) {
    take->Set(TutorialRecording::Phase::kReady);
    return;
  }
  ::unlink(take->path().c_str());
  if (st.IsRefused()) {
    take->Set(TutorialRecording::Phase::kError, st.message());
  } else {
    log::Warn("utility tutorial capture failed", {{"error", st.ToString()}});
    take->Set(TutorialRecording::Phase::kError, kMsgTakeFailed);
  }
}

}  // namespace korvane::app
