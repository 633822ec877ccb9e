#include "app/practice/practice_throw.h"

#include <cstdlib>

#include "app/http/request_frame.h"
#include "app/practice/work_folder.h"
#include "platform/log.h"

namespace korvane::app::practice {

namespace {

constexpr const char* kMsgNotConnected = "游戏内投掷助手未连接或离线地图尚未加载，请重新启动跑图";
constexpr const char* kMsgLeftBeforeThrow = "CS2 已离开本机离线地图，请重新启动跑图";
constexpr const char* kMsgForeground = "Windows 未能将 CS2 切到前台。请确认游戏窗口可见后再试。";
constexpr const char* kMsgPose = "游戏没有到达正确站位和朝向，已停止演示";
constexpr const char* kMsgLeftDuringThrow = "CS2 已离开本机离线地图，已停止投掷";
constexpr const char* kMsgLift = "无法为该点位留出安全落地空间，已停止投掷";
constexpr const char* kMsgGround = "角色还未稳定落地到指定站位，已停止跳投";
constexpr const char* kMsgNotNormal = "游戏未处于正常的离线跑图状态，已停止投掷";
constexpr const char* kMsgNoRelease = "游戏尚未确认道具出手，请检查角色装备，也可以按点位说明手动练习";
constexpr const char* kMsgJumpBlocked = "角色没有离地，已取消这次跳投。";
constexpr const char* kMsgResetUnconfirmed = "游戏暂未确认恢复视角";

constexpr const char* kMsgOfflineSession = "Steam 未完成离线地图加载。请查看 Steam 是否有登录或启动提示。";
constexpr const char* kMsgProbeLeftMap = "CS2 已离开所选离线地图，请重新进入跑图。";
constexpr const char* kMsgGameClosed = "投掷开始前 CS2 已退出，请重新启动跑图。";
constexpr const char* kMsgHelperFailed = "本机实机助手启动失败。请重试一次，或改用点位里的手动投掷指令。";

// The console log's size now; a missing log is a server error.
Result<int64_t> Snapshot(const PracticeSession& s) {
  auto size = ConsoleLogSize(s.console_log());
  if (!size.ok()) return Status::IOError("practice console log: " + size.status().message());
  return size;
}

bool Ready(PracticeSession& s) { return s.CurrentPhase() == Phase::kReady; }

}  // namespace

bool PracticeWait(const ContextPtr& ctx, PracticeSession& s, std::chrono::milliseconds limit,
                  std::chrono::milliseconds poll, const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (condition()) return true;
    if (s.engine_exited.load() || s.ended() || ctx->Done()) return false;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    ctx->WaitFor(std::min<std::chrono::steady_clock::duration>(poll, deadline - now));
  }
}

