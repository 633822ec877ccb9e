// The local tutorial take with real FFmpeg: FFmpeg's lavfi test source stands
// in for the game window (the window capture itself needs the player's
// Windows PC), and a stand-in practice session answers the phase, the end
// and the window probe. Covers record, preview, publish and discard, the
// slot, stopping early, the 90-second end, and the game going away.
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "app/tutorials/tutorial_fixture.h"
#include "app/tutorials/tutorial_recording.h"

namespace korvane::app {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::ErrorBody;

class FakeSession : public PracticeSessionView {
 public:
  std::string Phase() override {
    std::lock_guard lock(mu);
    return phase;
  }
  bool Ended() override { return ended; }
  Result<std::string> ProbeWindow(const ContextPtr& ctx) override {
    probes++;
    if (probe_blocks) {
      while (!ctx->WaitFor(50ms)) {
      }
      return Status::Refused(409, "本机实机助手启动失败。请重试一次，或改用点位里的手动投掷指令。");
    }
    return probe;
  }
  std::mutex mu;
  std::string phase = "ready";  // guarded by mu
  std::atomic<bool> ended{false};
  std::atomic<int> probes{0};
  bool probe_blocks = false;
  Result<std::string> probe = std::string("WINDOW 4242");
};

class FakeLink : public PracticeLink {
 public:
  bool Installed(const http::Request&) override { return true; }
  Result<std::shared_ptr<PracticeSessionView>> GetOrStart(const ContextPtr&, const std::string& map) override {
    maps.push_back(map);
    if (map == "de_other") return Status::Refused(409, "当前正在跑图，请先退出游戏或切回该地图的教学");
    return std::shared_ptr<PracticeSessionView>(session);
  }
  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
  std::vector<std::string> maps;
};

// FFmpeg's test source in place of the window: paced like a live picture,
// or as fast as FFmpeg can make it.
class FakeHost : public host::HostSystem {
 public:
  Result<bool> ImageRunning(const Context&, std::string_view) override { return true; }
  host::WindowProbeResult ProbePracticeWindow(const Context&, const host::WindowProbeRequest&) override { return {}; }
  Status RaiseWindow(uint64_t) override { return Status::OK(); }
  Result<std::vector<std::string>> CaptureInput(const host::CaptureTarget& target) override {
    std::lock_guard lock(mu);
    targets.push_back(target);
    if (unavailable) return Status::Unavailable("no display to capture");
    if (!input.empty()) return input;
    std::vector<std::string> args = {"-f", "lavfi"};
    if (live) args.push_back("-re");
    args.insert(args.end(), {"-i", "testsrc=size=320x180:rate=30"});
    return args;
  }
  std::mutex mu;
  std::vector<host::CaptureTarget> targets;  // guarded by mu
  std::vector<std::string> input;            // replaces the test source when set
  bool live = true;
  bool unavailable = false;
};

class TutorialTake : public TutorialApi {
 protected:
  void Start(std::map<std::string, std::string> env = {}, bool linked = true) {
    work_ = std::filesystem::temp_directory_path() / ("kv-take-work-" + crypto::Token().substr(0, 12));
    env["WORK_DIR"] = work_;
    StartApi(env, [&](Server& s, Router&) {
      if (linked) s.takes->practice = link_;
      s.takes->host = &host_;
    });
    if (IsSkipped()) return;
    alice_ = Player("alice", &alice_id_);
  }
  void TearDown() override {
    // The takes' tasks use the fakes: they stop before the fakes go.
    if (http_) http_->Shutdown(std::chrono::steady_clock::now() + 2s);
    if (server_) server_->takes.reset();
    TutorialApi::TearDown();
  }
  testing::HttpResult Call(const std::string& method, const std::string& path, const std::string& body = "",
                           std::vector<std::string> headers = {}) {
    return ApiFixture::Call(method, path, alice_, body, std::move(headers));
  }
  json StartTake(const std::string& map = "de_mirage") {
    auto r = Call("POST", "/api/practice/recording", json{{"map", map}}.dump());
    EXPECT_EQ(r.status, 202) << r.body;
    return r.status == 202 ? json::parse(r.body) : json();
  }
  json Status() { return json::parse(Call("GET", "/api/practice/recording").body); }
  // Waits for the take to reach `phase` (and returns its status).
  json WaitPhase(const std::string& phase, std::chrono::seconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    json st;
    while (std::chrono::steady_clock::now() < end) {
      st = Status();
      if (st["phase"] == phase) return st;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "phase " << phase << " not reached: " << st.dump();
    return st;
  }
  std::vector<std::string> CaptureFiles() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(work_ + "/tutorial-capture", ec)) {
      // A take holds its name with a lock file from its start to its discard.
      if (e.path().extension() != ".lock") out.push_back(e.path().filename());
    }
    return out;
  }

