// The request frame in process: a Server opened on the test engines, the real
// API handler, and test endpoints wrapped like every route.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/http/api_handler.h"
#include "app/server.h"
#include "platform/crypto.h"
#include "platform/http/server.h"
#include "platform/log.h"
#include "platform/pg/pool.h"
#include "app/service_harness.h"

namespace korvane::app {
namespace {

using namespace std::chrono_literals;
using testing::Fetch;

// Captures standard error (where logs go) while alive.
class StderrCapture {
 public:
  StderrCapture() : path_("/tmp/korvane-stderr-" + crypto::Token().substr(0, 10)) {
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  ~StderrCapture() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    std::remove(path_.c_str());
  }
  std::string Text() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string path_;
  int saved_;
};

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class FrameTest : public ::testing::Test {
 protected:
  void Start(std::map<std::string, std::string> env) {
    dist_ = "/tmp/korvane-dist-" + crypto::Token().substr(0, 10);
    mkdir(dist_.c_str(), 0755);
    mkdir((dist_ + "/assets").c_str(), 0755);
    mkdir((dist_ + "/assets/sub").c_str(), 0755);
    WriteFile(dist_ + "/index.html", "<meta property=\"og:image\" content=\"/korvane-social.png\"><p>app</p>");
    WriteFile(dist_ + "/assets/app.1a2b.js", "console.log(1)");
    WriteFile(dist_ + "/assets/sub/x.js", "x");
    WriteFile(dist_ + "/robots.txt", "User-agent: *");
    env["DATABASE_URL"] = db_.url();
    env["DIST_DIR"] = dist_;
    for (auto& [k, v] : env) {
      saved_.emplace_back(k);
      setenv(k.c_str(), v.c_str(), 1);
    }
    auto opened = Server::Open(Context::Background(), false);
    ASSERT_TRUE(opened.ok()) << opened.status().ToString();
    server_ = std::move(*opened);
    RegisterRoutes(*server_, router_);
    AddTestRoutes();
    http::ServerOptions options;
    options.listen = "127.0.0.1:0";
    auto http = http::Server::Start(options, ApiHandler(*server_, router_));
    ASSERT_TRUE(http.ok());
    http_ = std::move(*http);
    base_ = "http://127.0.0.1:" + std::to_string(http_->port());
  }

  void AddTestRoutes() {
    Server& s = *server_;
    router_.Handle("GET /api/echo/{id}", Wrap(s, "GET /api/echo/{id}", Auth::kNone,
                                              [](http::Request& req, http::ResponseWriter& w, const std::string&) {
                                                WriteJSON(w, 200, nlohmann::json{{"id", req.Param("id")}});
                                                return Status::OK();
                                              }));
    auto decode = [](http::Request& req, http::ResponseWriter& w, const std::string& owner) {
      nlohmann::json body;
      Status st = Decode(req, &body, {{"email", JsonType::kString}});
      if (!st.ok()) return st;
      WriteJSON(w, 200, nlohmann::json{{"owner", owner}, {"email", body.value("email", "")}});
      return Status::OK();
    };
    // A probe under the recorder prefix, which the origin guard lets through; the
    // real recorder routes are registered before it and keep their own paths.
    router_.Handle("POST /api/recorder/probe", Wrap(s, "POST /api/recorder/probe", Auth::kNone, decode));
    router_.Handle("GET /api/whoami", Wrap(s, "GET /api/whoami", Auth::kRequired,
                                           [](http::Request&, http::ResponseWriter& w, const std::string& owner) {
                                             WriteJSON(w, 200, nlohmann::json{{"owner", owner}});
                                             return Status::OK();
                                           }));
    router_.Handle("GET /api/fail", Wrap(s, "GET /api/fail", Auth::kNone,
                                         [](http::Request&, http::ResponseWriter&, const std::string&) {
                                           return Status::Internal("secret detail");
                                         }));
    router_.Handle("GET /api/throw", Wrap(s, "GET /api/throw", Auth::kNone,
                                          [](http::Request&, http::ResponseWriter&, const std::string&) -> Status {
                                            throw std::runtime_error("thrown detail");
                                          }));
    router_.Handle("GET /api/slow", Wrap(s, "GET /api/slow", Auth::kNone,
                                         [](http::Request& req, http::ResponseWriter&, const std::string&) {
                                           req.context()->WaitFor(10s);
                                           return Status::Internal("late failure");
                                         }));
  }

  std::string NewSession(const std::string& user) {
    db_.Exec("INSERT INTO app_users (id, email, password_hash) VALUES ('" + user + "', '" + user +
             "@example.com', '\\x00') ON CONFLICT DO NOTHING");
    std::string token = crypto::Token();
    db_.Exec("INSERT INTO app_sessions VALUES ('\\x" + crypto::Fingerprint(token) + "', '" + user +
             "', now() + interval '30 days')");
    return token;
  }

  void TearDown() override {
    if (http_) http_->Shutdown(std::chrono::steady_clock::now() + 2s);
    if (server_) server_->Close();
    for (auto& k : saved_) unsetenv(k.c_str());
    if (!dist_.empty()) std::system(("rm -rf " + dist_).c_str());
  }

  testing::TempDatabase db_;
  std::string dist_;
  std::vector<std::string> saved_;
  std::unique_ptr<Server> server_;
  Router router_;
  std::unique_ptr<http::Server> http_;
  std::string base_;
};

const std::vector<std::string> kGuard = {"X-Demo-Request: 1", "Content-Type: application/json"};

TEST_F(FrameTest, OriginGuardSessionAndErrors) {
  KORVANE_REQUIRE_ENGINES();
  Start({});
  // Only GET is exempt from the origin guard; HEAD is not, recorder calls are.
  EXPECT_EQ(Fetch("GET", base_ + "/api/echo/a%2Fb").body, "{\"id\":\"a/b\"}\n");
  EXPECT_EQ(Fetch("HEAD", base_ + "/api/echo/x").status, 403);
  auto refused = Fetch("POST", base_ + "/api/auth/login", {}, "{}");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "{\"error\":\"请求来源无效\"}\n");
  EXPECT_EQ(refused.headers["cache-control"], "no-store");
  EXPECT_EQ(Fetch("POST", base_ + "/api/recorder/probe", {}, "{}").status, 200);  // recorder calls are exempt
  EXPECT_EQ(Fetch("POST", base_ + "/api/auth/login", {"X-Demo-Request: true"}, "{}").status, 403);