std::optional<uint64_t> WindowHandle(const std::string& output) {
  constexpr std::string_view kPrefix = "WINDOW ";
  if (output.rfind(kPrefix, 0) != 0) return std::nullopt;
  std::string digits = output.substr(kPrefix.size());
  if (digits.empty() || digits.size() > 20 || digits.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  errno = 0;
  unsigned long long v = std::strtoull(digits.c_str(), nullptr, 10);
  if (errno != 0 || v == 0) return std::nullopt;
  return static_cast<uint64_t>(v);
}

Status PracticeHelperError(const host::WindowProbeResult& probe, const std::string& map) {
  if (probe.output == "OFFLINE_SESSION") return ApiError(409, kMsgOfflineSession);
  if (probe.output == "LEFT_MAP") return ApiError(409, kMsgProbeLeftMap);
  if (probe.output == "GAME_CLOSED") return ApiError(409, kMsgGameClosed);
  log::Warn("practice helper ended without confirmation", {{"map", map},
                                                           {"reason", probe.output},
                                                           {"error", probe.status.ToString()},
                                                           {"detail", probe.detail}});
  return ApiError(409, kMsgHelperFailed);
}

host::WindowProbeResult ProbePracticeWindow(const ContextPtr& ctx, host::HostSystem& host,
                                            const std::string& work_dir, const PracticeSession& s) {
  auto dir = AbsoluteWorkDir(work_dir);
  if (!dir.ok()) {
    host::WindowProbeResult r;
    r.output = "ERROR";
    r.status = dir.status();
    return r;
  }
  return host.ProbePracticeWindow(*ctx, {*dir, s.map(), s.nonce(), s.console_log()});
}

Status RunEngineThrow(const ContextPtr& ctx, host::HostSystem& host, const std::string& work_dir,
                      PracticeSession& s, const ThrowRequest& request, const ThrowTimings& t) {
  const ThrowPlan& plan = request.plan;
  // 1. The script controls the game and the map has loaded.
  bool connected = PracticeWait(ctx, s, t.connect, t.poll, [&s] {
    return s.engine_ready.load() && !s.engine_exited.load() && s.CurrentPhase() != Phase::kStarting;
  });
  if (!connected) return ApiError(409, kMsgNotConnected);
  if (!Ready(s)) return ApiError(409, kMsgLeftBeforeThrow);

  // 2. The game window in front, so the game takes the input.
  if (!request.audit) {
    auto probe = ProbePracticeWindow(ctx, host, work_dir, s);
    if (!probe.status.ok()) return PracticeHelperError(probe, s.map());
    auto handle = WindowHandle(probe.output);
    if (!handle || !host.RaiseWindow(*handle).ok()) return ApiError(409, kMsgForeground);
  }

  // 3–4. Prepare: the exact spot and view, seen in the log.
  auto since = Snapshot(s);
  if (!since.ok()) return since.status();
  std::string id = NewPracticeId();
  bool flying = s.Flying();
  if (Status st = s.SendEngine("prepare", id, flying, &plan); !st.ok()) return st;
  bool recover = false;
  bool prepared = PracticeWait(ctx, s, t.prepare, t.poll, [&] {
    if (!s.Acknowledged("PREPARED", id)) return false;
    std::string text = ReadConsoleLogSince(s.console_log(), *since);
    // Still in noclip flight the player may hang above the spot: close
    // enough across, and brought down below.
    recover = LastNoclip(text) == "ON";
    return SamePracticePose(text, plan.position, plan.angles, 4, recover ? 48 : 12);
  });
  if (!prepared) return ApiError(409, kMsgPose);
  if (!Ready(s)) return ApiError(409, kMsgLeftDuringThrow);

  // 6. From the air: lift clear, then land on the spot on foot.
  if (recover || s.Flying()) {
    if (Status st = s.SendEngine("lift", id, false, nullptr); !st.ok()) return st;
    bool lifted = PracticeWait(ctx, s, t.lift, t.poll, [&] { return s.Acknowledged("LIFTED", id); });
    if (!lifted || !Ready(s)) return ApiError(409, kMsgLift);
    bool fly = s.Flying();
    auto ground_since = Snapshot(s);
    if (!ground_since.ok()) return ground_since.status();
    if (Status st = s.SendEngine("ground", id, fly, nullptr); !st.ok()) return st;
    bool grounded = PracticeWait(ctx, s, t.ground, t.poll, [&] {
      if (!s.Acknowledged("GROUNDED", id)) return false;
      std::string text = ReadConsoleLogSince(s.console_log(), *ground_since);
      if (fly && LastNoclip(text) != "OFF") return false;
      return SamePracticePose(text, plan.position, plan.angles, 8, 12);
    });
    if (!grounded) return ApiError(409, kMsgGround);
    if (!Ready(s) || s.Flying()) return ApiError(409, kMsgNotNormal);
  }

  // 7–9. Throw; the server's throw line proves the grenade left the hand.
  auto throw_since = Snapshot(s);
  if (!throw_since.ok()) return throw_since.status();
  if (Status st = s.SendEngine("throw", id, false, nullptr); !st.ok()) return st;
  bool blocked = false;
  bool answered = PracticeWait(ctx, s, t.release, t.poll, [&] {
    if (s.Acknowledged("JUMP_BLOCKED", id)) {
      blocked = true;
      return true;
    }
    return s.Acknowledged("RELEASED", id) &&
           Released(ReadConsoleLogSince(s.console_log(), *throw_since), plan.weapon);
  });
  if (!answered) return ApiError(409, kMsgNoRelease);
  if (blocked) return ApiError(409, kMsgJumpBlocked);
  return Status::OK();
}

Status RunViewReset(const ContextPtr& ctx, PracticeSession& s, const ThrowTimings& t) {
  std::string id = NewPracticeId();
  bool flying = s.Flying();
  if (Status st = s.SendEngine("reset", id, flying, nullptr); !st.ok()) return st;
  bool reset = PracticeWait(ctx, s, t.reset, t.poll, [&] {
    return s.Acknowledged("RESET", id) && (!flying || !s.Flying());
  });
  if (!reset) return ApiError(409, kMsgResetUnconfirmed);
  return Status::OK();
}

}  // namespace korvane::app::practice
