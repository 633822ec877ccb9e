#include "app/game/playback_routes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>

#include "app/game/game_feed.h"
#include "app/game/game_plan.h"
#include "app/game/playback_limits.h"
#include "app/game/playback_session.h"
#include "app/game/playback_slot.h"
#include "app/http/api_handler.h"
#include "app/library/demos.h"
#include "app/library/storage.h"
#include "app/pipeline/work_files.h"
#include "app/server.h"
#include "app/site/site.h"
#include "platform/log.h"
#include "platform/pg/pool.h"
#include "platform/process.h"

namespace korvane::app {
namespace {

namespace fs = std::filesystem;
using game::PlaybackSession;
using Clock = std::chrono::steady_clock;

constexpr size_t kMaxLine = 65536;

bool LocalRequest(const Server& s, const http::Request& req) {
  return !s.site.is_public && IsLoopbackRequest(req.remote_address(), req.Header("Host"));
}

bool FeatureOn(const Server& s, const http::Request& req) { return s.original_view && LocalRequest(s, req); }

Status LookupOwned(Server& s, const ContextPtr& ctx, const std::string& id, const std::string& owner) {
  auto lease = s.db->Acquire(ctx);
  if (!lease.ok()) return lease.status();
  Result<Demo> demo = LookupDemo(ctx, **lease, id, owner, false);
  return demo.ok() ? Status::OK() : demo.status();
}

// The user's open session for demo `id`, or 404.
Result<std::shared_ptr<PlaybackSession>> ActiveGame(Server& s, http::Request& req, const std::string& owner,
                                                    const std::string& id) {
  if (!FeatureOn(s, req)) return ApiError(404, kMsgNotFoundRecord);
  std::shared_ptr<PlaybackSession> session = game::CurrentPlayback();
  if (!session || session->owner != owner || session->demo != id || !session->ready.load()) {
    return ApiError(404, kMsgNotFoundRecord);
  }
  Status owned = LookupOwned(s, req.context(), id, owner);
  if (!owned.ok()) return owned.IsNotFound() ? ApiError(404, kMsgNotFoundRecord) : owned;
  return session;
}

nlohmann::json Command(const std::string& action, const game::GamePlan* plan = nullptr, double rate = 0) {
  nlohmann::json c = {{"action", action}};
  if (plan != nullptr) c["plan"] = game::GamePlanJson(*plan);
  if (rate != 0) c["rate"] = rate;
  return c;
}

Status WriteNewFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Status::IOError("create " + path + ": " + std::strerror(errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return Status::IOError("write " + path);
    }
    off += static_cast<size_t>(n);
  }
  return ::close(fd) == 0 ? Status::OK() : Status::IOError("close " + path);
}

// Copies the demo's original into `path`, reading at most its size + 1.
Status CopyDemo(Server& s, const ContextPtr& ctx, const Demo& demo, const std::string& path) {
  auto body = s.s3->Open(ctx, demo.key);
  if (!body.ok()) return body.status();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Status::IOError("create " + path + ": " + std::strerror(errno));
  std::vector<char> buf(1 << 20);
  int64_t copied = 0, limit = demo.bytes + 1;
  Status st;
  while (st.ok() && copied < limit) {
    auto n = (*body)->Read(buf.data(), static_cast<size_t>(std::min<int64_t>(limit - copied, buf.size())));
    if (!n.ok()) {
      st = n.status();
      break;
    }
    if (*n == 0) break;
    size_t off = 0;
    while (off < *n) {
      ssize_t w = ::write(fd, buf.data() + off, *n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        st = Status::IOError("write " + path);
        break;
      }
      off += static_cast<size_t>(w);
    }
    copied += static_cast<int64_t>(*n);
  }
  if (::close(fd) != 0 && st.ok()) st = Status::IOError("close " + path);
  if (st.ok() && copied != demo.bytes) st = Status::Corruption(kMsgDemoSizeMismatch);
  return st;
}

// Reads the script's output: the first line goes to the opening request,
// later ones to the log. At its end: wait for the script, close the session,
// remove the folder and empty the slot.
void WatchPlayback(std::shared_ptr<PlaybackSession> session, Process script, WorkEntry folder) {
  int fd = script.stdout_fd();
  std::string pending, line;
  bool first = true, skipping = false;
  char buf[8192];
  auto take = [&](std::string text) {
    while (!text.empty() && text.back() == '\r') text.pop_back();
    if (first) {
      first = false;
      session->ready.store(text == "OPENED" || text == "POSITIONED");
      session->SetFirstLine(text);
    } else {
      log::Info("CS2 original playback", {{"state", text}});
    }
  };
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      char c = buf[i];
      if (c == '\n') {
        if (!skipping) take(std::move(pending));
        pending.clear();
        skipping = false;
      } else if (!skipping) {
        pending.push_back(c);
        if (pending.size() > kMaxLine) {
          // A line longer than any the script writes: dropped whole.
          pending.clear();
          skipping = true;
        }
      }
    }
  }
  if (!pending.empty() && !skipping) take(std::move(pending));
  if (first) session->SetFirstLine("");
  std::optional<int> code;
  while (!(code = script.Wait(std::chrono::seconds(60))).has_value()) {
  }
  if (*code != 0) log::Warn("CS2 original playback ended", {{"error", "exit code " + std::to_string(*code)}});
  session->CloseInput();
  session->MarkDone();
  Status removed = folder.Remove();
  if (!removed.ok()) log::Warn("cleanup original playback", {{"path", folder.path()}, {"error", removed.ToString()}});
  game::ClearPlayback(session.get());
}

