// The take routes under /api/practice/recording: status, start, stop,
// preview and discard. All of them serve only requests from this machine.
#include <nlohmann/json.hpp>

#include "app/exports/render_tools.h"
#include "app/http/api_handler.h"
#include "app/http/request_frame.h"
#include "app/practice/practice.h"
#include "app/server.h"
#include "app/site/public_config.h"
#include "app/tutorials/tutorial_recording.h"
#include "platform/http/content.h"

namespace korvane::app {

void RegisterTakeRoutes(Server& s, Router& r);

namespace {

void WriteStatus(http::ResponseWriter& w, int code, const TutorialRecording& take) {
  WriteJSONText(w, code, take.StatusJson());
}

// The take named by the path, when it is this user's (ownedTutorialRecording).
Result<std::shared_ptr<TutorialRecording>> OwnedTake(Server& s, http::Request& req, const std::string& owner) {
  auto take = s.takes->Current();
  if (!LocalRequest(s, req) || !take || take->owner() != owner || take->id() != req.Param("id")) {
    return ApiError(404, kMsgNotFoundRecord);
  }
  return take;
}

Status TakeStatus(Server& s, http::Request& req, http::ResponseWriter& w, const std::string& owner) {
  if (!LocalRequest(s, req)) return ApiError(404, kMsgNotFoundRecord);
  auto take = s.takes->Current();
  if (take && take->owner() == owner) {
    WriteStatus(w, 200, *take);
  } else {
    WriteJSON(w, 200, nlohmann::ordered_json{{"id", ""}, {"map", ""}, {"phase", ""}});
  }
  return Status::OK();
}

Status StartTake(Server& s, http::Request& req, http::ResponseWriter& w, const std::string& owner) {
  TutorialTakes& takes = *s.takes;
  if (!LocalRequest(s, req) || !takes.practice || !takes.practice->Installed(req)) {
    return ApiError(404, kMsgNotFoundRecord);
  }
  if (FindProgram(takes.ffmpeg_bin()).empty()) return ApiError(409, kMsgTakeNoFfmpeg);
  nlohmann::json body;
  Status st = Decode(req, &body, {{"map", JsonType::kString, kMsgMapMissing}});
  if (!st.ok()) return st;
  auto take = takes.Start(req.context(), owner, body.value("map", ""));
  if (!take.ok()) return take.status();
  WriteStatus(w, 202, **take);
  return Status::OK();
}

Status StopTake(Server& s, http::Request& req, http::ResponseWriter& w, const std::string& owner) {
  auto take = OwnedTake(s, req, owner);
  if (!take.ok()) return take.status();
  (*take)->Stop();
  WriteStatus(w, 202, **take);
  return Status::OK();
}

Status PreviewTake(Server& s, http::Request& req, http::ResponseWriter& w, const std::string& owner) {
  auto take = OwnedTake(s, req, owner);
  if (!take.ok()) return take.status();
  if ((*take)->phase() != TutorialRecording::Phase::kReady) return ApiError(404, kMsgNotFoundRecord);
  auto content = http::OpenFileContent((*take)->path());
  if (!content.ok()) return ApiError(404, kMsgNotFoundRecord);
  w.SetHeader("Content-Type", "video/mp4");
  w.SetHeader("Cache-Control", "no-store");
  http::ServeContent(req, w, "take.mp4", "video/mp4", std::nullopt,
                     std::shared_ptr<const http::Content>(std::move(*content)));
  return Status::OK();
}

Status DiscardTake(Server& s, http::Request& req, http::ResponseWriter& w, const std::string& owner) {
  auto take = OwnedTake(s, req, owner);
  if (!take.ok()) return take.status();
  Status st = s.takes->Discard(*take);
  if (!st.ok()) return st;
  w.WriteHeader(204);
  return Status::OK();
}

}  // namespace

void RegisterTakeRoutes(Server& s, Router& r) {
  HandleOwned(s, r, "GET /api/practice/recording", TakeStatus);
  HandleOwned(s, r, "POST /api/practice/recording", StartTake);
  HandleOwned(s, r, "POST /api/practice/recording/{id}/stop", StopTake);
  HandleOwned(s, r, "GET /api/practice/recording/{id}/video", PreviewTake);
  HandleOwned(s, r, "DELETE /api/practice/recording/{id}", DiscardTake);
}

}  // namespace korvane::app
