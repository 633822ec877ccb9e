// The demo library through the real API, store and database.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/api_fixture.h"
#include "app/library/demos.h"
#include "app/library/storage.h"

namespace korvane::app {
namespace {

using nlohmann::json;

std::string CreateBody(const std::string& name, int64_t bytes, const std::string& request_id,
                       const std::string& source = "upload") {
  return json{{"name", name}, {"bytes", bytes}, {"requestId", request_id}, {"source", source}}.dump();
}

class DemosTest : public ApiFixture {};

TEST(DemoNames, LastPathElementTrimmed) {
  EXPECT_EQ(NormalizeDemoName("C:\\Users\\me\\replays\\final.dem"), "final.dem");
  EXPECT_EQ(NormalizeDemoName("a/b/ c.dem /"), "c.dem");
  EXPECT_EQ(NormalizeDemoName(""), ".");
  EXPECT_EQ(ParsePositive("12", "回合").value(), 12);
  for (const char* bad : {"0", "-1", "x", "1.5", ""}) {
    EXPECT_EQ(ParsePositive(bad, "回合").status().message(), "无效的回合") << bad;
  }
}

TEST_F(DemosTest, CreationLimitsAndIdempotency) {
  StartApi({});
  std::string me = SignedIn("alice");
  struct Case {
    std::string name;
    int64_t bytes;
    std::string request;
    std::string source;
    int status;
  } cases[] = {
      {"a.dem", 7, "request-0001", "upload", 400},
      {"a.dem", 8, "request-0002", "upload", 201},
      {"a.DEM", 2147483648LL, "request-0003", "upload", 201},
      {"a.dem", 2147483649LL, "request-0004", "upload", 400},
      {"a.txt", 100, "request-0005", "upload", 400},
      {"a.dem", 100, "short", "upload", 400},
      {"a.dem", 100, "request-0006", std::string(301, 's'), 400},
      {"C:\\demos\\final.dem", 100, "request-0007", "  faceit  ", 201},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", "/api/demos", me, CreateBody(c.name, c.bytes, c.request, c.source));
    EXPECT_EQ(r.status, c.status) << c.name << " " << c.bytes << " " << r.body;
    if (c.status == 400) {
      EXPECT_EQ(json::parse(r.body)["error"], "请选择 8 字节至 2 GiB 的 .dem 文件，并检查来源文字");
    }
  }
  EXPECT_EQ(db_->Scalar("SELECT name || '|' || source FROM demos WHERE request_id = 'request-0007'"),
            "final.dem|faceit");

  auto first = json::parse(Call("POST", "/api/demos", me, CreateBody("b.dem", 50, "request-same")).body);
  auto again = Call("POST", "/api/demos", me, CreateBody("b.dem", 50, "request-same"));
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(json::parse(again.body)["demo"]["id"], first["demo"]["id"]);
  EXPECT_EQ(first["partSize"], 8388608);
  auto other = Call("POST", "/api/demos", me, CreateBody("b.dem", 51, "request-same"));
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(json::parse(other.body)["error"], "该上传请求已绑定到另一文件");
  EXPECT_EQ(db_->Scalar("SELECT count(*) FROM demos WHERE request_id = 'request-same'"), "1");
}

TEST_F(DemosTest, UploadCompleteRetryDownloadDelete) {
  StartApi({});
  std::string me = SignedIn("alice");
  std::string content = "PBDEMS2-not-really-a-demo!";
  ASSERT_EQ(content.size(), 26u);
  auto created = json::parse(Call("POST", "/api/demos", me, CreateBody("m.dem", 26, "request-flow-1")).body);
  std::string id = created["demo"]["id"];
  EXPECT_EQ(created["demo"]["status"], "uploading");

  auto big = json::parse(Call("POST", "/api/demos", me, CreateBody("big.dem", 20 << 20, "request-flow-2")).body);
  std::string big_id = big["demo"]["id"];
  for (int part : {1, 2, 3}) {
    EXPECT_EQ(Call("GET", "/api/demos/" + big_id + "/parts/" + std::to_string(part), me).status, 200) << part;
  }
  // A file of exactly one part size has one part; one byte more makes two.
  for (auto [bytes, last] : {std::pair<int64_t, int>{8388608, 1}, {8388609, 2}}) {
    auto made = json::parse(
        Call("POST", "/api/demos", me, CreateBody("edge.dem", bytes, "request-edge-" + std::to_string(bytes))).body);
    std::string edge = made["demo"]["id"];
    EXPECT_EQ(Call("GET", "/api/demos/" + edge + "/parts/" + std::to_string(last), me).status, 200) << bytes;
    EXPECT_EQ(Call("GET", "/api/demos/" + edge + "/parts/" + std::to_string(last + 1), me).status, 400) << bytes;
  }
  for (const char* bad : {"4", "0", "x"}) {
    auto r = Call("GET", "/api/demos/" + big_id + "/parts/" + bad, me);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json::parse(r.body)["error"], "无效分片编号");
  }

  std::string url = json::parse(Call("GET", "/api/demos/" + id + "/parts/1", me).body)["url"];
  EXPECT_EQ(testing::Fetch("PUT", url, {}, content.substr(0, 26)).status, 200);
  auto status = json::parse(Call("GET", "/api/demos/" + id + "/upload-status", me).body);
  EXPECT_EQ(status["parts"], json::array({1}));

