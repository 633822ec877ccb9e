// The program as a whole: start-up, modes, schema, commands.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/http/server.h"
#include "app/service_harness.h"

namespace korvane::testing {
namespace {

using namespace std::chrono_literals;

TEST(Startup, RefusesBadSettingsWithTheirMessages) {
  KORVANE_REQUIRE_ENGINES();
  struct Case {
    std::map<std::string, std::string> env;
    const char* message;
  } cases[] = {
      // A local installation without DATABASE_URL runs its own database
      // (local_database_test.cpp); a public site must name one.
      {{{"DATABASE_URL", ""}, {"APP_MODE", "public"}}, "需要设置 DATABASE_URL、S3_ACCESS_KEY 和 S3_SECRET_KEY"},
      {{{"S3_SECRET_KEY", ""}}, "需要设置 DATABASE_URL、S3_ACCESS_KEY 和 S3_SECRET_KEY"},
      {{{"APP_MODE", "desktop"}}, "APP_MODE 仅支持 public 或 local"},
      {{{"SERVICE_MODE", "both"}}, "SERVICE_MODE 仅支持 api、worker 或留空"},
      {{{"MAX_DEMOS_PER_USER", "0"}}, "MAX_DEMOS_PER_USER 必须为正整数"},
      {{{"MAX_ACTIVE_EXPORTS_PER_USER", "two"}}, "MAX_ACTIVE_EXPORTS_PER_USER 必须为正整数"},
      {{{"PARSE_CONCURRENCY", "0"}}, "PARSE_CONCURRENCY 必须为 1 到 64 之间的整数"},
      {{{"EXPORT_CONCURRENCY", "65"}}, "EXPORT_CONCURRENCY 必须为 1 到 64 之间的整数"},
      {{{"CLEANUP_CONCURRENCY", "2x"}}, "CLEANUP_CONCURRENCY 必须为 1 到 64 之间的整数"},
      {{{"TRUST_PROXY", "true"}, {"TRUSTED_PROXY_CIDRS", "0.0.0.0/0"}},
       "TRUST_PROXY=true 时需要设置有效且有限范围的 TRUSTED_PROXY_CIDRS"},
      {{{"DATABASE_URL", "postgresql://nobody:x@127.0.0.1:1/none"}}, ""},
  };
  for (auto& c : cases) {
    std::string out;
    auto code = RunCommand({}, c.env, &out);
    EXPECT_EQ(code, 1) << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_EQ(out.find("RE2 Reru REV"), std::string::npos) << out;
  }
}

TEST(Startup, TwoProcessesOnAnEmptyDatabaseBothComeUp) {
  KORVANE_REQUIRE_ENGINES();
  TempDatabase db;
  Service a({{"DATABASE_URL", db.url()}, {"SERVICE_MODE", "api"}});
  Service b({{"DATABASE_URL", db.url()}, {"SERVICE_MODE", "api"}});
  EXPECT_TRUE(a.WaitReady()) << a.Output();
  EXPECT_TRUE(b.WaitReady()) << b.Output();
  EXPECT_EQ(Fetch("GET", a.base() + "/api/ready").status, 200);
  EXPECT_EQ(db.Scalar("SELECT count(*) FROM information_schema.tables WHERE table_name = 'demos'"), "1");
}

TEST(Startup, PublicSitesLogJsonLinesAndStopInOrder) {
  KORVANE_REQUIRE_ENGINES();
  TempDatabase db;
  Service s({{"DATABASE_URL", db.url()}, {"APP_MODE", "public"}});
  ASSERT_TRUE(s.WaitReady()) << s.Output();
  std::string out = s.Output();
  auto at = out.find("{\"time\":");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_NE(out.find("\"level\":\"INFO\",\"msg\":\"RE2 Reru REV http://127.0.0.1:" + std::to_string(s.port()) + "\"}"),
            std::string::npos)
      << out;
  EXPECT_EQ(s.Stop(), 0) << s.Output();
}

TEST(Startup, UpgradesAnOlderDatabaseInPlace) {
  KORVANE_REQUIRE_ENGINES();
  TempDatabase db;
  db.Exec(R"SQL(
    CREATE TABLE app_users (id text PRIMARY KEY, email text NOT NULL UNIQUE, password_hash bytea NOT NULL);
    CREATE TABLE recorder_presence (view_configs boolean PRIMARY KEY, seen_at timestamptz NOT NULL,
      busy boolean NOT NULL DEFAULT false);
    CREATE TABLE demos (id text PRIMARY KEY, owner text NOT NULL REFERENCES app_users(id) ON DELETE CASCADE,
      request_id text NOT NULL, name text NOT NULL, source text NOT NULL, bytes bigint NOT NULL,
      object_key text NOT NULL, upload_id text, sha256 text, duplicate_of text,
      status text NOT NULL DEFAULT 'uploading', progress int NOT NULL DEFAULT 0, error text NOT NULL DEFAULT '',
      match jsonb, deleted boolean NOT NULL DEFAULT false, created_at timestamptz NOT NULL DEFAULT now(),
      UNIQUE (owner, request_id));
    INSERT INTO app_users VALUES ('u1', 'a@example.com', '\x00');
    INSERT INTO recorder_presence VALUES (true, now(), false);
    INSERT INTO demos (id, owner, request_id, name, source, bytes, object_key, status)
      VALUES ('d1', 'u1', 'r1', 'a.dem', 'upload', 42, 'demos/d1/original.dem', 'ready');
  )SQL");
  Service s({{"DATABASE_URL", db.url()}, {"SERVICE_MODE", "api"}});
  ASSERT_TRUE(s.WaitReady()) << s.Output();
  EXPECT_EQ(db.Scalar("SELECT plan FROM app_users WHERE id = 'u1'"), "free");
  EXPECT_EQ(db.Scalar("SELECT native_options FROM recorder_presence"), "f");
  EXPECT_EQ(db.Scalar("SELECT review_version || ':' || coalesce(replay_bytes::text, 'null') || ':' || bytes "
                      "FROM demos WHERE id = 'd1'"),
            "0:null:42");
  EXPECT_EQ(db.Scalar("SELECT count(*) FROM pg_indexes WHERE indexname IN "
                      "('demos_upload_expiry', 'demos_ready_hash', 'exports_demo_status', 'view_configs_default')"),
            "4");
  // The schema's constraints hold: one live copy of the same content per account.
  db.Exec("UPDATE demos SET sha256 = 'h' WHERE id = 'd1'");
  db.Exec("INSERT INTO demos (id, owner, request_id, name, source, bytes, object_key, sha256, deleted) "
          "VALUES ('d2', 'u1', 'r2', 'b.dem', 'upload', 1, 'k', 'h', true)");
  // Removing the account removes what it owns.
  db.Exec("DELETE FROM app_users WHERE id = 'u1'");
  EXPECT_EQ(db.Scalar("SELECT count(*) FROM demos"), "0");
}

// Inserts a soft-deleted demo and its delete job; returns the job id.
std::string QueueDeleteJob(const TempDatabase& db, const std::string& demo) {
  db.Exec("INSERT INTO app_users (id, email, password_hash) VALUES ('owner-" + demo + "', '" + demo +
          "@example.com', '\\x00') ON CONFLICT DO NOTHING");
  db.Exec("INSERT INTO demos (id, owner, request_id, name, source, bytes, object_key, deleted) VALUES ('" + demo +
          "', 'owner-" + demo + "', 'r', 'x.dem', 'upload', 1, 'demos/" + demo + "/original.dem', true)");
  return db.Scalar("INSERT INTO queue_jobs (kind, args, queue, max_attempts) VALUES ('delete_demo', "
                   "jsonb_build_object('id', '" + demo + "'), 'cleanup', 10) RETURNING id");
}

TEST(Modes, ApiInsertsButNeverWorksAndAWorkerWithoutHealthAddressWorks) {
  KORVANE_REQUIRE_ENGINES();
  TempDatabase db;
  {
    Service api({{"DATABASE_URL", db.url()}, {"SERVICE_MODE", "api"}});
    ASSERT_TRUE(api.WaitReady()) << api.Output();
    std::string job = QueueDeleteJob(db, "d1");
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(db.Scalar("SELECT state FROM queue_jobs WHERE id = " + job), "available");
    EXPECT_EQ(db.Scalar("SELECT count(*) FROM demos"), "1");
  }
  Service worker({{"DATABASE_URL", db.url()}, {"SERVICE_MODE", "worker"}});
  auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until && db.Scalar("SELECT count(*) FROM demos") != "0") {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(db.Scalar("SELECT count(*) FROM demos"), "0") << worker.Output();
  EXPECT_EQ(db.Scalar("SELECT state FROM queue_jobs WHERE kind = 'delete_demo'"), "completed");
  // No listener at all: neither the API address nor anything else answers.
  EXPECT_FALSE(Fetch("GET", worker.base() + "/api/health").ok);
  EXPECT_EQ(worker.Output().find("RE2 Reru REV"), std::string::npos);
  EXPECT_EQ(worker.Stop(), 0);
}

TEST(Modes, WorkerReadinessOnItsOwnAddress) {
  KORVANE_REQUIRE_ENGINES();
  TempDatabase db;
  int health = FreePort();
  Service worker({{"DATABASE_URL", db.url()}, {"SERVICE_MODE", "worker"},
                  {"WORKER_HEALTH_ADDR", "127.0.0.1:" + std::to_string(health)}});
  ASSERT_TRUE(worker.WaitForOutput("RE2 Reru REV")) << worker.Output();
  std::string base = "http://127.0.0.1:" + std::to_string(health);
  auto ready = Fetch("GET", base + "/api/ready");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "{\"ok\":true}\n");
  EXPECT_EQ(ready.headers["cache-control"], "no-store");
  auto other = Fetch("GET", base + "/api/health");
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body, "404 page not found\n");
}

