// In-game playback end to end: the real service on the test database and
// store with a parsed forged match, the real playback script run by Node,
// the fake game (started through the fake HLAE) and real FFmpeg for the
// live picture. Also the tick rule and the PNG frame reader on their own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/game/fake_game.h"
#include "app/game/game_plan.h"
#include "app/game/netcon_client.h"
#include "app/game/playback_limits.h"
#include "app/game/playback_routes.h"
#include "app/game/playback_slot.h"
#include "app/game/png_frames.h"
#include "app/http/api_handler.h"
#include "app/library/storage.h"
#include "app/server.h"
#include "app/service_harness.h"
#include "platform/crypto.h"
#include "platform/http/server.h"
#include "platform/process.h"
#include "platform/s3/io.h"

namespace korvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvane::testing::FakeGame;
using korvane::testing::FakeHost;

using korvane::testing::ReadFile;
using korvane::testing::SourcePath;

// ---- the tick rule ----

replay::RoundData Data(std::vector<std::pair<int64_t, int64_t>> frames, std::vector<std::pair<int64_t, int64_t>> events) {
  replay::RoundData d;
  for (auto [ms, tick] : frames) {
    replay::Frame f;
    f.ms = ms;
    f.tick = tick;
    d.frames.push_back(f);
  }
  for (auto [ms, tick] : events) {
    replay::Event e;
    e.kind = "kill";
    e.ms = ms;
    e.tick = tick;
    d.events.push_back(e);
  }
  return d;
}

