#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app/exports/render_tools.h"
#include "app/game/installation.h"
#include "app/game/playback_slot.h"
#include "app/game/practice_launch.h"
#include "app/http/api_handler.h"
#include "app/http/request_frame.h"
#include "app/practice/lineups.h"
#include "app/practice/practice.h"
#include "app/server.h"
#include "app/site/public_config.h"
#include "platform/pg/pool.h"

namespace korvane::app {

namespace {

using practice::PracticeSession;

constexpr auto kThrowLimit = std::chrono::seconds(100);

constexpr const char* kMsgNoConfig = "本机尚未安装 korvane_practice.cfg";
constexpr const char* kMsgNotPrepared = "此地图尚未安装跑图配置入口";
constexpr const char* kMsgNoSteam = "没有找到本机 Steam 启动程序";
constexpr const char* kMsgPlaybackRuns = "请先关闭正在播放的游戏原画";
constexpr const char* kMsgRecording = "CS2 正在录制高光，请等当前录制完成";
constexpr const char* kMsgNoEngine = "本机未配置游戏内投掷助手。可以在离线跑图中按点位说明练习。";
constexpr const char* kMsgResetNeedsSession = "请在网页启动的新离线跑图内使用姿态恢复";
constexpr const char* kMsgResetBusy = "请等当前投掷结束再恢复视角";

Result<game::Installation> InstallationOf(const Server& s, const http::Request& req) {
  if (!LocalRequest(s, req)) return Status::NotFound("not a local request");
  return game::FindInstallation(game::GameSettingsFromEnv().cs2_bin);
}

std::string FfmpegProgram() {
  const char* env = std::getenv("FFMPEG_BIN");
  return env && *env ? env : "ffmpeg";
}

// Steps 1–4 of a start: the map, the configs, the prepared map, Steam.
Result<practice::LaunchTarget> CheckLaunch(const game::Installation& inst, const std::string& map) {
  auto maps = game::InstalledMaps(inst);
  if (!game::ValidMapName(map) || std::find(maps.begin(), maps.end(), map) == maps.end()) {
    return ApiError(400, kMsgMapMissing);
  }
  if (!game::PracticeConfigsInstalled(inst)) return ApiError(409, kMsgNoConfig);
  if (!game::MapPrepared(inst, map)) return ApiError(409, kMsgNotPrepared);
  std::string steam = game::FindSteam(inst, game::GameSettingsFromEnv().steam_bin);
  if (steam.empty()) return ApiError(409, kMsgNoSteam);
  practice::LaunchTarget target;
  target.console_log = game::ConsoleLogPath(inst);
  target.start_steam = [steam](const std::string& nonce, const std::string& m) {
    return game::StartPracticeThroughSteam(steam, nonce, m);
  };
  return target;
}

// Steps 6–7: the game must not be playing a demo or recording highlights.
Status Consult(Server& s, const ContextPtr& ctx) {
  if (game::PlaybackActive()) return ApiError(409, kMsgPlaybackRuns);
  auto row = s.db->QueryRow(ctx,
                            "SELECT EXISTS (SELECT 1 FROM exports WHERE status IN ('recording', 'cancelling') "
                            "AND lease_until > now())");
  if (!row.ok()) return row.status();
  if (row->Bool(0)) return ApiError(409, kMsgRecording);
  return Status::OK();
}

nlohmann::ordered_json SessionJSON(const PracticeSession& session) { return {{"map", session.map()}}; }

Status PracticeStatus(Server& s, http::Request& req, http::ResponseWriter& w) {
  nlohmann::ordered_json body;
  auto inst = InstallationOf(s, req);
  practice::PracticeSlot& slot = PracticeSlotOf(s);
  bool installed = inst.ok();
  bool config = installed && game::PracticeConfigsInstalled(*inst);
  body["available"] = installed && !game::FindSteam(*inst, game::GameSettingsFromEnv().steam_bin).empty();
  body["config"] = config;
  body["maps"] = installed ? game::InstalledMaps(*inst) : std::vector<std::string>();
  body["prepared"] = config ? game::PreparedMaps(*inst) : std::vector<std::string>();
  if (installed) {
    if (auto session = slot.Current()) {
      body["active"] = SessionJSON(*session);
      body["phase"] = practice::PhaseOf(*session);
    }
  }
  body["capture"] = installed && !FindProgram(FfmpegProgram()).empty();
  body["engine"] = installed && slot.EngineAvailable();
  WriteJSON(w, 200, body);
  return Status::OK();
}

Status StartPractice(Server& s, http::Request& req, http::ResponseWriter& w) {
  if (!PracticeInstallation(s, req)) return ApiError(404, kMsgNotFoundRecord);
  nlohmann::json in;
  if (Status st = Decode(req, &in, {{"map", JsonType::kString, kMsgMapMissing}}); !st.ok()) return st;
  auto session = GetPractice(s, req.context(), in.value("map", ""));
  if (!session.ok()) return session.status();
  WriteJSON(w, 202, SessionJSON(**session));
  return Status::OK();
}

// Clears the session's throwing flag when the request ends.
class ThrowingFlag {
 public:
  explicit ThrowingFlag(PracticeSession& s) : s_(s) {
    bool expected = false;
    held_ = s_.throwing.compare_exchange_strong(expected, true);
  }
  ~ThrowingFlag() {
    if (held_) s_.throwing.store(false);
  }
  bool held() const { return held_; }

