#include "app/practice/practice_session.h"

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <ctime>
#include <unistd.h>

#include "app/http/request_frame.h"
#include "platform/crypto.h"
#include "platform/process.h"

namespace korvane::app::practice {

namespace {
constexpr const char* kMsgEngineNotConnected = "游戏内投掷助手尚未连接，请重新启动跑图";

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
  Status written = WriteToChild(engine_input_, line);
  if (!written.ok()) return Status::IOError("write to practice script: " + written.message());
  return written;
}

}  // namespace korvane::app::practice