  // Sessions.
  auto none = Fetch("GET", base_ + "/api/whoami");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.body, "{\"error\":\"请先登录\"}\n");
  EXPECT_EQ(Fetch("GET", base_ + "/api/whoami", {"Cookie: demo_session=short"}).body, "{\"error\":\"请先登录\"}\n");
  auto expired = Fetch("GET", base_ + "/api/whoami", {"Cookie: demo_session=" + crypto::Token()});
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(expired.body, "{\"error\":\"登录已过期\"}\n");
  std::string token = NewSession("alice");
  auto me = Fetch("POST", base_ + "/api/whoami", {"Cookie: other=1; demo_session=" + token});
  EXPECT_EQ(me.status, 404);  // known path, other method: the catch-all, never 405
  EXPECT_EQ(me.body, "{\"error\":\"找不到该接口\"}\n");
  EXPECT_EQ(Fetch("GET", base_ + "/api/whoami", {"Cookie: other=1; demo_session=" + token}).body,
            "{\"owner\":\"alice\"}\n");

  // Another account's record is as missing as a missing one (the library's own delete route).
  std::string bob = NewSession("bob");
  db_.Exec("INSERT INTO demos (id, owner, request_id, name, source, bytes, object_key) "
           "VALUES ('d1', 'alice', 'r', 'a', 's', 1, 'k')");
  auto theirs = Fetch("DELETE", base_ + "/api/demos/d1", {"X-Demo-Request: 1", "Cookie: demo_session=" + bob});
  EXPECT_EQ(theirs.status, 404);
  EXPECT_EQ(theirs.body, "{\"error\":\"找不到该资源\"}\n");
  EXPECT_EQ(Fetch("DELETE", base_ + "/api/demos/d1", {"X-Demo-Request: 1", "Cookie: demo_session=" + token}).status,
            204);

  StderrCapture logs;
  auto failed = Fetch("GET", base_ + "/api/fail");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "{\"error\":\"服务暂时无法处理该请求\"}\n");
  std::this_thread::sleep_for(100ms);
  std::string text = logs.Text();
  EXPECT_NE(text.find("request failed"), std::string::npos) << text;
  EXPECT_NE(text.find("route=\"GET /api/fail\""), std::string::npos) << text;
  EXPECT_NE(text.find("secret detail"), std::string::npos) << text;
}

TEST_F(FrameTest, AClientThatLeavesGetsNoAnswerAndNoLog) {
  KORVANE_REQUIRE_ENGINES();
  Start({});
  StderrCapture logs;
  std::thread client([&] {
    std::string cmd = "curl -s -m 0.5 " + base_ + "/api/slow >/dev/null 2>&1";
    (void)std::system(cmd.c_str());
  });
  client.join();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(logs.Text().find("request failed"), std::string::npos) << logs.Text();
}