  auto done = Call("POST", "/api/demos/" + id + "/complete", me);
  EXPECT_EQ(done.status, 202) << done.body;
  EXPECT_EQ(json::parse(done.body)["status"], "queued");
  EXPECT_EQ(Call("POST", "/api/demos/" + id + "/complete", me).status, 200);
  EXPECT_EQ(db_->Scalar("SELECT count(*) FROM queue_jobs WHERE kind = 'parse_demo' AND args->>'id' = '" + id + "'"),
            "1");
  EXPECT_EQ(json::parse(Call("GET", "/api/demos/" + id + "/parts/1", me).body)["error"], "该上传已结束");
  EXPECT_EQ(json::parse(Call("GET", "/api/demos/" + id + "/upload-status", me).body)["parts"], json::array());

  EXPECT_EQ(json::parse(Call("POST", "/api/demos/" + id + "/retry", me).body)["error"], "只有失败的解析任务可以重试");
  db_->Exec("UPDATE demos SET status = 'failed', error = 'x', progress = 40 WHERE id = '" + id + "'");
  EXPECT_EQ(Call("POST", "/api/demos/" + id + "/retry", me).status, 204);
  EXPECT_EQ(db_->Scalar("SELECT status || progress || error FROM demos WHERE id = '" + id + "'"), "queued0");

  auto download = Call("GET", "/api/demos/" + id + "/download", me);
  auto file = testing::Fetch("GET", json::parse(download.body)["url"]);
  EXPECT_EQ(file.body, content.substr(0, 26));
  EXPECT_EQ(file.headers["content-disposition"], "attachment; filename=m.dem");
  EXPECT_EQ(json::parse(Call("GET", "/api/demos/" + big_id + "/download", me).body)["error"], "当前没有可下载的原文件");

  std::string bob = SignedIn("bob");
  EXPECT_EQ(Call("DELETE", "/api/demos/" + id, bob).status, 404);
  EXPECT_EQ(Call("DELETE", "/api/demos/" + id, me).status, 204);
  EXPECT_EQ(Call("GET", "/api/demos/" + id, me).status, 404);
  EXPECT_EQ(db_->Scalar("SELECT count(*) FROM queue_jobs WHERE kind = 'delete_demo'"), "1");
  // The deleted demo still holds its request id until it is purged.
  auto reused = Call("POST", "/api/demos", me, CreateBody("m.dem", 26, "request-flow-1"));
  EXPECT_EQ(reused.status, 409) << reused.body;
  EXPECT_EQ(json::parse(reused.body)["error"], "该上传请求已绑定到另一文件");
}

TEST_F(DemosTest, PlanAndCountLimitsOnACloudSite) {
  StartApi({{"APP_MODE", "public"}, {"MAX_DEMOS_PER_USER", "1"}});
  std::string free_user = SignedIn("free");
  auto off = Call("POST", "/api/demos", free_user, CreateBody("a.dem", 100, "request-cloud-0"));
  EXPECT_EQ(off.status, 403);
  EXPECT_EQ(json::parse(off.body)["error"], "当前版本已关闭云端 Demo 上传，请使用 Windows 本机版导入。");
  server_->site.cloud_demo_upload = true;
  auto refused = Call("POST", "/api/demos", free_user, CreateBody("a.dem", 100, "request-cloud-1"));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(json::parse(refused.body)["error"], "云端上传仅限 Plus 账户。免费账户可在 Windows 本机版导入 Demo。");
  std::string plus = SignedIn("plus", "plus");
  EXPECT_EQ(Call("POST", "/api/demos", plus, CreateBody("a.dem", 100, "request-cloud-2")).status, 201);
  auto full = Call("POST", "/api/demos", plus, CreateBody("b.dem", 100, "request-cloud-3"));
  EXPECT_EQ(full.status, 409);
  EXPECT_EQ(json::parse(full.body)["error"], "Demo 数量已到上限，请先删除不再需要的 Demo");
  EXPECT_EQ(db_->Scalar("SELECT count(*) FROM demos"), "1");
}

TEST_F(DemosTest, ListSearchesNameSourceAndMap) {
  StartApi({});
  std::string me = SignedIn("alice");
  db_->Exec(R"SQL(
    INSERT INTO demos (id, owner, request_id, name, source, bytes, object_key, status, match, created_at) VALUES
      ('d1', 'alice', 'r1', 'Final.dem', 'FACEIT', 10, 'k1', 'ready', '{"map":"de_Mirage"}', now() - interval '2 hours'),
      ('d2', 'alice', 'r2', 'scrim.dem', 'upload', 10, 'k2', 'ready', '{"map":"de_nuke"}', now() - interval '1 hour'),
      ('d3', 'alice', 'r3', 'copy.dem', 'upload', 10, 'k3', 'duplicate', NULL, now()))SQL");
  db_->Exec("UPDATE demos SET duplicate_of = 'd1' WHERE id = 'd3'");
  auto ids = [&](const std::string& q) {
    std::vector<std::string> out;
    for (auto& d : json::parse(Call("GET", "/api/demos" + q, me).body)) out.push_back(d["id"]);
    return out;
  };
  EXPECT_EQ(ids(""), (std::vector<std::string>{"d2", "d1"}));
  EXPECT_EQ(ids("?q=MIRAGE"), std::vector<std::string>{"d1"});
  EXPECT_EQ(ids("?q=%20faceit%20"), std::vector<std::string>{"d1"});
  EXPECT_EQ(ids("?q=nothing"), std::vector<std::string>{});
  auto dup = json::parse(Call("GET", "/api/demos/d3", me).body);
  EXPECT_EQ(dup["duplicateOf"], "d1");
  EXPECT_FALSE(dup.contains("map"));
  EXPECT_EQ(json::parse(Call("GET", "/api/demos/d1", me).body)["map"], "de_Mirage");
  EXPECT_EQ(Call("GET", "/api/demos", SignedIn("bob")).body, "[]\n");
}

}  // namespace
}  // namespace korvane::app