TEST(GameTick, FollowsEventsThenTheClosestFrame) {
  struct Case {
    const char* name;
    replay::RoundData data;
    int64_t ms;
    int64_t tick;
  } cases[] = {
      {"an event at exactly the moment", Data({{1000, 64}, {1100, 70}}, {{1050, 999}}), 1050, 999},
      {"an event without a tick is passed over", Data({{1000, 64}, {1100, 70}}, {{1050, -1}}), 1050, 67},
      {"before the first frame: its tick minus the gap", Data({{1000, 640}, {1100, 646}}, {}), 500, 608},
      {"far before the first frame floors at 0", Data({{1000, 64}}, {}), 0, 0},
      {"after the last frame", Data({{1000, 64}, {1100, 70}}, {}), 1200, 76},
      {"closest frame wins; ties keep the earlier", Data({{1000, 64}, {1100, 70}}, {}), 1050, 67},
      {"half a tick rounds away from zero", Data({{1000, 64}}, {}), 1008, 65},  // 0.512 ticks
      {"walk stops at the first frame at or after", Data({{1000, 64}, {1100, 70}, {1101, 90}}, {}), 1100, 70},
      {"no frames", Data({}, {}), 1000, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(game::GameTick(c.data, c.ms, 64), c.tick) << c.name;
}

// ---- the PNG frame reader ----

std::string Chunk(const std::string& type, const std::string& data) {
  std::string out;
  uint32_t n = static_cast<uint32_t>(data.size());
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  return out + type + data + "CRC!";
}
const std::string kSig("\x89PNG\r\n\x1a\n", 8);
std::string Png(size_t body) { return kSig + Chunk("IHDR", std::string(13, 'h')) + Chunk("IDAT", std::string(body, 'd')) + Chunk("IEND", ""); }

TEST(PngFrames, SplitsAStreamIntoWholeFrames) {
  std::string a = Png(10), b = Png(200000);
  std::string too_large = kSig + Chunk("IHDR", "x").substr(0, 0) + std::string("\x02\x00\x00\x00IDAT", 8);
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> frames;
    std::string error;  // of the read after the frames
  } cases[] = {
      {"two frames then the end", a + b, {a, b}, "end of frames"},
      {"a wrong signature", a + "GIF89a..", {a}, "invalid PNG signature"},
      {"a chunk that would pass 32 MiB", too_large, {}, "CS2 frame is too large"},
      {"a frame cut short", a + b.substr(0, 5000), {a}, "PNG frame cut short"},
  };
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread writer([&] {
      size_t off = 0;
      while (off < c.stream.size()) {
        ssize_t n = ::write(fds[1], c.stream.data() + off, std::min<size_t>(7000, c.stream.size() - off));
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(fds[1]);
    });
    game::PngFrameReader reader(fds[0]);
    auto until = std::chrono::steady_clock::now() + 5s;
    for (const std::string& want : c.frames) {
      auto got = reader.Next(until, {});
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.status().message();
      EXPECT_EQ(*got, want) << c.name;
    }
    auto last = reader.Next(until, {});
    EXPECT_FALSE(last.ok()) << c.name;
    EXPECT_EQ(last.status().message(), c.error) << c.name;
    writer.join();
    ::close(fds[0]);
  }
  // A silent pipe: the deadline, or the stop test.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  game::PngFrameReader reader(fds[0]);
  EXPECT_TRUE(reader.Next(std::chrono::steady_clock::now() + 300ms, {}).status().IsDeadlineExceeded());
  EXPECT_TRUE(reader.Next(std::chrono::steady_clock::time_point::max(), [] { return true; }).status().IsCancelled());
  ::close(fds[0]);
  ::close(fds[1]);
}

// ---- the service ----

// Reads a live multipart answer over a raw HTTP/1.0 connection.
class FeedClient {
 public:
  // `receive_buffer` > 0: a small socket buffer, so that a page that stops
  // reading holds the service's writes back soon.
  FeedClient(int port, const std::string& path, const std::string& cookie, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + cookie + "\r\n\r\n";
    ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
  }
  ~FeedClient() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Reads until `n` bytes are buffered (or the connection ends / 20 s pass).
  bool Need(size_t n) {
    auto until = std::chrono::steady_clock::now() + 20s;
    while (buf_.size() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char tmp[65536];
      ssize_t got = ::recv(fd_, tmp, sizeof tmp, 0);
      if (got <= 0) return false;
      buf_.append(tmp, static_cast<size_t>(got));
    }
    return true;
  }
  bool ReadHead() {
    while (buf_.find("\r\n\r\n") == std::string::npos) {
      if (!Need(buf_.size() + 1)) return false;
    }
    size_t end = buf_.find("\r\n\r\n");
    head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    return true;
  }
  // One part's body; empty when none could be read.
  std::string ReadPart(const std::string& boundary) {
    std::string start = "--" + boundary + "\r\n";
    while (buf_.find("\r\n\r\n") == std::string::npos) {
      if (!Need(buf_.size() + 1)) return "";
    }
    size_t end = buf_.find("\r\n\r\n");
    std::string headers = buf_.substr(0, end);
    if (headers.rfind(start, 0) != 0 || headers.find("Content-Type: image/png") == std::string::npos) return "";
    size_t at = headers.find("Content-Length: ");
    if (at == std::string::npos) return "";
    size_t length = std::stoul(headers.substr(at + 16));
    if (!Need(end + 4 + length + 2)) return "";
    std::string body = buf_.substr(end + 4, length);
    buf_.erase(0, end + 4 + length + 2);
    return body;
  }
  std::string head;

 private:
  int fd_ = -1;
  std::string buf_;
};

// Shortened playback time limits for one test.
class ShortLimits {
 public:
  explicit ShortLimits(const game::PlaybackLimits& limits) { game::SetPlaybackLimitsForTesting(limits); }
  ShortLimits(const ShortLimits&) = delete;
  ShortLimits& operator=(const ShortLimits&) = delete;
  ~ShortLimits() { game::SetPlaybackLimitsForTesting({}); }
};

// Child processes of this test program named `comm` (running or not yet
// reaped).
int ChildrenNamed(const std::string& comm) {
  int n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadFile(it->path().string() + "/stat");
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid() && stat.substr(open + 1, close - open - 1) == comm) ++n;
  }
  return n;
}