  std::shared_ptr<FakeLink> link_ = std::make_shared<FakeLink>();
  FakeHost host_;
  std::string alice_, alice_id_;
};

TEST_F(TutorialTake, RecordPreviewPublishDiscard) {
  Start();
  if (IsSkipped()) return;
  json started = StartTake();
  EXPECT_EQ(started["phase"], "starting");
  EXPECT_EQ(started["map"], "de_mirage");
  std::string id = started["id"];
  WaitPhase("recording");
  {
    std::lock_guard lock(host_.mu);
    ASSERT_EQ(host_.targets.size(), 1u);
    EXPECT_EQ(host_.targets[0].window, 4242u);
    EXPECT_EQ(host_.targets[0].width, 1280);
    EXPECT_EQ(host_.targets[0].height, 720);
    EXPECT_EQ(host_.targets[0].frame_rate, 30);
  }
  EXPECT_EQ(Call("POST", "/api/practice/recording", json{{"map", "de_mirage"}}.dump()).body,
            ErrorBody("请先处理本机上一段教学录像"));
  // Discarding needs the recording to have ended.
  auto early = Call("DELETE", "/api/practice/recording/" + id);
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(early.body, ErrorBody("请先停止录像"));
  EXPECT_EQ(Call("GET", "/api/practice/recording/" + id + "/video").status, 404);
  std::this_thread::sleep_for(1500ms);
  auto stop = Call("POST", "/api/practice/recording/" + id + "/stop");
  EXPECT_EQ(stop.status, 202);
  EXPECT_EQ(Call("POST", "/api/practice/recording/" + id + "/stop").status, 202);  // a second stop changes nothing
  WaitPhase("ready");

  std::string file = testing::ReadFile(work_ + "/tutorial-capture/" + id + ".mp4");
  ASSERT_GE(file.size(), 1024u);
  auto part = Call("GET", "/api/practice/recording/" + id + "/video", "", {"Range: bytes=0-99"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.headers["content-type"], "video/mp4");
  EXPECT_EQ(part.headers["cache-control"], "no-store");
  EXPECT_TRUE(part.body == file.substr(0, 100));
  EXPECT_TRUE(Call("GET", "/api/practice/recording/" + id + "/video").body == file);

  // Published from the take: wrong map refused, right map stored.
  json meta{{"map", "de_nuke"}, {"kind", "flash"}, {"title", "闪"}, {"target", "B"}, {"instructions", ""},
            {"requestId", "0123abcd-0123-4567-89ab-0123456789ab"}, {"recordingId", id}};
  auto wrong = Publish(alice_, FormBody({{"metadata", meta.dump()}}));
  EXPECT_EQ(wrong.body, ErrorBody("没有找到此地图已录制的教学视频"));
  meta["map"] = "de_mirage";
  auto published = Publish(alice_, FormBody({{"metadata", meta.dump()}}));
  ASSERT_EQ(published.status, 201) << published.body;
  auto stored = server_->s3->store().GetObject(Context::Background(),
                                                "utility-tutorials/" + alice_id_ + "/" + meta["requestId"].get<std::string>() + "/video.mp4");
  ASSERT_TRUE(stored.ok());
  EXPECT_TRUE(*objstore::ReadAll(**stored) == file);
  EXPECT_EQ(Status()["phase"], "ready");  // a published take stays until discarded

  // Another player sees no take and cannot touch this one.
  std::string bob = Player("bob");
  EXPECT_EQ(ApiFixture::Call("GET", "/api/practice/recording", bob).body,
            json({{"id", ""}, {"map", ""}, {"phase", ""}}).dump() + "\n");
  EXPECT_EQ(ApiFixture::Call("DELETE", "/api/practice/recording/" + id, bob).status, 404);
  // Nor does a request that did not come from this machine.
  EXPECT_EQ(Call("GET", "/api/practice/recording/" + id + "/video", "", {"Host: example.com"}).status, 404);

  EXPECT_EQ(Call("DELETE", "/api/practice/recording/" + id).status, 204);
  EXPECT_TRUE(CaptureFiles().empty());
  EXPECT_EQ(Status()["phase"], "");
  EXPECT_EQ(Call("DELETE", "/api/practice/recording/" + id).status, 404);
}

TEST_F(TutorialTake, StopOrGameEndBeforeTheWindowWasFound) {
  Start();
  if (IsSkipped()) return;
  link_->session->probe_blocks = true;
  std::string id = StartTake()["id"];
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Call("POST", "/api/practice/recording/" + id + "/stop").status, 202);
  json st = WaitPhase("error", 10s);
  EXPECT_EQ(st["message"], "录制已停止，游戏尚未开始采集");
  EXPECT_TRUE(host_.targets.empty());
  EXPECT_EQ(Call("DELETE", "/api/practice/recording/" + id).status, 204);
  // The game exiting while the window is searched ends the search too.
  std::string second = StartTake()["id"];
  std::this_thread::sleep_for(300ms);
  link_->session->ended = true;
  EXPECT_EQ(WaitPhase("error", 10s)["message"], "游戏已退出，未完成这段录制");
  EXPECT_EQ(Call("DELETE", "/api/practice/recording/" + second).status, 204);
  // The slot is free again.
  link_->session = std::make_shared<FakeSession>();
  std::string next = StartTake()["id"];
  EXPECT_NE(next, id);
}

