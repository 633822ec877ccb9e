// The maintenance steps against the real database and store.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/maintenance.h"
#include "app/server.h"
#include "app/library/storage.h"
#include "app/pipeline/parse_worker.h"
#include "platform/crypto.h"
#include "app/service_harness.h"

namespace korvane::app {
namespace {

// Each test gets a fresh database, which lets the tests count whole tables without filtering out
// rows of other tests.
class MaintenanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::EnginesConfigured()) GTEST_SKIP() << "engines not configured; run scripts/test";
    db_ = std::make_unique<testing::TempDatabase>();
    // Server::Open is not given an address, so the variable has to be set before the call.
    setenv("DATABASE_URL", db_->url().c_str(), 1);
    auto s = Server::Open(ctx_, false);
    ASSERT_TRUE(s.ok()) << s.status().ToString();
    server_ = std::move(*s);
    db_->Exec("INSERT INTO app_users (id, email, password_hash) VALUES ('u', 'u@example.com', '\\x00')");
  }
  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, when server_ may be null.
    if (server_) server_->Close();
    unsetenv("DATABASE_URL");
  }
  // The id doubles as the request id and as part of the object key. The values are pasted into the
  // SQL as they are, so they must not contain quotes. age is a PostgreSQL interval such as "7 days
  // 1 minute", counted back from now.
  void AddDemo(const std::string& id, const std::string& status, const std::string& age) {
    db_->Exec("INSERT INTO demos (id, owner, request_id, name, source, bytes, object_key, status, created_at) "
              "VALUES ('" + id + "', 'u', '" + id + "', 'n', 's', 1, 'demos/" + id + "/original.dem', '" + status +
              "', now() - interval '" + age + "')");
  }
  void PutObject(const std::string& key, size_t size) {
    std::string data(size, 'x');
    objstore::StringReader body(data);
    ASSERT_TRUE(server_->s3->Put(ctx_, key, "application/gzip", body, static_cast<int64_t>(size)).ok());
  }

  ContextPtr ctx_ = Context::Background();
  std::unique_ptr<testing::TempDatabase> db_;
  // Declared after db_ and so destroyed before it: the server goes first, then the database it
  // uses.
  std::unique_ptr<Server> server_;
};

TEST_F(MaintenanceTest, ExpiresOldUploadsTwentyAtATimeWithTheirDeleteJobs) {
  // The ids run from old100 at 8 days to old129 at 37 days, so a higher number means an older
  // upload. Together with "edge" that makes 31 uploads past the limit of seven days.
  for (int i = 0; i < 30; ++i) AddDemo("old" + std::to_string(100 + i), "uploading", std::to_string(8 + i) + " days");
  AddDemo("fresh", "uploading", "6 days 23 hours");
  AddDemo("done", "ready", "30 days");
  AddDemo("edge", "uploading", "7 days 1 minute");
  ASSERT_TRUE(ExpireUploads(*server_, ctx_).ok());
  EXPECT_EQ(db_->Scalar("SELECT count(*) FROM demos WHERE deleted"), "20");
  // The oldest go first. Twenty counted down from old129 end at old110; the range checked here
  // covers nineteen of them.
  EXPECT_EQ(db_->Scalar("SELECT bool_and(deleted) FROM demos WHERE id >= 'old111' AND id <= 'old129'"), "t");
  EXPECT_EQ(db_->Scalar("SELECT count(*) FROM queue_jobs WHERE kind = 'delete_demo' AND queue = 'cleanup' "
                        "AND max_attempts = 10"),
            "20");
  ASSERT_TRUE(ExpireUploads(*server_, ctx_).ok());
  // The second pass takes the remaining eleven, old100 to old109 and "edge". "fresh" is an hour
  // too young, and "done" is no longer uploading, so its 30 days do not matter.
  EXPECT_EQ(db_->Scalar("SELECT count(*) FROM demos WHERE deleted"), "31");
  EXPECT_EQ(db_->Scalar("SELECT string_agg(id, ',' ORDER BY id) FROM demos WHERE NOT deleted"), "done,fresh");
}

TEST_F(MaintenanceTest, CleansExpiredSessions) {
  db_->Exec("INSERT INTO app_sessions VALUES ('\\x01', 'u', now() - interval '1 second'), "
            "('\\x02', 'u', now() + interval '1 day')");
  ASSERT_TRUE(CleanupSessions(*server_, ctx_).ok());
  EXPECT_EQ(db_->Scalar("SELECT count(*) FROM app_sessions"), "1");
}