bool WaitNoChildren(const std::string& comm, std::chrono::milliseconds limit = 30s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (ChildrenNamed(comm) != 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class PlaybackTest : public ::testing::Test {
 protected:
  struct Suite {
    std::unique_ptr<FakeGame> game;
    std::unique_ptr<FakeHost> host;
    std::unique_ptr<testing::TempDatabase> db;
    std::unique_ptr<Server> server;
    Router router;
    std::unique_ptr<http::Server> http;
    std::string base, root, work_dir, demo, alice, bob;
    int port = 0;
  };
  static inline Suite* suite_ = nullptr;
  static inline bool failed_start_ = false;

  static void Start() {
    failed_start_ = true;
    ::signal(SIGPIPE, SIG_IGN);
    auto s = std::make_unique<Suite>();
    s->game = std::make_unique<FakeGame>();
    s->host = std::make_unique<FakeHost>(*s->game);
    s->db = std::make_unique<testing::TempDatabase>();
    s->root = fs::temp_directory_path() / ("playback-test-" + crypto::Token().substr(0, 12));
    s->work_dir = s->root + "/work";
    std::map<std::string, std::string> env = {{"DATABASE_URL", s->db->url()},
                                              {"WORK_DIR", s->work_dir},
                                              {"LOCAL_CS2_PLAYBACK", "true"},
                                              {"PLAYBACK_SCRIPT", SourcePath("scripts/play-in-cs2.mjs")},
                                              {"SERVICE_MODE", ""}};
    for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    auto opened = Server::Open(Context::Background(), true);
    ASSERT_TRUE(opened.ok()) << opened.status().ToString();
    s->server = std::move(*opened);
    RegisterRoutes(*s->server, s->router);
    http::ServerOptions options;
    options.listen = "127.0.0.1:0";
    auto http = http::Server::Start(options, ApiHandler(*s->server, s->router));
    ASSERT_TRUE(http.ok());
    s->http = std::move(*http);
    s->port = s->http->port();
    s->base = "http://127.0.0.1:" + std::to_string(s->port);
    s->alice = testing::SignedInCookie(*s->db, "alice");
    s->bob = testing::SignedInCookie(*s->db, "bob");

    std::string path = s->root + "/forged.dem";
    fs::create_directories(s->root);
    ProcessOptions forge;
    forge.argv = {std::string(KORVANE_BINARY_DIR) + "/korvane-forge", "--full-match", "7",
                  std::string(KORVANE_DEMOS_DIR) + "/14160.dem", path};
    auto p = Process::Start(forge);
    ASSERT_TRUE(p.ok() && p->Wait(300s) == 0) << "forge failed";
    std::string bytes = ReadFile(path);
    fs::remove(path);
    s->demo = crypto::Token();
    std::string key = "demos/" + s->demo + "/original.dem";
    objstore::StringReader body(bytes);
    ASSERT_TRUE(s->server->s3->Put(Context::Background(), key, "application/octet-stream", body,
                                   static_cast<int64_t>(bytes.size()))
                    .ok());
    s->db->Exec("INSERT INTO demos (id, owner, request_id, name, source, bytes, object_key, status) VALUES ('" +
                s->demo + "', 'alice', 'r1', 'forged match.dem', 'forge', " + std::to_string(bytes.size()) + ", '" +
                key + "', 'queued')");
    s->db->Exec("INSERT INTO queue_jobs (kind, args, queue, max_attempts) VALUES ('parse_demo', "
                "jsonb_build_object('id', '" + s->demo + "'), 'parse', 3)");
    auto until = std::chrono::steady_clock::now() + 400s;
    std::string status;
    while (std::chrono::steady_clock::now() < until && status != "ready" && status != "failed") {
      std::this_thread::sleep_for(200ms);
      status = s->db->Scalar("SELECT status FROM demos WHERE id = '" + s->demo + "'");
    }
    ASSERT_EQ(status, "ready");
    suite_ = s.release();
    failed_start_ = false;
  }

  static void TearDownTestSuite() {
    if (!suite_) return;
    suite_->http->Shutdown(std::chrono::steady_clock::now() + 2s);
    testing::RemoveDemoObjects(*suite_->server, *suite_->db);
    suite_->server->Close();
    fs::remove_all(suite_->root);
    delete suite_;
    suite_ = nullptr;
  }

  void SetUp() override {
    if (!testing::EnginesConfigured()) GTEST_SKIP() << "engines not configured; run scripts/test";
    if (!suite_ && !failed_start_) Start();
    ASSERT_NE(suite_, nullptr) << "the shared match could not be prepared";
    server().playback_script = SourcePath("scripts/play-in-cs2.mjs");
    suite_->game->SetBehaviour("{}");
    suite_->host->capture_available = true;
  }

  // Every test leaves the slot empty, no game running and no work folder.
  void TearDown() override {
    if (!suite_) return;
    if (game::PlaybackActive()) Call("POST", "/api/demos/" + demo() + "/game-controls", R"({"action":"close"})");
    EXPECT_TRUE(WaitSlotEmpty()) << "the playback slot stayed taken";
    suite_->game->KillGames();
    EXPECT_TRUE(suite_->game->WaitGames(0));
    EXPECT_EQ(WorkFolders(), 0u);
    game::SetPracticeRunningCheck(nullptr);
  }

  Server& server() { return *suite_->server; }
  testing::TempDatabase& db() { return *suite_->db; }
  FakeGame& fake() { return *suite_->game; }
  const std::string& demo() { return suite_->demo; }

  testing::HttpResult Call(const std::string& method, const std::string& path, const std::string& body = "",
                           const std::string& cookie = "") {
    return testing::Fetch(method, suite_->base + path,
                          {cookie.empty() ? suite_->alice : cookie, "X-Demo-Request: 1", "Content-Type: application/json"},
                          body);
  }
  testing::HttpResult Open(const std::string& body) { return Call("POST", "/api/demos/" + demo() + "/play-in-cs2", body); }
  testing::HttpResult Control(const std::string& body) {
    return Call("POST", "/api/demos/" + demo() + "/game-controls", body);
  }

  static bool WaitSlotEmpty(std::chrono::milliseconds limit = 30s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (game::PlaybackActive()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }
  size_t WorkFolders() {
    size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(suite_->work_dir, ec), end; !ec && it != end; it.increment(ec)) {
      // The folder's lock file beside it is not a folder.
      if (it->path().filename().string().rfind("cs2-original-", 0) == 0 && it->is_directory(ec)) ++n;
    }
    return n;
  }

  // A kill of the match: round, ms, tick and killer.
  struct Kill {
    int round;
    int64_t ms, tick;
    std::string killer;
  };
  Kill FirstKill() {
    std::string row = db().Scalar(
        "SELECT round || ',' || ms || ',' || (data->>'tick') || ',' || (data->>'actor') FROM replay_events WHERE "
        "demo_id = '" + demo() + "' AND kind = 'kill' AND coalesce(data->>'actor', '') ~ '^[0-9]+$' ORDER BY ms LIMIT 1");
    Kill k{};
    std::stringstream in(row);
    std::string part;
    std::getline(in, part, ',');
    k.round = std::stoi(part);
    std::getline(in, part, ',');
    k.ms = std::stoll(part);
    std::getline(in, part, ',');
    k.tick = std::stoll(part);
    std::getline(in, k.killer, ',');
    return k;
  }
  static std::string Position(int round, int64_t ms, const std::string& player) {
    return "{\"round\":" + std::to_string(round) + ",\"ms\":" + std::to_string(ms) + ",\"player\":\"" + player + "\"}";
  }
};

TEST_F(PlaybackTest, OpensAtAKillFromThePlayerThenSeeksPausesRatesAndCloses) {
  auto status = Call("GET", "/api/local-playback");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, "{\"available\":true}\n");

  Kill kill = FirstKill();
  auto opened = Open(Position(kill.round, kill.ms, kill.killer));
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(opened.body, "{\"positioned\":true}\n");
  ASSERT_EQ(fake().Games().size(), 1u);
  uint64_t account = std::stoull(kill.killer) & 0xffffffffULL;
  EXPECT_TRUE(fake().WaitLog("Demo: goto tick " + std::to_string(kill.tick)));
  EXPECT_TRUE(fake().WaitCommand("spec_lock_to_accountid " + std::to_string(account))) << fake().Commands();
  EXPECT_TRUE(fake().WaitLog("Playing demo from "));
  EXPECT_EQ(WorkFolders(), 1u);

  // A second open of the same demo seeks the open game.
  auto again = Open(Position(kill.round, kill.ms + 1000, ""));
  EXPECT_EQ(again.status, 204) << again.body;
  auto goto_tick = [&] {
    std::string log = fake().Log();
    size_t at = log.rfind("Demo: goto tick ");
    return at == std::string::npos ? -1 : std::stoll(log.substr(at + 16));
  };
  auto until = std::chrono::steady_clock::now() + 10s;
  while (goto_tick() == kill.tick && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  // One second later at 64 ticks a second, give or take the frame it starts from.
  EXPECT_NEAR(goto_tick(), kill.tick + 64, 4);
  EXPECT_EQ(fake().Games().size(), 1u);

  struct Step {
    std::string body;
    int status;
    std::string log;  // expected in the game's console log afterwards
    std::string error;
  } steps[] = {
      {R"({"action":"play"})", 204, "Demo resumed", ""},
      {R"({"action":"pause"})", 204, "Demo paused", ""},
      {R"({"action":"rate","rate":4})", 204, "Demo timescale 4", ""},
      {R"({"action":"rate","rate":0.25})", 204, "Demo timescale 0.25", ""},
      {R"({"action":"rate","rate":0.75})", 400, "", kMsgBadRate},
      {R"({"action":"rate"})", 400, "", kMsgBadRate},
      {R"({"action":"jump"})", 400, "", kMsgBadAction},
      {"{\"action\":\"seek\",\"round\":" + std::to_string(kill.round) + ",\"ms\":" + std::to_string(kill.ms) + "}",
       204, "Demo: goto tick " + std::to_string(kill.tick), ""},
      {"{\"action\":\"seek\",\"round\":" + std::to_string(kill.round) + ",\"ms\":-5}", 400, "",
       game::kMsgOutsideRound},
  };
  for (const Step& step : steps) {
    auto r = Control(step.body);
    EXPECT_EQ(r.status, step.status) << step.body << " " << r.body;
    if (!step.error.empty()) {
      EXPECT_NE(r.body.find(step.error), std::string::npos) << r.body;
    }
    if (!step.log.empty()) {
      EXPECT_TRUE(fake().WaitLog(step.log)) << step.log;
    }
  }
  // Another user sees no session.
  EXPECT_EQ(Call("POST", "/api/demos/" + demo() + "/game-controls", R"({"action":"play"})", suite_->bob).status, 404);

  // The moment without a player lets the observer go again.
  EXPECT_NE(fake().Commands().find("spec_lock_to_accountid \"\""), std::string::npos) << fake().Commands();
  // Every command the script sent is one the game has.
  EXPECT_EQ(fake().Log().find("Unknown command"), std::string::npos) << fake().Log();

  EXPECT_EQ(Control(R"({"action":"close"})").status, 204);
  EXPECT_TRUE(WaitSlotEmpty());
  EXPECT_TRUE(fake().WaitGames(0));
  EXPECT_EQ(WorkFolders(), 0u);
  EXPECT_EQ(Control(R"({"action":"play"})").status, 404);
}

// The game's console listens on every interface of the player's machine: the
// script opens it under a password of this start only, so a stranger that
// connects can type nothing.
TEST_F(PlaybackTest, TheGamesConsoleTakesCommandsOnlyFromTheScript) {
  Kill kill = FirstKill();
  auto opened = Open(Position(kill.round, kill.ms, kill.killer));
  ASSERT_EQ(opened.status, 200) << opened.body;
  std::string password = fake().ConsolePassword();
  EXPECT_EQ(password.size(), 48u) << fake().Log();
  EXPECT_EQ(password.find_first_not_of("0123456789abcdef"), std::string::npos) << password;
  testing::NetconClient stranger;
  ASSERT_TRUE(stranger.Connect(fake().ConsolePort()));
  ASSERT_TRUE(stranger.Send("quit"));
  EXPECT_TRUE(stranger.WaitFor("Must send PASS command"));
  EXPECT_EQ(fake().Games().size(), 1u);
  EXPECT_EQ(fake().Commands().find("quit"), std::string::npos) << fake().Commands();
  // The script still drives the game.
  EXPECT_EQ(Control(R"({"action":"play"})").status, 204);
  EXPECT_TRUE(fake().WaitLog("Demo resumed"));
  EXPECT_EQ(Control(R"({"action":"close"})").status, 204);
  EXPECT_TRUE(WaitSlotEmpty());
}

// Opening copies the demo from the store and starts the game within the open
// limit (120 s), which the common limit of other routes does not cut short.
TEST_F(PlaybackTest, OpeningHasItsOwnLimitNotTheCommonOne) {
  Kill kill = FirstKill();
  {
    testing::NoCommonRouteTime none;
    EXPECT_EQ(Call("GET", "/api/local-playback").status, 500);  // the common limit is in force
    auto opened = Open(Position(kill.round, kill.ms, kill.killer));
    EXPECT_EQ(opened.status, 200) << opened.body;
  }
  EXPECT_EQ(Control(R"({"action":"close"})").status, 204);
  EXPECT_TRUE(WaitSlotEmpty());
}

TEST_F(PlaybackTest, RefusesMomentsAndPlayersTheReplayDoesNotHave) {
  Kill kill = FirstKill();
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {Position(kill.round, -1, ""), 400, game::kMsgOutsideRound},
      {Position(999, kill.ms, ""), 400, game::kMsgOutsideRound},
      {Position(kill.round, kill.ms, "76561190000000000"), 400, game::kMsgUnknownPlayer},
      {R"({"round":1,"ms":"x"})", 400, ""},
  };
  for (const Case& c : cases) {
    auto r = Open(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (!c.error.empty()) {
      EXPECT_NE(r.body.find(c.error), std::string::npos) << r.body;
    }
  }
  EXPECT_EQ(Call("POST", "/api/demos/" + demo() + "/play-in-cs2", Position(kill.round, kill.ms, ""), suite_->bob).status,
            404);
  // Only requests from this machine reach the game.
  auto remote = testing::Fetch("POST", suite_->base + "/api/demos/" + demo() + "/play-in-cs2",
                               {suite_->alice, "X-Demo-Request: 1", "Content-Type: application/json", "Host: example.com"},
                               Position(kill.round, kill.ms, ""));
  EXPECT_EQ(remote.status, 404);
  auto remote_status = testing::Fetch("GET", suite_->base + "/api/local-playback", {suite_->alice, "Host: example.com"});
  EXPECT_EQ(remote_status.body, "{\"available\":false}\n");
  EXPECT_FALSE(game::PlaybackActive());
  EXPECT_TRUE(fake().Games().empty());
}

TEST_F(PlaybackTest, TheLiveFeedStreamsPngFramesToOnePageAtATime) {
  Kill kill = FirstKill();
  // No session yet: nothing to show.
  EXPECT_EQ(Call("GET", "/api/demos/" + demo() + "/game-feed").status, 404);
  ASSERT_EQ(Open(Position(kill.round, kill.ms, "")).status, 200);

  std::string path = "/api/demos/" + demo() + "/game-feed";
  {
    FeedClient feed(suite_->port, path, suite_->alice);
    ASSERT_TRUE(feed.ReadHead());
    EXPECT_NE(feed.head.find("HTTP/1.1 200"), std::string::npos) << feed.head;
    EXPECT_NE(feed.head.find("X-Content-Type-Options: nosniff"), std::string::npos);
    size_t at = feed.head.find("multipart/x-mixed-replace; boundary=");
    ASSERT_NE(at, std::string::npos) << feed.head;
    std::string boundary = feed.head.substr(at + 36, feed.head.find("\r\n", at) - at - 36);
    EXPECT_GE(boundary.size(), 16u);
    for (int i = 0; i < 3; ++i) {
      std::string png = feed.ReadPart(boundary);
      ASSERT_GT(png.size(), 50u) << "part " << i;
      EXPECT_EQ(png.substr(0, 8), kSig);
      EXPECT_EQ(png.substr(png.size() - 8, 4), "IEND");
    }
    // A second page is refused while the first streams.
    auto second = Call("GET", path);
    EXPECT_EQ(second.status, 409);
    EXPECT_NE(second.body.find(kMsgFeedBusy), std::string::npos);
  }
  // The first page went away: the feed ends and a new page may watch.
  auto until = std::chrono::steady_clock::now() + 15s;
  bool free_again = false;
  std::string last_head;
  while (!free_again && std::chrono::steady_clock::now() < until) {
    FeedClient feed(suite_->port, path, suite_->alice);
    free_again = feed.ReadHead() && feed.head.find(" 200 ") != std::string::npos;
    last_head = feed.head;
    if (!free_again) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(free_again) << last_head;

  // Without a picture source the capture reports itself unavailable.
  std::this_thread::sleep_for(500ms);
  suite_->host->capture_available = false;
  auto none = Call("GET", path);
  EXPECT_EQ(none.status, 409);
  EXPECT_NE(none.body.find(kMsgCaptureStart), std::string::npos) << none.body;
}

TEST_F(PlaybackTest, FailedStartsLeaveTheSlotEmpty) {
  Kill kill = FirstKill();
  const std::string position = Position(kill.round, kill.ms, "");
  std::string scripts = suite_->root + "/scripts";
  fs::create_directories(scripts);
  auto stand_in = [&](const std::string& name, const std::string& body) {
    std::string p = scripts + "/" + name + ".mjs";
    std::ofstream(p) << body;
    return p;
  };
  std::vector<Process> running;  // games started by the test, killed and reaped at its end
  struct Case {
    const char* name;
    std::string script;  // empty: the real one
    std::function<void()> before;
    std::string error;
  } cases[] = {
      {"a script that prints nothing", stand_in("silent", "process.exit(0);\n"), {}, kMsgCannotOpen},
      {"a script that fails", stand_in("fails", "console.log('FAILED no Steam'); process.exit(1);\n"), {},
       kMsgCannotOpen},
      {"the game already runs", "", [&] {
         ProcessOptions o;
         o.argv = {fake().cs2_bin(), "-condebug"};
         auto p = Process::Start(o);
         ASSERT_TRUE(p.ok());
         running.push_back(std::move(*p));
         ASSERT_TRUE(fake().WaitGames(1));
       },
       kMsgGameBusy},
  };
  for (const Case& c : cases) {
    server().playback_script = c.script.empty() ? SourcePath("scripts/play-in-cs2.mjs") : c.script;
    if (c.before) c.before();
    auto r = Open(position);
    EXPECT_EQ(r.status, 409) << c.name << " " << r.body;
    EXPECT_NE(r.body.find(c.error), std::string::npos) << c.name << " " << r.body;
    EXPECT_TRUE(WaitSlotEmpty()) << c.name;
    EXPECT_EQ(WorkFolders(), 0u) << c.name;
  }
  running.clear();
  ASSERT_TRUE(fake().WaitGames(0));

  // While one open waits for the game, a second is refused; the slot empties
  // once the slow script gives up.
  server().playback_script = stand_in("slow", "setTimeout(() => process.exit(0), 3000);\n");
  std::thread first([&] {
    auto r = Open(position);
    EXPECT_EQ(r.status, 409);
    EXPECT_NE(r.body.find(kMsgCannotOpen), std::string::npos) << r.body;
  });
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!game::PlaybackActive() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  auto second = Open(position);
  EXPECT_EQ(second.status, 409);
  EXPECT_NE(second.body.find(kMsgSessionExists), std::string::npos) << second.body;
  first.join();
  EXPECT_TRUE(WaitSlotEmpty());
  EXPECT_EQ(WorkFolders(), 0u);

  // A practice session blocks playback before anything starts.
  server().playback_script = SourcePath("scripts/play-in-cs2.mjs");
  game::SetPracticeRunningCheck([] { return true; });
  auto blocked = Open(position);
  EXPECT_EQ(blocked.status, 409);
  EXPECT_NE(blocked.body.find(kMsgPracticeRunning), std::string::npos) << blocked.body;
  EXPECT_FALSE(game::PlaybackActive());
  EXPECT_TRUE(fake().Games().empty());
}

TEST_F(PlaybackTest, AGameThatDiesEndsTheSession) {
  Kill kill = FirstKill();
  ASSERT_EQ(Open(Position(kill.round, kill.ms, "")).status, 200);
  // A second user's open is refused while the session exists.
  auto other = Call("POST", "/api/demos/" + demo() + "/play-in-cs2", Position(kill.round, kill.ms, ""), suite_->bob);
  EXPECT_EQ(other.status, 404);  // bob does not own the demo
  fake().KillGames();
  EXPECT_TRUE(WaitSlotEmpty());
  EXPECT_EQ(WorkFolders(), 0u);
  auto after = Control(R"({"action":"play"})");
  EXPECT_EQ(after.status, 404);
  // And the next open starts a new game.
  auto reopened = Open(Position(kill.round, kill.ms, ""));
  EXPECT_EQ(reopened.status, 200) << reopened.body;
  EXPECT_EQ(fake().Games().size(), 1u);
}

// The open's time limit: a game that never opens its console answers the
// time-out; the playback script keeps waiting and holds the slot (not open)
// until the player closes the game, then it ends and everything is cleaned up.
TEST_F(PlaybackTest, AnOpenPastItsLimitHoldsTheSlotUntilTheScriptEnds) {
  ShortLimits limits({.open = 2s});
  fake().SetBehaviour(R"({"noConsole": true})");
  Kill kill = FirstKill();
  auto started = std::chrono::steady_clock::now();
  auto opened = Open(Position(kill.round, kill.ms, ""));
  EXPECT_EQ(opened.status, 409);
  EXPECT_NE(opened.body.find(kMsgOpenTimeout), std::string::npos) << opened.body;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);

  EXPECT_TRUE(game::PlaybackActive());
  auto again = Open(Position(kill.round, kill.ms, ""));
  EXPECT_EQ(again.status, 409);
  EXPECT_NE(again.body.find(kMsgSessionExists), std::string::npos) << again.body;
  EXPECT_EQ(Control(R"({"action":"play"})").status, 404);  // not open
  EXPECT_EQ(WorkFolders(), 1u);
  EXPECT_EQ(ChildrenNamed("node"), 1);

  // The script looks for the game once a second while it waits; once the
  // game it saw has been gone for a while, it gives up.
  ASSERT_TRUE(fake().WaitGames(1));
  std::this_thread::sleep_for(2500ms);
  fake().KillGames();
  EXPECT_TRUE(WaitSlotEmpty());
  EXPECT_EQ(WorkFolders(), 0u);
  EXPECT_TRUE(WaitNoChildren("node"));
}

// The feed's limits: a window that gives no first frame in time is answered
// with the message, and a page that stops reading is dropped once a write
// waits past its limit. Either way FFmpeg is stopped and reaped and the
// next page may watch.
TEST_F(PlaybackTest, TheFeedGivesUpOnASilentWindowAndAPageThatStopsReading) {
  ShortLimits limits({.first_frame = 1500ms, .feed_write = 1s});
  Kill kill = FirstKill();
  ASSERT_EQ(Open(Position(kill.round, kill.ms, "")).status, 200);
  const std::string path = "/api/demos/" + demo() + "/game-feed";

  suite_->host->capture_silent = true;
  auto started = std::chrono::steady_clock::now();
  auto silent = Call("GET", path);
  EXPECT_EQ(silent.status, 409);
  EXPECT_NE(silent.body.find(kMsgNoFrame), std::string::npos) << silent.body;
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 9s);  // well before the service's 10 s
  EXPECT_TRUE(WaitNoChildren("ffmpeg"));
  suite_->host->capture_silent = false;

  // A page that reads the answer's head and then nothing more.
  FeedClient stalled(suite_->port, path, suite_->alice, 4096);
  ASSERT_TRUE(stalled.ReadHead());
  ASSERT_NE(stalled.head.find(" 200 "), std::string::npos) << stalled.head;
  EXPECT_EQ(ChildrenNamed("ffmpeg"), 1);
  EXPECT_TRUE(WaitNoChildren("ffmpeg"));  // while the stalled page stays connected
  {
    FeedClient next(suite_->port, path, suite_->alice);
    ASSERT_TRUE(next.ReadHead());
    EXPECT_NE(next.head.find(" 200 "), std::string::npos) << next.head;
  }
  EXPECT_TRUE(WaitNoChildren("ffmpeg"));
  stalled.Close();
}

}  // namespace
}  // namespace korvane::app