TEST_F(TutorialTake, EndsByItselfAfterNinetySecondsOfVideo) {
  Start();
  if (IsSkipped()) return;
  host_.live = false;  // the test source runs as fast as FFmpeg can encode
  std::string id = StartTake()["id"];
  WaitPhase("ready", 100s);
  std::string path = work_ + "/tutorial-capture/" + id + ".mp4";
  std::string cmd = "ffprobe -v error -show_entries format=duration -of csv=p=0 " + path;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char out[64] = {};
  size_t n = fread(out, 1, sizeof out - 1, p);
  ::pclose(p);
  ASSERT_GT(n, 0u);
  EXPECT_NEAR(std::stod(out), 90.0, 0.1);
  EXPECT_EQ(Call("DELETE", "/api/practice/recording/" + id).status, 204);
}

TEST_F(TutorialTake, GameGoesAwayMidTake) {
  Start();
  if (IsSkipped()) return;
  struct Case {
    std::string label;
    std::function<void(FakeSession&)> act;
    std::string message;
  } cases[] = {
      {"left the map", [](FakeSession& s) { std::lock_guard l(s.mu); s.phase = "disconnected"; },
       "游戏已离开离线地图，已停止录制"},
      {"game exited", [](FakeSession& s) { s.ended = true; }, "游戏已退出，未完成这段录制"},
  };
  for (const auto& c : cases) {
    link_->session = std::make_shared<FakeSession>();
    std::string id = StartTake()["id"];
    WaitPhase("recording");
    c.act(*link_->session);
    json st = WaitPhase("error", 10s);
    EXPECT_EQ(st["message"], c.message) << c.label;
    EXPECT_TRUE(CaptureFiles().empty()) << c.label;  // the file went with the failure
    EXPECT_EQ(Call("GET", "/api/practice/recording/" + id + "/video").status, 404);
    EXPECT_EQ(Call("DELETE", "/api/practice/recording/" + id).status, 204) << c.label;
    EXPECT_FALSE(std::filesystem::exists(work_ + "/tutorial-capture/" + id + ".mp4.lock")) << c.label;
  }
}