Status LocalPlaybackStatus(Server& s, http::Request& req, http::ResponseWriter& w, const std::string&) {
  nlohmann::ordered_json body;
  body["available"] = FeatureOn(s, req);
  WriteJSON(w, 200, body);
  return Status::OK();
}

Status PlayInCS2(Server& s, http::Request& req, http::ResponseWriter& w, const std::string& owner) {
  const auto until = Clock::now() + game::CurrentPlaybackLimits().open;
  if (!FeatureOn(s, req)) return ApiError(404, kMsgNotFoundRecord);
  const ContextPtr& ctx = req.context();
  const std::string id(req.Param("id"));
  Result<Demo> demo = Status::Internal("unset");
  {
    auto lease = s.db->Acquire(ctx);
    if (!lease.ok()) return lease.status();
    demo = LookupDemo(ctx, **lease, id, owner, false);
  }
  if (!demo.ok()) return demo.status();
  nlohmann::json body;
  Status st = Decode(req, &body,
                     {{"round", JsonType::kInt}, {"ms", JsonType::kInt}, {"player", JsonType::kString, game::kMsgUnknownPlayer}});
  if (!st.ok()) return st;
  Result<game::GamePlan> plan = game::MakeGamePlan(s, ctx, id, body.value("round", 0), body.value("ms", int64_t{0}),
                                                   body.value("player", std::string()));
  if (!plan.ok()) return plan.status();

  if (std::shared_ptr<PlaybackSession> current = game::CurrentPlayback()) {
    if (current->owner == owner && current->demo == id && current->ready.load()) {
      st = current->Send(Command("seek", &*plan));
      if (!st.ok()) return st;
      w.WriteHeader(204);
      return Status::OK();
    }
    return ApiError(409, kMsgSessionExists);
  }
  auto session = std::make_shared<PlaybackSession>(owner, id);
  if (!game::PlacePlayback(session)) return ApiError(409, kMsgSessionOpening);
  // Until the script runs, every way out frees the slot.
  struct SlotGuard {
    PlaybackSession* session;
    ~SlotGuard() {
      if (session != nullptr) game::ClearPlayback(session);
    }
  } slot{session.get()};

  if (game::PracticeRunning()) return ApiError(409, kMsgPracticeRunning);
  std::error_code ec;
  fs::path root = fs::absolute(s.work_dir, ec);
  if (ec) return Status::IOError("resolve " + s.work_dir + ": " + ec.message());
  // Held while the playback runs, so a stop of the service at any moment
  // leaves a folder the next start can tell from a live one.
  Result<WorkEntry> folder = WorkEntry::NewFolder(root.string(), "cs2-original-");
  if (!folder.ok()) return folder.status();
  if (!(st = CopyDemo(s, ctx, *demo, folder->path() + "/match.dem")).ok()) return st;
  if (!(st = WriteNewFile(folder->path() + "/plan.json", game::GamePlanJson(*plan).dump())).ok()) return st;

  ProcessOptions options;
  options.argv = {s.node_bin, s.playback_script, folder->path()};
  options.pipe_stdin = true;
  options.pipe_stdout = true;
  Result<Process> script = Process::Start(options);
  if (!script.ok()) return script.status();
  int input = ::fcntl(script->stdin_fd(), F_DUPFD_CLOEXEC, 0);
  script->CloseStdin();
  if (input < 0) {
    // Without its input the script cannot be driven; ending it here lets the
    // watcher clean up as for any other end.
    script->Signal(SIGTERM);
  }
  session->SetInput(input);
  slot.session = nullptr;
  std::thread(WatchPlayback, session, std::move(*script), std::move(*folder)).detach();

  std::optional<std::string> first = session->WaitFirstLine(until);
  if (!first) return ApiError(409, kMsgOpenTimeout);
  if (*first == "OPENED" || *first == "POSITIONED") {
    nlohmann::ordered_json answer;
    answer["positioned"] = *first == "POSITIONED";
    WriteJSON(w, 200, answer);
    return Status::OK();
  }
  if (*first == "BUSY") return ApiError(409, kMsgGameBusy);
  return ApiError(409, kMsgCannotOpen);
}

