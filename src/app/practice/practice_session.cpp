#include "app/practice/practice_session.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <ctime>
#include <unistd.h>

#include "app/http/request_frame.h"
#include "platform/crypto.h"

namespace korvane::app::practice {

namespace {
constexpr const char* kMsgEngineNotConnected = "游戏内投掷助手尚未连接，请重新启动跑图";

// While alive, a write on this thread to a script that has died fails with
// EPIPE instead of raising SIGPIPE in whatever process embeds the service
// (the service itself ignores the signal; a test program need not).
class PipeSignalBlock {
 public:
  PipeSignalBlock() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old_);
    sigset_t pending;
    sigpending(&pending);
    pending_before_ = sigismember(&pending, SIGPIPE) == 1;
  }
  PipeSignalBlock(const PipeSignalBlock&) = delete;
  PipeSignalBlock& operator=(const PipeSignalBlock&) = delete;
  ~PipeSignalBlock() {
    if (!pending_before_) {
      // Consume the signal a failed write left pending on this thread.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      timespec zero{0, 0};
      while (sigtimedwait(&pipe, nullptr, &zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
  bool pending_before_ = false;
};

Status WriteAll(int fd, const std::string& text) {
  PipeSignalBlock no_sigpipe;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Status::IOError(std::string("write to practice script: ") + std::strerror(errno));
    done += static_cast<size_t>(n);
  }
  return Status::OK();
}
}  // namespace

std::string NewPracticeId() { return "kv_" + crypto::Token().substr(0, 24); }

PracticeSession::PracticeSession(std::string map, std::string nonce, std::string console_log)
    : map_(std::move(map)),
      nonce_(std::move(nonce)),
      console_log_(std::move(console_log)),
      done_(Context::WithCancel(Context::Background())) {}

PracticeSession::~PracticeSession() {
  if (engine_input_ >= 0) ::close(engine_input_);
}

bool PracticeSession::Acknowledged(std::string_view action, std::string_view id) const {
  auto ack = Ack();
  return ack && ack->action == action && ack->id == id;
}

ConsoleLog PracticeSession::Log() const { return ReadConsoleLog(console_log_, nonce_); }

Phase PracticeSession::CurrentPhase() {
  bool was_ready = ready.load();
  bool now_ready = was_ready;
  Phase p = PracticePhase(Log(), map_, now_ready);
  if (now_ready && !was_ready) ready.store(true);
  return p;
}

bool PracticeSession::Flying() { return PracticeFlying(Log(), ready.load()); }

void PracticeSession::AttachEngine(int fd) {
  std::lock_guard<std::mutex> lock(commands_);
  if (engine_input_ >= 0) ::close(engine_input_);
  engine_input_ = fd;
}

void PracticeSession::DetachEngine() {
  std::lock_guard<std::mutex> lock(commands_);
  if (engine_input_ >= 0) ::close(engine_input_);
  engine_input_ = -1;
}

Status PracticeSession::SendEngine(const std::string& action, const std::string& id, bool exit_flight,
                                   const ThrowPlan* plan) {
  nlohmann::ordered_json cmd;
  cmd["action"] = action;
  cmd["id"] = id;
  if (exit_flight) cmd["exitFlight"] = true;
  if (plan) {
    cmd["position"] = plan->position;
    cmd["angles"] = plan->angles;
    cmd["weapon"] = plan->weapon;
    cmd["strength"] = plan->strength;
    cmd["jump"] = plan->jump;
    cmd["crouch"] = plan->crouch;
  }
  std::string line = cmd.dump() + "\n";
  std::lock_guard<std::mutex> lock(commands_);
  if (engine_input_ < 0 || !engine_ready.load() || engine_exited.load()) {
    return ApiError(409, kMsgEngineNotConnected);
  }
  return WriteAll(engine_input_, line);
}

}  // namespace korvane::app::practice