 private:
  PracticeSession& s_;
  bool held_ = false;
};

Status ThrowPractice(Server& s, http::Request& req, http::ResponseWriter& w) {
  if (!PracticeInstallation(s, req)) return ApiError(404, kMsgNotFoundRecord);
  practice::PracticeSlot& slot = PracticeSlotOf(s);
  if (!slot.EngineAvailable()) return ApiError(409, kMsgNoEngine);
  nlohmann::json in;
  Status st = Decode(req, &in,
                     {{"map", JsonType::kString, practice::kMsgBadLineup},
                      {"source", JsonType::kString, practice::kMsgBadLineup},
                      {"id", JsonType::kString, practice::kMsgBadLineup},
                      {"audit", JsonType::kBool}});
  if (!st.ok()) return st;
  std::string map = in.value("map", "");
  auto plan = practice::LookupPracticeThrow({s.local_maps, s.web_dir}, map, in.value("source", ""),
                                            in.value("id", ""));
  if (!plan.ok()) return plan.status();
  auto session = GetPractice(s, req.context(), map);
  if (!session.ok()) return session.status();
  ThrowingFlag flag(**session);
  if (!flag.held()) return ApiError(409, practice::kMsgThrowBusy);
  // The throw runs to its end even if the page goes away: a half-done throw
  // would leave the player in mid-air.
  auto ctx = Context::WithTimeout(Context::Background(), kThrowLimit);
  practice::ThrowRequest request{std::move(*plan), in.value("audit", false)};
  st = practice::RunEngineThrow(ctx, slot.host(), s.work_dir, **session, request);
  if (!st.ok()) return st;
  WriteJSON(w, 200, nlohmann::ordered_json{{"thrown", true}});
  return Status::OK();
}

Status ResetPracticeView(Server& s, http::Request& req, http::ResponseWriter& w) {
  if (!PracticeInstallation(s, req)) return ApiError(404, kMsgNotFoundRecord);
  auto session = PracticeSlotOf(s).Current();
  if (!session || !session->engine_ready.load() || session->engine_exited.load() ||
      session->CurrentPhase() != practice::Phase::kReady) {
    return ApiError(409, kMsgResetNeedsSession);
  }
  ThrowingFlag flag(*session);
  if (!flag.held()) return ApiError(409, kMsgResetBusy);
  if (Status st = practice::RunViewReset(req.context(), *session); !st.ok()) return st;
  WriteJSON(w, 200, nlohmann::ordered_json{{"reset", true}});
  return Status::OK();
}

}  // namespace

practice::PracticeSlot& PracticeSlotOf(Server& s) { return *s.practice; }

bool PracticeInstallation(const Server& s, const http::Request& req) { return InstallationOf(s, req).ok(); }

Result<std::shared_ptr<PracticeSession>> GetPractice(Server& s, const ContextPtr& ctx, const std::string& map) {
  auto inst = game::FindInstallation(game::GameSettingsFromEnv().cs2_bin);
  if (!inst.ok()) return ApiError(404, kMsgNotFoundRecord);
  practice::LaunchHooks hooks;
  hooks.check = [inst = *inst](const std::string& m) { return CheckLaunch(inst, m); };
  hooks.consult = [&s, ctx] { return Consult(s, ctx); };
  return PracticeSlotOf(s).Get(ctx, map, hooks);
}

void RegisterPracticeRoutes(Server& s, Router& r) {
  auto route = [&](const char* pattern, Status (*fn)(Server&, http::Request&, http::ResponseWriter&)) {
    r.Handle(pattern, Wrap(s, pattern, Auth::kNone, [&s, fn](http::Request& req, http::ResponseWriter& w,
                                                             const std::string&) { return fn(s, req, w); }));
  };
  route("GET /api/practice", PracticeStatus);
  route("POST /api/practice", StartPractice);
  route("POST /api/practice/throw", ThrowPractice);
  route("POST /api/practice/reset", ResetPracticeView);
}

}  // namespace korvane::app