TEST(Commands, HealthcheckReportsTheStatus) {
  KORVANE_REQUIRE_ENGINES();
  http::ServerOptions options;
  options.listen = "127.0.0.1:0";
  auto server = http::Server::Start(options, [](http::Request& req, http::ResponseWriter& w) {
    w.WriteHeader(req.path() == "/ok" ? 200 : 503);
  });
  ASSERT_TRUE(server.ok());
  std::string base = "http://127.0.0.1:" + std::to_string((*server)->port());
  std::string out;
  EXPECT_EQ(RunCommand({"healthcheck", base + "/down"}, {}, &out), 1);
  EXPECT_NE(out.find("healthcheck HTTP 503"), std::string::npos) << out;
  EXPECT_EQ(RunCommand({"healthcheck", base + "/ok"}, {}, &out), 0) << out;
  EXPECT_EQ(RunCommand({"healthcheck", "http://127.0.0.1:1/"}, {}, &out), 1);
}

TEST(Commands, AccountPlan) {
  KORVANE_REQUIRE_ENGINES();
  TempDatabase db;
  {
    Service s({{"DATABASE_URL", db.url()}, {"SERVICE_MODE", "api"}});
    ASSERT_TRUE(s.WaitReady()) << s.Output();
  }
  db.Exec("INSERT INTO app_users (id, email, password_hash) VALUES ('u1', 'player@example.com', '\\x00')");
  std::map<std::string, std::string> env{{"DATABASE_URL", db.url()}};
  std::string out;
  EXPECT_EQ(RunCommand({"account-plan", "player@example.com"}, env, &out), 1);
  EXPECT_NE(out.find("用法：korvane account-plan <邮箱> <free|plus>"), std::string::npos) << out;
  EXPECT_EQ(RunCommand({"account-plan", "player@example.com", "gold"}, env, &out), 1);
  EXPECT_NE(out.find("账户类型须为 free 或 plus"), std::string::npos) << out;
  EXPECT_EQ(RunCommand({"account-plan", "nobody@example.com", "plus"}, env, &out), 1);
  EXPECT_NE(out.find("找不到该账户"), std::string::npos) << out;
  EXPECT_EQ(RunCommand({"account-plan", "player@example.com", "plus"}, {{"DATABASE_URL", ""}, {"APP_MODE", "public"}},
                       &out), 1);
  EXPECT_NE(out.find("需要配置 DATABASE_URL"), std::string::npos) << out;
  EXPECT_EQ(RunCommand({"account-plan", "  Player@Example.COM ", "plus"}, env, &out), 0) << out;
  EXPECT_NE(out.find("账户类型已更新"), std::string::npos) << out;
  EXPECT_EQ(db.Scalar("SELECT plan FROM app_users WHERE id = 'u1'"), "plus");
}

}  // namespace
}  // namespace korvane::testing