Status GameControls(Server& s, http::Request& req, http::ResponseWriter& w, const std::string& owner) {
  const std::string id(req.Param("id"));
  auto session = ActiveGame(s, req, owner, id);
  if (!session.ok()) return session.status();
  nlohmann::json body;
  Status st = Decode(req, &body,
                     {{"round", JsonType::kInt},
                      {"ms", JsonType::kInt},
                      {"player", JsonType::kString, game::kMsgUnknownPlayer},
                      {"action", JsonType::kString, kMsgBadAction},
                      {"rate", JsonType::kNumber}});
  if (!st.ok()) return st;
  std::string action = body.value("action", std::string());
  nlohmann::json command;
  if (action == "play" || action == "pause" || action == "close") {
    command = Command(action);
  } else if (action == "rate") {
    double rate = body.value("rate", 0.0);
    bool known = false;
    for (double r : {0.25, 0.5, 1.0, 1.5, 2.0, 4.0}) known = known || rate == r;
    if (!known) return ApiError(400, kMsgBadRate);
    command = Command(action, nullptr, rate);
  } else if (action == "seek") {
    Result<game::GamePlan> plan = game::MakeGamePlan(s, req.context(), id, body.value("round", 0),
                                                     body.value("ms", int64_t{0}), body.value("player", std::string()));
    if (!plan.ok()) return plan.status();
    command = Command(action, &*plan);
  } else {
    return ApiError(400, kMsgBadAction);
  }
  if (!(st = (*session)->Send(command)).ok()) return st;
  w.WriteHeader(204);
  return Status::OK();
}

Status GameFeedRoute(Server& s, http::Request& req, http::ResponseWriter& w, const std::string& owner) {
  const std::string id(req.Param("id"));
  auto session = ActiveGame(s, req, owner, id);
  if (!session.ok()) return session.status();
  return game::StreamGameFeed(**session, w);
}

}  // namespace

void RegisterPlaybackRoutes(Server& s, Router& r) {
  HandleOwned(s, r, "GET /api/local-playback", LocalPlaybackStatus);
  // Opening copies the whole demo from the store and starts the game: the
  // request has the open limit, not the common one.
  HandleOwned(s, r, "POST /api/demos/{id}/play-in-cs2", PlayInCS2,
              [] { return game::CurrentPlaybackLimits().open; });
  HandleOwned(s, r, "POST /api/demos/{id}/game-controls", GameControls);
  HandleOwned(s, r, "GET /api/demos/{id}/game-feed", GameFeedRoute);
}

}  // namespace korvane::app