TEST_F(TutorialTake, WindowAndPictureProblems) {
  Start();
  if (IsSkipped()) return;
  std::string fifo = work_ + "/silent-window";
  std::filesystem::create_directories(work_);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string label;
    Result<std::string> probe;
    std::vector<std::string> input;
    std::string message;
  } cases[] = {
      {"no handle", std::string("WINDOW 0"), {}, "没有找到可录制的 CS2 窗口"},
      {"not a window line", std::string("OFFLINE"), {}, "没有找到可录制的 CS2 窗口"},
      {"probe refused", Status::Refused(409, "CS2 已离开所选离线地图，请重新进入跑图。"), {},
       "CS2 已离开所选离线地图，请重新进入跑图。"},
      // A capture that never delivers a frame: FFmpeg waits on a pipe nobody writes.
      // What is not the player's to fix gets the general message (and a log line).
      {"no capture", std::string("WINDOW 7"), {}, "无法录制 CS2 窗口，请确认游戏仍在离线地图并处于可见状态"},
      {"no picture", std::string("WINDOW 7"), {"-f", "rawvideo", "-pix_fmt", "rgb24", "-s", "320x180", "-i", fifo},
       "没有收到游戏画面，请保持 CS2 窗口可见"},
  };
  for (const auto& c : cases) {
    link_->session = std::make_shared<FakeSession>();
    link_->session->probe = c.probe;
    host_.input = c.input;
    host_.unavailable = c.label == "no capture";
    std::string id = StartTake()["id"];
    json st = WaitPhase("error", 30s);
    EXPECT_EQ(st["message"], c.message) << c.label;
    EXPECT_TRUE(CaptureFiles().empty()) << c.label;
    EXPECT_EQ(Call("DELETE", "/api/practice/recording/" + id).status, 204) << c.label;
  }
}

TEST_F(TutorialTake, StartRefusals) {
  Start({{"FFMPEG_BIN", "/nonexistent/ffmpeg"}});
  if (IsSkipped()) return;
  auto r = Call("POST", "/api/practice/recording", json{{"map", "de_mirage"}}.dump());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, ErrorBody("本机没有可录制 CS2 窗口的 FFmpeg"));
}

TEST_F(TutorialTake, StartNeedsTheGameAndASession) {
  Start({}, /*linked=*/false);
  if (IsSkipped()) return;
  EXPECT_EQ(Call("POST", "/api/practice/recording", json{{"map", "de_mirage"}}.dump()).status, 404);
  server_->takes->practice = link_;
  EXPECT_EQ(Call("POST", "/api/practice/recording", json{{"map", "de_mirage"}}.dump(), {"Host: example.com"}).status,
            404);
  auto other = Call("POST", "/api/practice/recording", json{{"map", "de_other"}}.dump());
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.body, ErrorBody("当前正在跑图，请先退出游戏或切回该地图的教学"));
  EXPECT_EQ(Status()["phase"], "");  // the slot was emptied again
  std::string id = StartTake()["id"];
  EXPECT_EQ(link_->maps, (std::vector<std::string>{"de_other", "de_mirage"}));
  WaitPhase("recording");
  EXPECT_EQ(Call("POST", "/api/practice/recording/" + id + "/stop").status, 202);
  WaitPhase("ready");
}

}  // namespace
}  // namespace korvane::app