TEST_F(FrameTest, HostileTextIsRefusedAsTheRouteWouldAndThrowsAreAnswered) {
  KORVANE_REQUIRE_ENGINES();
  Start({});
  std::string cookie = "Cookie: demo_session=" + NewSession("alice");
  std::vector<std::string> headers = kGuard;
  headers.push_back(cookie);
  // A null member counts as absent, on the frame's reader and on a real route.
  auto post = [&](const std::string& body) { return Fetch("POST", base_ + "/api/recorder/probe", kGuard, body); };
  EXPECT_EQ(post("{\"email\":null}").body, "{\"email\":\"\",\"owner\":\"\"}\n");
  const std::string bad_file = "{\"error\":\"请选择 8 字节至 2 GiB 的 .dem 文件，并检查来源文字\"}\n";
  for (std::string body : {R"({"name": null, "source": null, "bytes": 100, "requestId": null})",
                           R"({"name": "a.dem", "source": "s", "bytes": 100, "requestId": "\u0000AAAAAAAAAAAA"})",
                           R"({"name": "x\u0000.dem", "source": "s", "bytes": 100, "requestId": "request-nul-01"})",
                           R"({"name": "a.dem", "source": "s\u0000", "bytes": 100, "requestId": "request-nul-02"})"}) {
    auto r = Fetch("POST", base_ + "/api/demos", headers, body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, bad_file) << body;
  }
  // Ill-formed UTF-8 or a NUL names no record and makes no query; a NUL in a
  // path no route has is answered by the catch-all, in JSON like any other.
  for (const char* path : {"/api/demos/%ff", "/api/demos/%c0%af/download", "/api/demos/%00", "/api/demos/a%00b"}) {
    auto r = Fetch("GET", base_ + path, {cookie});
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "{\"error\":\"找不到该资源\"}\n") << path;
  }
  for (const char* path : {"/api/nothing%00", "/api/%00/demos"}) {
    auto r = Fetch("GET", base_ + path, {cookie});
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "{\"error\":\"找不到该接口\"}\n") << path;
  }
  EXPECT_EQ(Fetch("GET", base_ + "/index.html%00.js").body, "404 page not found\n");
  auto query = Fetch("GET", base_ + "/api/demos?q=%ff", {cookie});
  EXPECT_EQ(query.status, 400);
  EXPECT_EQ(query.body, "{\"error\":\"请求数据无效\"}\n");
  EXPECT_EQ(Fetch("GET", base_ + "/api/demos?q=%C3%84", {cookie}).status, 200);

  StderrCapture logs;
  auto thrown = Fetch("GET", base_ + "/api/throw");
  EXPECT_EQ(thrown.status, 500);
  EXPECT_EQ(thrown.body, "{\"error\":\"服务暂时无法处理该请求\"}\n");
  std::this_thread::sleep_for(100ms);
  std::string text = logs.Text();
  EXPECT_NE(text.find("request failed"), std::string::npos) << text;
  EXPECT_NE(text.find("thrown detail"), std::string::npos) << text;
  EXPECT_EQ(text.find("ERROR request failed"), text.rfind("ERROR request failed")) << text;
}

TEST(LogLines, ALineBreakInAMessageStaysInItsRecord) {
  std::string line = log::FormatRecord(log::Format::kText, log::Level::kError, "first\nERROR forged\r", {}, "t");
  EXPECT_EQ(line, "t ERROR first\\nERROR forged\\r");
}

TEST_F(FrameTest, DecodeReadsExactlyOneBoundedObject) {
  KORVANE_REQUIRE_ENGINES();
  Start({});
  auto post = [&](const std::string& body) { return Fetch("POST", base_ + "/api/recorder/probe", kGuard, body); };
  EXPECT_EQ(post("{\"email\":\"a@b\"}\n").body, "{\"email\":\"a@b\",\"owner\":\"\"}\n");
  EXPECT_EQ(post("{\"email\":\"a\"}{\"email\":\"b\"}").body, "{\"error\":\"请求正文只能包含一个 JSON 对象\"}\n");
  for (std::string bad : {"", "{\"email\":1}", "{\"emial\":\"a\"}", "[1]", "{\"email\":"}) {
    auto r = post(bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "{\"error\":\"请求数据无效\"}\n") << bad;
  }
  std::string big = "{\"email\":\"" + std::string(131073 - 12, 'x') + "\"}";
  ASSERT_EQ(big.size(), 131073u);
  EXPECT_EQ(post(big).body, "{\"error\":\"请求数据无效\"}\n");
}

TEST_F(FrameTest, LoginBudgetPerClientAddress) {
  KORVANE_REQUIRE_ENGINES();
  Start({});
  // The budget counts every attempt, failed logins included.
  auto first = std::chrono::steady_clock::now();
  for (int i = 0; i < 15; ++i) ASSERT_EQ(Fetch("POST", base_ + "/api/auth/login", kGuard, "{}").status, 401) << i;
  auto refused = Fetch("POST", base_ + "/api/auth/login", kGuard, "{}");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "{\"error\":\"操作过于频繁，请稍后再试\"}\n");
  int wait = std::stoi(refused.headers["retry-after"]);
  // The window opened at the first attempt; a loaded machine may take seconds
  // for the sixteen password checks.
  auto spent = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - first).count();
  EXPECT_GE(wait, 600 - spent - 1);
  EXPECT_LE(wait, 600);
  // Forwarding headers are not believed without trusted proxies.
  EXPECT_EQ(Fetch("POST", base_ + "/api/auth/login", {"X-Demo-Request: 1", "X-Forwarded-For: 198.51.100.1"}, "{}")
                .status,
            429);
}

