// The practice sessions of the practice area, as a tutorial take sees them.
#include "app/tutorials/practice_link.h"

#include "app/practice/practice.h"
#include "app/server.h"
#include "app/tutorials/tutorial_recording.h"

namespace korvane::app {

namespace {

class SessionView : public PracticeSessionView {
 public:
  SessionView(host::HostSystem& host, std::string work_dir, std::shared_ptr<practice::PracticeSession> session)
      : host_(host), work_dir_(std::move(work_dir)), session_(std::move(session)) {}

  std::string Phase() override { return practice::PhaseOf(*session_); }
  bool Ended() override { return session_->ended(); }
  Result<std::string> ProbeWindow(const ContextPtr& ctx) override {
    host::WindowProbeResult probe =
        practice::ProbePracticeWindow(ctx, host_, work_dir_, *session_);
    if (probe.status.ok()) return probe.output;
    // A probe the take cut short (stop, the game's end) explains nothing.
    if (ctx->Done()) return Status::Cancelled("window probe stopped");
    return practice::PracticeHelperError(probe, session_->map());
  }

 private:
  // Copies, not the Server: a take's task may outlive the practice slot
  // while the service shuts down.
  host::HostSystem& host_;
  const std::string work_dir_;
  const std::shared_ptr<practice::PracticeSession> session_;
};

class SessionsOfServer : public PracticeLink {
 public:
  explicit SessionsOfServer(Server& s) : s_(s) {}
  bool Installed(const http::Request& req) override { return PracticeInstallation(s_, req); }
  Result<std::shared_ptr<PracticeSessionView>> GetOrStart(const ContextPtr& ctx, const std::string& map) override {
    auto session = GetPractice(s_, ctx, map);
    if (!session.ok()) return session.status();
    return std::shared_ptr<PracticeSessionView>(
        std::make_shared<SessionView>(PracticeSlotOf(s_).host(), s_.work_dir, std::move(*session)));
  }

 private:
  Server& s_;
};

}  // namespace

std::shared_ptr<PracticeLink> PracticeSessionsOf(Server& s) { return std::make_shared<SessionsOfServer>(s); }

}  // namespace korvane::app
