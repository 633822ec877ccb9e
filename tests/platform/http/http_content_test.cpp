// Serving bytes and files: ranges, conditional requests, HEAD, content types
// and keeping ServeFile inside its directory. Requests go over real sockets.
#include "platform/http/content.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/http/http_test_client.h"
#include "platform/http/file.h"
#include "platform/http/server.h"

namespace korvane::http {
namespace {

namespace fs = std::filesystem;
using testing::Conn;
using testing::RequestText;

const auto kModified = std::chrono::system_clock::from_time_t(1700000000);  // Tue, 14 Nov 2023 22:13:20 GMT
constexpr const char* kModifiedText = "Tue, 14 Nov 2023 22:13:20 GMT";
constexpr const char* kEarlierText = "Tue, 14 Nov 2023 22:13:19 GMT";

void WriteFile(const fs::path& p, std::string_view text) { std::ofstream(p) << text; }

class HttpContent : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/korvane-http-XXXXXX";
    base_ = mkdtemp(tmpl);
    root_ = base_ / "root";
    fs::create_directories(root_ / "sub");
    fs::create_directories(base_ / "outside");
    WriteFile(root_ / "index.html", "home");
    WriteFile(root_ / "app.css", "body{}");
    WriteFile(root_ / "sub" / "model.glb", "glTF");
    WriteFile(base_ / "outside.txt", "secret");
    WriteFile(base_ / "outside" / "index.html", "secret index");
    fs::create_symlink("app.css", root_ / "link-in.css");
    fs::create_symlink("../outside.txt", root_ / "link-out.txt");
    fs::create_symlink(base_ / "outside", root_ / "dir-out");

    ServerOptions options;
    options.listen = "127.0.0.1:0";
    auto server = Server::Start(options, [this](Request& req, ResponseWriter& w) {
      if (req.path() == "/mem" || req.path() == "/plain") {
        if (req.path() == "/mem") w.SetHeader("ETag", "\"v1\"");
        auto bytes = BytesContent("0123456789");
        ServeContent(req, w, "digits.txt", "", kModified, *bytes);
        return;
      }
      ServeFile(req, w, root_.string(), req.path());
    });
    ASSERT_TRUE(server.ok()) << server.status().ToString();
    server_ = std::move(*server);
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(base_);
  }

  testing::Response Get(std::string_view method, std::string_view target, std::string_view headers = "") {
    Conn c(server_->port());
    c.Send(RequestText(method, target, headers));
    return c.Read(method == "HEAD");
  }

  fs::path base_, root_;
  std::unique_ptr<Server> server_;
};

struct Case {
  const char* method;
  const char* target;
  std::string headers;
  int status;
  const char* body;
  const char* header = "";  // a response header to check, with its value
  const char* value = "";
};

void Check(const testing::Response& r, const Case& tc) {
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, tc.status);
  EXPECT_EQ(r.body, tc.body);
  if (*tc.header) {
    EXPECT_EQ(r.headers.Get(tc.header), tc.value);
  }
}

