// Usage and quota checks against the real database.
#include <gtest/gtest.h>

#include "app/accounts_fixture.h"
#include "app/accounts/plans.h"
#include "app/accounts/quota.h"
#include "platform/crypto.h"
#include "platform/pg/lock.h"
#include "platform/pg/pool.h"
#include "platform/pg/tx.h"

namespace korvane::app {
namespace {

class QuotaTest : public AccountsTest {
 protected:
  std::string Demo(const std::string& owner, const std::string& status, int64_t bytes,
                   const std::string& replay_bytes = "NULL", bool deleted = false) {
    std::string id = crypto::Token();
    db_.Exec("INSERT INTO demos (id, owner, request_id, name, source, bytes, object_key, status, replay_bytes, "
             "deleted) VALUES ('" + id + "', '" + owner + "', '" + id + "', 'n', 'upload', " + std::to_string(bytes) +
             ", 'k', '" + status + "', " + replay_bytes + ", " + (deleted ? "true" : "false") + ")");
    return id;
  }
  std::string Export(const std::string& demo, const std::string& status, const std::string& output_bytes = "NULL",
                     const std::string& deleted_source = "") {
    std::string id = crypto::Token();
    db_.Exec("INSERT INTO exports (id, demo_id, fingerprint, spec, clips, status, output_bytes) VALUES ('" + id +
             "', '" + demo + "', '" + id + "', '{}', '[]', '" + status + "', " + output_bytes + ")");
    db_.Exec("INSERT INTO export_sources VALUES ('" + id + "', '" + demo + "')");
    if (!deleted_source.empty()) db_.Exec("INSERT INTO export_sources VALUES ('" + id + "', '" + deleted_source + "')");
    return id;
  }
  void Tutorial(const std::string& owner, const std::string& bytes) {
    std::string id = crypto::Token();
    db_.Exec("INSERT INTO utility_tutorials (id, owner, request_id, map, kind, title, target, instructions, "
             "object_key, bytes) VALUES ('" + id + "', '" + owner + "', '" + id + "', 'm', 'smoke', 't', 't', 'i', "
             "'k', " + bytes + ")");
  }
  nlohmann::json Usage(const std::string& token, std::vector<std::string> headers = {}) {
    headers.push_back(SessionHeader(token));
    auto r = Get("/api/me/usage", headers);
    EXPECT_EQ(r.status, 200) << r.body;
    return nlohmann::json::parse(r.body, nullptr, false);
  }
  // Runs `check` in a transaction holding the account lock, as writers do.
  Status Checked(const std::string& owner, const std::function<Status(pg::Tx&)>& check) {
    auto ctx = Context::Background();
    auto tx = pg::Tx::Begin(ctx, *server_->db);
    if (!tx.ok()) return tx.status();
    if (Status st = pg::LockXact(ctx, *tx, owner, kAccountLockSeed); !st.ok()) return st;
    return check(*tx);
  }
  Status Storage(const std::string& owner, int64_t bytes) {
    return Checked(owner, [&](pg::Tx& tx) { return EnsureStorage(Context::Background(), *server_, tx, owner, bytes); });
  }
  Status ExportQuota(const std::string& owner) {
    return Checked(owner, [&](pg::Tx& tx) { return EnsureExportQuota(Context::Background(), *server_, tx, owner); });
  }
};

void ExpectRefused(const Status& st, int status, const std::string& msg) {
  EXPECT_TRUE(st.IsRefused()) << st.ToString();
  EXPECT_EQ(st.http_status(), status);
  EXPECT_EQ(st.message(), msg);
}

TEST_F(QuotaTest, UsageCountsLiveBytesOnly) {
  KORVANE_REQUIRE_ENGINES();
  Start({{"APP_MODE", "public"}, {"MAX_DEMOS_PER_USER", "5"}, {"MAX_STORAGE_BYTES_PER_USER", "100000"},
         {"MAX_ACTIVE_EXPORTS_PER_USER", "3"}});
  std::string me = AddAccount("me@example.com"), other = AddAccount("other@example.com");
  std::string uploading = Demo(me, "uploading", 100);
  std::string ready = Demo(me, "ready", 200, "50");
  Demo(me, "queued", 10);  // sizes not yet known count as 0
  std::string duplicate = Demo(me, "duplicate", 999, "9");
  std::string gone = Demo(me, "ready", 400, "40", true);
  Export(ready, "ready", "30");
  Export(ready, "ready");
  Export(ready, "queued");
  Export(ready, "cancelling");
  Export(ready, "failed", "77");
  Export(ready, "ready", "1000", gone);  // a source demo was deleted
  Export(ready, "recording", "NULL", gone);
  Export(gone, "ready", "500");
  Export(duplicate, "queued");
  Tutorial(me, "5");
  Tutorial(me, "NULL");
  Export(Demo(other, "ready", 1234, "1"), "queued");
  Tutorial(other, "9");

  std::string token = AddSession(me);
  nlohmann::json want = {{"demoCount", 3},        {"maxDemoCount", 5},     {"storageBytes", 250 + 10 + 30 + 5},
                         {"reservedBytes", 100},  {"maxStorageBytes", 100000}, {"activeExports", 2},
                         {"maxActiveExports", 3}, {"demoBytes", 310},      {"cloudDemoLimitBytes", 0},
                         {"plan", "free"}};
  EXPECT_EQ(Usage(token), want);

  // Once parsed, an upload's demo and replay bytes move from reserved to stored.
  db_.Exec("UPDATE demos SET status = 'ready', replay_bytes = 20 WHERE id = '" + uploading + "'");
  want["storageBytes"] = 295 + 120;
  want["reservedBytes"] = 0;
  EXPECT_EQ(Usage(token), want);

  ASSERT_TRUE(SetAccountPlan(Context::Background(), "ME@example.com", "plus").ok());
  want["plan"] = "plus";
  want["cloudDemoLimitBytes"] = 5000000000LL;
  EXPECT_EQ(Usage(token), want);
}

TEST_F(QuotaTest, StorageAndExportChecks) {
  KORVANE_REQUIRE_ENGINES();
  Start({{"APP_MODE", "public"}, {"MAX_STORAGE_BYTES_PER_USER", "1000"}, {"MAX_ACTIVE_EXPORTS_PER_USER", "2"}});
  std::string me = AddAccount("me@example.com");
  std::string ready = Demo(me, "ready", 800, "99");
  std::string uploading = Demo(me, "uploading", 100);  // 1 byte left

  EXPECT_TRUE(ExportQuota(me).ok());
  EXPECT_TRUE(Storage(me, 1).ok());
  ExpectRefused(Storage(me, 2), 409, kMsgStorageFull);
  db_.Exec("UPDATE demos SET bytes = 101 WHERE id = '" + uploading + "'");  // nothing left
  ExpectRefused(ExportQuota(me), 409, kMsgStorageFull);
  ExpectRefused(Storage(me, 1), 409, kMsgStorageFull);
  EXPECT_TRUE(Storage(me, 0).ok());

  // The export limit is checked first.
  Export(ready, "queued");
  Export(ready, "waiting_recorder");
  ExpectRefused(ExportQuota(me), 409, kMsgTooManyExports);

  // A local desktop site lifts the demo and storage limits, not the export one.
  server_->site.is_public = false;
  server_->desktop_enabled = true;
  EXPECT_TRUE(Storage(me, int64_t{1} << 50).ok());
  ExpectRefused(ExportQuota(me), 409, kMsgTooManyExports);
  db_.Exec("UPDATE exports SET status = 'ready'");
  EXPECT_TRUE(ExportQuota(me).ok());
  auto usage = Usage(AddSession(me));
  EXPECT_EQ(usage["maxDemoCount"], 0);
  EXPECT_EQ(usage["maxStorageBytes"], 0);
  EXPECT_EQ(usage["maxActiveExports"], 2);

  auto lease = server_->db->Acquire(Context::Background());
  ASSERT_TRUE(lease.ok());
  ExpectRefused(RequireCloudPlus(Context::Background(), **lease, me), 403, kMsgCloudPlusOnly);
  db_.Exec("UPDATE app_users SET plan = 'plus'");
  EXPECT_TRUE(RequireCloudPlus(Context::Background(), **lease, me).ok());
}

TEST_F(QuotaTest, CloudUploadFollowsTheRequestsOrigin) {
  KORVANE_REQUIRE_ENGINES();
  Start({{"APP_MODE", "local"}, {"KORVANE_DESKTOP", "true"}});
  std::string token = AddSession(AddAccount("me@example.com", "plus"));
  auto request = [](const std::string& peer, const std::string& host) {
    http::RequestInit init;
    init.method = "POST";
    init.target = "/api/demos";
    init.remote_address = peer;
    init.headers.Set("Host", host);
    return http::Request::Make(std::move(init)).value();
  };
  struct Case {
    bool is_public, cloud;
    std::string peer, host;
    bool allowed;
  };
  const Case cases[] = {
      {false, false, "127.0.0.1", "localhost:8080", true}, {false, false, "::1", "[::1]:8080", true},
      {false, false, "127.0.0.1", "korvane.example", false}, {false, false, "192.0.2.7", "localhost", false},
      {true, false, "127.0.0.1", "localhost", false},       {true, true, "192.0.2.7", "korvane.example", true},
      {false, true, "192.0.2.7", "korvane.example", true},
  };
  for (const auto& c : cases) {
    server_->site.is_public = c.is_public;
    server_->site.cloud_demo_upload = c.cloud;
    Status st = CheckDemoTransfer(*server_, request(c.peer, c.host));
    if (c.allowed) {
      EXPECT_TRUE(st.ok()) << c.peer << " " << c.host << " " << st.ToString();
    } else {
      ExpectRefused(st, 403, kMsgCloudUploadOff);
    }
  }

  // The cloud ceiling shows for cloud requests of plus accounts while cloud
  // upload is on; a request from this machine is a local import.
  server_->site.is_public = false;
  server_->site.cloud_demo_upload = true;
  EXPECT_EQ(Usage(token)["cloudDemoLimitBytes"], 0);
  EXPECT_EQ(Usage(token, {"Host: korvane.example"})["cloudDemoLimitBytes"], 5000000000LL);
  server_->site.cloud_demo_upload = false;
  EXPECT_EQ(Usage(token, {"Host: korvane.example"})["cloudDemoLimitBytes"], 0);
}

}  // namespace
}  // namespace korvane::app