TEST_F(MaintenanceTest, BackfillSizesWhatItCanAndWrapsAround) {
  // A random prefix keeps the keys apart from objects that other runs put into the store.
  std::string p = "demos/" + crypto::Token() + "/";
  AddDemo("a-sized", "ready", "1 day");
  AddDemo("b-empty", "ready", "1 day");
  AddDemo("c-missing", "ready", "1 day");
  // "c-missing" has a segment whose object is not stored yet, while "b-empty" has no segments at
  // all. The first must stay unsized, the second counts as 0 bytes.
  db_->Exec("INSERT INTO replay_rounds VALUES ('a-sized', 1, '{}'), ('c-missing', 1, '{}')");
  db_->Exec("INSERT INTO replay_segments VALUES ('a-sized', 1, 0, 30000, '" + p + "s0'), ('a-sized', 1, 30000, "
            "60000, '" + p + "s1'), ('c-missing', 1, 0, 30000, '" + p + "gone')");
  PutObject(p + "s0", 10);
  PutObject(p + "s1", 5);
  db_->Exec("INSERT INTO utility_tutorials (id, owner, request_id, map, kind, title, target, instructions, "
            "object_key) VALUES ('t1', 'u', 'r', 'm', 'smoke', 't', 't', 'i', '" + p + "tut')");
  PutObject(p + "tut", 7);

  std::string cursor = BackfillUsage(*server_, ctx_, "");
  // The cursor names the last target handled, and tutorials come after demos. The missing object
  // did not stop the pass before it got there.
  EXPECT_EQ(cursor, "tutorial:t1");
  // "a-sized" adds up its two segments, 10 + 5 = 15. An unknown size stays null and is not stored
  // as 0, which would look like a finished result.
  EXPECT_EQ(db_->Scalar("SELECT string_agg(id || '=' || coalesce(replay_bytes::text, 'null'), ',' ORDER BY id) "
                        "FROM demos"),
            "a-sized=15,b-empty=0,c-missing=null");
  EXPECT_EQ(db_->Scalar("SELECT bytes FROM utility_tutorials"), "7");
  // Past the last target the cursor wraps; the unsized one is tried again then.
  EXPECT_EQ(BackfillUsage(*server_, ctx_, cursor), "");
  PutObject(p + "gone", 3);
  // Only "c-missing" is still without a size, so it is the last target this time, and its object
  // now exists.
  EXPECT_EQ(BackfillUsage(*server_, ctx_, ""), "demo:c-missing");
  EXPECT_EQ(db_->Scalar("SELECT replay_bytes FROM demos WHERE id = 'c-missing'"), "3");
}

TEST_F(MaintenanceTest, FailsDemosLeftParsingOrQueuedWithoutAParseJob) {
  struct Case {
    const char* id;
    const char* status;
    const char* job_state;  // of its parse job; "" for none
    const char* after;
  };
  // A demo is stranded when it is parsing or queued and no job is left that could still run.
  // Discarded and cancelled jobs are finished for good; running, available and retryable ones may
  // still complete, so their demos keep their status.
  const Case cases[] = {
      {"died-on-last-attempt", "parsing", "discarded", "failed"},
      {"no-job", "queued", "", "failed"},
      {"cancelled-job", "parsing", "cancelled", "failed"},
      {"running", "parsing", "running", "parsing"},
      {"given-back", "parsing", "available", "parsing"},
      {"waiting", "queued", "available", "queued"},
      {"retrying", "retrying", "retryable", "retrying"},
      {"done", "ready", "completed", "ready"},
  };
  for (const Case& c : cases) {
    AddDemo(c.id, c.status, "1 hour");
    if (*c.job_state) {
      // The job points to its demo only through the id in its JSON arguments.
      db_->Exec(std::string("INSERT INTO queue_jobs (kind, args, queue, max_attempts, state) VALUES ('parse_demo', "
                            "jsonb_build_object('id', '") + c.id + "'), 'parse', 3, '" + c.job_state + "')");
    }
  }
  AddDemo("deleted", "parsing", "1 hour");
  // A deleted demo is left alone although it has no job either.
  db_->Exec("UPDATE demos SET deleted = true WHERE id = 'deleted'");
  ASSERT_TRUE(FailStrandedParses(*server_, ctx_).ok());
  for (const Case& c : cases) {
    std::string expected = c.after;
    // A failed demo is compared together with its error text, as "failed/" and the message, so the
    // reason shown to the owner is checked too.
    if (expected == "failed") expected += std::string("/") + ParseFailedMessage();
    std::string got = db_->Scalar(std::string("SELECT status || CASE WHEN status = 'failed' THEN '/' || error ELSE '' "
                                              "END FROM demos WHERE id = '") + c.id + "'");
    EXPECT_EQ(got, expected) << c.id;
  }
  EXPECT_EQ(db_->Scalar("SELECT status FROM demos WHERE id = 'deleted'"), "parsing");
}

TEST_F(MaintenanceTest, RemovesTheFilesOfDuplicatesWhoseJobCouldNot) {
  AddDemo("dup", "duplicate", "1 hour");
  AddDemo("kept", "duplicate", "1 hour");
  // Both demos are duplicates with a stored file, but only this one is flagged. The status alone
  // must not cost "kept" its file.
  db_->Exec("UPDATE demos SET purge_pending = true WHERE id = 'dup'");
  PutObject("demos/dup/original.dem", 4);
  PutObject("demos/kept/original.dem", 4);
  ASSERT_TRUE(PurgeDuplicates(*server_, ctx_).ok());
  EXPECT_FALSE(server_->s3->store().HeadObject(ctx_, "demos/dup/original.dem").ok());
  EXPECT_TRUE(server_->s3->store().HeadObject(ctx_, "demos/kept/original.dem").ok());
  // The flag is cleared once the file is gone, so the next pass does not take the demo up again.
  EXPECT_EQ(db_->Scalar("SELECT count(*) FROM demos WHERE purge_pending"), "0");
}

TEST(MaintenanceTick, CyclesKeepToAFixedGrid) {
  using std::chrono::seconds;
  std::chrono::steady_clock::time_point t0{};
  struct Case {
    int cycle_ended_at;
    int next;
  };
  // A cycle of 20 s waits 40 s, not 60; an overrun drops the missed ticks.
  for (Case c : {Case{0, 60}, Case{20, 60}, Case{59, 60}, Case{60, 120}, Case{130, 180}}) {
    // The next tick is the first multiple of 60 s strictly after the end of the cycle. An end at
    // exactly 60 gives 120, and an end at 130 has passed 60 and 120 and gives 180.
    EXPECT_EQ(NextTick(t0, t0 + seconds(c.cycle_ended_at), seconds(60)), t0 + seconds(c.next)) << c.cycle_ended_at;
  }
}

}  // namespace
}  // namespace korvane::app