TEST_F(HttpContent, RangesAndConditionalRequests) {
  const std::string modified = kModifiedText;
  const Case cases[] = {
      {"GET", "/mem", "", 200, "0123456789", "Accept-Ranges", "bytes"},
      {"GET", "/mem", "", 200, "0123456789", "Last-Modified", kModifiedText},
      {"GET", "/mem", "", 200, "0123456789", "Content-Type", "text/plain; charset=utf-8"},
      {"GET", "/mem", "Range: bytes=2-4\r\n", 206, "234", "Content-Range", "bytes 2-4/10"},
      {"GET", "/mem", "Range: bytes=-3\r\n", 206, "789", "Content-Range", "bytes 7-9/10"},
      {"GET", "/mem", "Range: bytes=8-\r\n", 206, "89", "Content-Length", "2"},
      {"GET", "/mem", "Range: bytes=10-\r\n", 416, "invalid range: failed to overlap\n", "Content-Range",
       "bytes */10"},
      {"GET", "/mem", "Range: bytes=5-2\r\n", 416, "invalid range\n"},
      {"GET", "/mem", "Range: bytes=0-1,4-5\r\n", 200, "0123456789"},
      {"GET", "/mem", "Range: bytes=2-4\r\nIf-Range: \"v1\"\r\n", 206, "234"},
      {"GET", "/mem", "Range: bytes=2-4\r\nIf-Range: \"v0\"\r\n", 200, "0123456789"},
      {"GET", "/plain", "Range: bytes=2-4\r\nIf-Range: " + modified + "\r\n", 206, "234"},
      {"GET", "/plain", "Range: bytes=2-4\r\nIf-Range: " + std::string(kEarlierText) + "\r\n", 200, "0123456789"},
      {"GET", "/mem", "If-None-Match: \"x\", W/\"v1\"\r\n", 304, "", "ETag", "\"v1\""},
      {"GET", "/mem", "If-None-Match: \"v2\"\r\n", 200, "0123456789"},
      {"GET", "/mem", "If-None-Match: \"v2\"\r\nIf-Modified-Since: " + modified + "\r\n", 200, "0123456789"},
      {"GET", "/plain", "If-Modified-Since: " + modified + "\r\n", 304, "", "Last-Modified", kModifiedText},
      {"GET", "/plain", "If-Modified-Since: " + std::string(kEarlierText) + "\r\n", 200, "0123456789"},
      {"GET", "/mem", "If-Match: \"v0\"\r\n", 412, ""},
      {"HEAD", "/mem", "", 200, "", "Content-Length", "10"},
      {"HEAD", "/mem", "Range: bytes=0-2\r\n", 206, "", "Content-Length", "3"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.target + " " + tc.headers);
    Check(Get(tc.method, tc.target, tc.headers), tc);
  }
}

TEST_F(HttpContent, ServeFileStaysInsideRoot) {
  const Case cases[] = {
      {"GET", "/", "", 200, "home", "Content-Type", "text/html; charset=utf-8"},
      {"GET", "/app.css", "", 200, "body{}", "Content-Type", "text/css; charset=utf-8"},
      {"GET", "/sub/model.glb", "", 200, "glTF", "Content-Type", "model/gltf-binary"},
      {"GET", "/sub/../app.css", "", 200, "body{}"},
      {"GET", "/link-in.css", "", 200, "body{}"},
      {"GET", "/missing.js", "", 404, "404 page not found\n", "Content-Type", "text/plain; charset=utf-8"},
      {"GET", "/sub/", "", 404, "404 page not found\n"},
      {"GET", "/../outside.txt", "", 404, "404 page not found\n"},
      {"GET", "/%2e%2e/%2e%2e/outside.txt", "", 404, "404 page not found\n"},
      {"GET", "/sub/..%2f..%2foutside.txt", "", 404, "404 page not found\n"},
      {"GET", "/link-out.txt", "", 404, "404 page not found\n"},
      {"GET", "/dir-out/", "", 404, "404 page not found\n"},
      {"GET", "/dir-out/index.html", "", 404, "404 page not found\n"},
      {"GET", "/app.css", "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n", 304, ""},
      {"GET", "/app.css", "Range: bytes=1-2\r\n", 206, "od"},
      // The system would end the name at the NUL and serve app.css.
      {"GET", "/app.css%00.png", "", 404, "404 page not found\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.target + " " + tc.headers);
    Check(Get(tc.method, tc.target, tc.headers), tc);
  }
}

TEST(HttpPath, Clean) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},           {"/", "/"},           {"/a/b", "/a/b"},      {"a/b", "/a/b"},
      {"/a//b/", "/a/b/"}, {"/a/./b", "/a/b"},   {"/a/../b", "/b"},     {"/../../x", "/x"},
      {"/a/..", "/"},      {"/a/b/..", "/a/"},   {"/..", "/"},          {"/a/.", "/a/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(HttpDate, RoundTripsAndAcceptsOldForms) {
  EXPECT_EQ(FormatHttpDate(kModified), kModifiedText);
  for (const char* text : {kModifiedText, "Tuesday, 14-Nov-23 22:13:20 GMT", "Tue Nov 14 22:13:20 2023"}) {
    auto t = ParseHttpDate(text);
    ASSERT_TRUE(t.has_value()) << text;
    EXPECT_EQ(*t, kModified) << text;
  }
  EXPECT_FALSE(ParseHttpDate("yesterday").has_value());
}

}  // namespace
}  // namespace korvane::http