TEST_F(FrameTest, LocalSiteHeadersAndFrontEnd) {
  KORVANE_REQUIRE_ENGINES();
  Start({{"APP_MODE", "local"}, {"KORVANE_DESKTOP", "true"}});
  auto health = Fetch("GET", base_ + "/api/health");
  EXPECT_EQ(health.body, "{\"ok\":true}\n");
  EXPECT_EQ(health.headers["x-content-type-options"], "nosniff");
  EXPECT_EQ(health.headers["x-frame-options"], "SAMEORIGIN");
  EXPECT_EQ(health.headers["referrer-policy"], "strict-origin-when-cross-origin");
  EXPECT_EQ(health.headers.count("content-security-policy"), 0u);
  EXPECT_EQ(health.headers.count("strict-transport-security"), 0u);

  auto hashed = Fetch("GET", base_ + "/assets/app.1a2b.js");
  EXPECT_EQ(hashed.status, 200);
  EXPECT_EQ(hashed.headers["cache-control"], "public, max-age=31536000, immutable");
  auto nested = Fetch("GET", base_ + "/assets/sub/x.js");
  EXPECT_EQ(nested.status, 200);
  EXPECT_EQ(nested.headers.count("cache-control"), 0u);
  auto page = Fetch("GET", base_ + "/replay/abc123");
  EXPECT_EQ(page.headers["cache-control"], "no-cache");
  EXPECT_NE(page.body.find("<p>app</p>"), std::string::npos);
  EXPECT_EQ(Fetch("GET", base_ + "/replay/a.b").status, 404);
  EXPECT_EQ(Fetch("GET", base_ + "/robots.txt").body, "User-agent: *");
  EXPECT_EQ(Fetch("GET", base_ + "/nothing-here").body, "404 page not found\n");
  EXPECT_EQ(Fetch("POST", base_ + "/").status, 405);
  EXPECT_EQ(Fetch("GET", base_ + "/../../etc/passwd").status, 404);
  auto range = Fetch("GET", base_ + "/robots.txt", {"Range: bytes=0-9"});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "User-agent");

  // The desktop page is served to this machine only, named as localhost.
  EXPECT_EQ(Fetch("GET", base_ + "/desktop-check").status, 200);
  EXPECT_EQ(Fetch("GET", base_ + "/desktop-check", {"Host: korvane.example"}).status, 404);
  // Local-only paths exist on a local site: a signed-in user is asked for.
  EXPECT_EQ(Fetch("POST", base_ + "/api/demos/x/play-in-cs2", kGuard).status, 401);
}

TEST_F(FrameTest, PublicSitePolicyBlockedPathsAndSocialImage) {
  KORVANE_REQUIRE_ENGINES();
  Start({{"APP_MODE", "public"}, {"PUBLIC_SITE_URL", "https://korvane.example/app"},
         {"S3_PUBLIC_ENDPOINT", "https://files.korvane.example"}, {"COOKIE_SECURE", "FALSE"}});
  auto health = Fetch("GET", base_ + "/api/health");
  EXPECT_EQ(health.headers["strict-transport-security"], "max-age=31536000");  // only exactly "false" turns it off
  std::string csp = health.headers["content-security-policy"];
  EXPECT_NE(csp.find("connect-src 'self' https://files.korvane.example;"), std::string::npos) << csp;
  EXPECT_NE(csp.find("media-src 'self' blob: https://files.korvane.example;"), std::string::npos) << csp;

  auto blocked = Fetch("POST", base_ + "/api/demos/x/play-in-cs2");
  EXPECT_EQ(blocked.status, 404);
  EXPECT_EQ(blocked.body, "{\"error\":\"找不到该接口\"}\n");
  EXPECT_EQ(Fetch("GET", base_ + "/desktop-check").status, 404);

  auto index = Fetch("GET", base_ + "/library");
  EXPECT_NE(index.body.find("content=\"https://korvane.example/korvane-social.png\""), std::string::npos)
      << index.body;
  EXPECT_EQ(index.headers["content-type"], "text/html; charset=utf-8");
  auto render = Fetch("GET", base_ + "/render");
  EXPECT_NE(render.body.find("content=\"/korvane-social.png\""), std::string::npos) << render.body;
}

}  // namespace
}  // namespace korvane::app
