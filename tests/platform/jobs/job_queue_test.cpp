// The job queue against a real PostgreSQL: migration, transactional insert,
// uniqueness, outcomes and retries, cancellation, stopping and insert-only use.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "platform/jobs/job_test_util.h"
#include "platform/jobs/client.h"
#include "platform/pg/tx.h"

namespace korvane::jobs {
namespace {

using namespace std::chrono_literals;
using testing::JobRow;
using testing::JobTest;
using JobMigrationTest = pg::testing::PgTest;

TEST_F(JobMigrationTest, ConcurrentMigrationsBothSucceedOnce) {
  auto a = pg::Connection::Open(ctx(), db_->url());
  auto b = pg::Connection::Open(ctx(), db_->url());
  ASSERT_TRUE(a.ok() && b.ok());
  Status sa, sb;
  std::thread ta([&] { sa = MigrateUp(ctx(), **a); });
  std::thread tb([&] { sb = MigrateUp(ctx(), **b); });
  ta.join();
  tb.join();
  EXPECT_TRUE(sa.ok()) << sa.ToString();
  EXPECT_TRUE(sb.ok()) << sb.ToString();
  EXPECT_TRUE(MigrateUp(ctx(), **a).ok());
  auto n = pool_->QueryRow(ctx(), "SELECT count(*), max(version) FROM queue_migrations");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->Int64(0), LatestSchemaVersion());
  EXPECT_EQ(n->Int32(1), LatestSchemaVersion());
}

TEST_F(JobTest, InsertExistsExactlyWhenTheCallerCommits) {
  JobClient client(*pool_, {});
  {
    auto tx = pg::Tx::Begin(ctx(), *pool_);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(client.Insert(ctx(), *tx, "parse_demo", {{"id", "gone"}}).ok());
  }  // rolled back
  auto tx = pg::Tx::Begin(ctx(), *pool_);
  ASSERT_TRUE(tx.ok());
  auto id = client.Insert(ctx(), *tx, "parse_demo", {{"id", "d1"}}, {.queue = "parse", .max_attempts = 3});
  ASSERT_TRUE(id.ok()) << id.status().ToString();
  ASSERT_TRUE(tx->Commit(ctx()).ok());

  auto rows = pool_->Query(ctx(), "SELECT id, kind, queue, args, state, attempt, max_attempts FROM queue_jobs");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1);
  pg::Row row = (*rows)[0];
  EXPECT_EQ(row.Int64("id"), id->id);
  EXPECT_EQ(row.Text("queue"), "parse");
  EXPECT_EQ(row.Json("args"), nlohmann::json({{"id", "d1"}}));
  EXPECT_EQ(row.Text("state"), "available");
  EXPECT_EQ(row.Int32("attempt"), 0);
  EXPECT_EQ(row.Int32("max_attempts"), 3);

  auto later = client.Insert(ctx(), "remove_cancelled_native_export", {{"prefix", "p/"}},
                             {.scheduled_at = std::chrono::system_clock::now() + 6min});
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(Read(later->id).state, "scheduled");
  EXPECT_FALSE(client.Insert(ctx(), "x", nlohmann::json::array()).ok()) << "args must be an object";
}

TEST_F(JobTest, UniqueJobsDoNotDuplicateWhileUnfinished) {
  JobClient client(*pool_, {});
  const nlohmann::json args = {{"id", "d1"}, {"version", 5}};
  const InsertOptions unique{.queue = "review", .max_attempts = 2, .unique = true};
  auto first = client.Insert(ctx(), "refresh_review", args, unique);
  ASSERT_TRUE(first.ok());
  // Same args with keys in another order are the same args.
  auto again = client.Insert(ctx(), "refresh_review", {{"version", 5}, {"id", "d1"}}, unique);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->id, first->id);
  EXPECT_TRUE(again->duplicate);

  struct Case {
    const char* what;
    std::string kind;
    nlohmann::json args;
    bool unique;
  };
  for (const Case& c : {Case{"other args", "refresh_review", {{"id", "d2"}, {"version", 5}}, true},
                        Case{"other kind", "refresh_roster", args, true},
                        Case{"not unique", "refresh_review", args, false}}) {
    auto r = client.Insert(ctx(), c.kind, c.args, {.queue = "review", .unique = c.unique});
    ASSERT_TRUE(r.ok());
    EXPECT_NE(r->id, first->id) << c.what;
    EXPECT_FALSE(r->duplicate) << c.what;
  }

  // A unique insert inside a transaction that meets a duplicate leaves the
  // transaction usable.
  auto tx = pg::Tx::Begin(ctx(), *pool_);
  ASSERT_TRUE(tx.ok());
  auto in_tx = client.Insert(ctx(), *tx, "refresh_review", args, unique);
  ASSERT_TRUE(in_tx.ok());
  EXPECT_TRUE(in_tx->duplicate);
  EXPECT_TRUE(tx->Commit(ctx()).ok());

  // Once finished, the job no longer blocks a new one.
  ASSERT_TRUE(*client.CancelById(ctx(), first->id));
  auto fresh = client.Insert(ctx(), "refresh_review", args, unique);
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(fresh->id, first->id);
  EXPECT_FALSE(fresh->duplicate);
}

TEST_F(JobTest, OutcomesDecideRetriesAndFinalState) {
  std::mutex mu;
  std::vector<int> backoff_attempts;
  JobClientOptions options{.queues = {{"q", 2}}, .job_timeout = 500ms};
  options.retry_backoff = [&](int attempt) {
    std::lock_guard<std::mutex> lock(mu);
    backoff_attempts.push_back(attempt);
    return std::chrono::milliseconds(10 * attempt);
  };
  JobClient client(*pool_, options);
  ASSERT_TRUE(client.RegisterWorker("ok", [](auto&, auto&) { return JobOutcome::Success(); }).ok());
  ASSERT_TRUE(client.RegisterWorker("fails", [](auto&, auto&) {
    return JobOutcome::Error(Status::Unavailable("store down"));
  }).ok());
  ASSERT_TRUE(client.RegisterWorker("flaky", [](auto&, const Job& job) {
    return job.attempt < 2 ? JobOutcome::Error(Status::Internal("first try")) : JobOutcome::Success();
  }).ok());
  ASSERT_TRUE(client.RegisterWorker("gives_up", [](auto&, auto&) {
    return JobOutcome::Cancel(Status::InvalidArgument("over quota"));
  }).ok());
  ASSERT_TRUE(client.RegisterWorker("slow", [](const ContextPtr& ctx, auto&) {
    ctx->WaitFor(1h);
    return JobOutcome::Error(ctx->Err());
  }).ok());
  ASSERT_TRUE(client.RegisterWorker("throws", [](auto&, auto&) -> JobOutcome { throw std::runtime_error("boom"); })
                  .ok());
  EXPECT_FALSE(client.RegisterWorker("ok", [](auto&, auto&) { return JobOutcome::Success(); }).ok());

  struct Case {
    std::string kind;
    int max_attempts;
    std::string state;
    int attempt;
    int errors;
    std::string error_has;
  };
  const std::vector<Case> cases = {
      {"ok", 3, "completed", 1, 0, ""},
      {"fails", 3, "discarded", 3, 3, "store down"},
      {"flaky", 3, "completed", 2, 1, "first try"},
      {"gives_up", 3, "cancelled", 1, 1, "over quota"},
      {"slow", 1, "discarded", 1, 1, "timed out after 500 ms"},
      {"throws", 1, "discarded", 1, 1, "boom"},
  };
  std::vector<int64_t> ids;
  for (const Case& c : cases) {
    auto r = client.Insert(ctx(), c.kind, {{"case", c.kind}}, {.queue = "q", .max_attempts = c.max_attempts});
    ASSERT_TRUE(r.ok());
    ids.push_back(r->id);
  }
  ASSERT_TRUE(client.Start(ctx()).ok());
  EXPECT_TRUE(client.Running());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    JobRow row = WaitForState(ids[i], c.state);
    EXPECT_EQ(row.state, c.state) << c.kind;
    EXPECT_EQ(row.attempt, c.attempt) << c.kind;
    EXPECT_EQ(row.errors, c.errors) << c.kind;
    EXPECT_NE(row.last_error.find(c.error_has), std::string::npos) << c.kind << ": " << row.last_error;
  }
  client.Stop(std::chrono::steady_clock::now() + 5s);
  EXPECT_FALSE(client.Running());
  std::lock_guard<std::mutex> lock(mu);
  // Back-off follows attempts that have a successor: "fails" after 1 and 2, "flaky" after 1.
  EXPECT_EQ(std::multiset<int>(backoff_attempts.begin(), backoff_attempts.end()), (std::multiset<int>{1, 1, 2}));
}

TEST_F(JobTest, CancellationReachesARunningJob) {
  std::atomic<int> saw_cancel{0};
  JobClient client(*pool_, {.queues = {{"export", 1}}});
  ASSERT_TRUE(client.RegisterWorker("export_tactical", [&](const ContextPtr& ctx, auto&) {
    ctx->WaitFor(1h);
    if (ctx->Err().IsCancelled()) ++saw_cancel;
    return JobOutcome::Error(ctx->Err());
  }).ok());
  ASSERT_TRUE(client.Start(ctx()).ok());

  // Another client (as another process would) cancels it by id.
  JobClient other(*pool_, {});
  auto job = other.Insert(ctx(), "export_tactical", {{"id", "e1"}}, {.queue = "export"});
  ASSERT_TRUE(job.ok());
  ASSERT_EQ(WaitForState(job->id, "running").state, "running");
  ASSERT_TRUE(*other.CancelById(ctx(), job->id));
  auto until = std::chrono::steady_clock::now() + 20s;
  while (saw_cancel == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(saw_cancel, 1);
  client.Stop(std::chrono::steady_clock::now() + 5s);
  JobRow row = Read(job->id);
  EXPECT_EQ(row.state, "cancelled") << "the worker's error must not turn a cancelled job retryable";
  EXPECT_FALSE(*other.CancelById(ctx(), job->id)) << "a finished job is not cancelled again";
}

TEST_F(JobTest, CancelMatchingFollowsTheCallerTransaction) {
  JobClient client(*pool_, {});
  auto e1 = client.Insert(ctx(), "export_tactical", {{"id", "e1"}}, {.queue = "export"});
  auto n1 = client.Insert(ctx(), "dispatch_native", {{"id", "e1"}, {"extra", 1}}, {.queue = "record"});
  auto e2 = client.Insert(ctx(), "export_tactical", {{"id", "e2"}}, {.queue = "export"});
  auto other_kind = client.Insert(ctx(), "parse_demo", {{"id", "e1"}}, {.queue = "parse"});
  ASSERT_TRUE(e1.ok() && n1.ok() && e2.ok() && other_kind.ok());
  const std::vector<std::string> kinds = {"export_tactical", "dispatch_native"};
  {
    auto tx = pg::Tx::Begin(ctx(), *pool_);
    auto n = client.CancelMatching(ctx(), *tx, kinds, {{"id", "e1"}});
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 2);
  }  // rolled back
  EXPECT_EQ(Read(e1->id).state, "available");
  auto tx = pg::Tx::Begin(ctx(), *pool_);
  auto n = client.CancelMatching(ctx(), *tx, kinds, {{"id", "e1"}});
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 2);
  ASSERT_TRUE(tx->Commit(ctx()).ok());
  EXPECT_EQ(Read(e1->id).state, "cancelled");
  EXPECT_EQ(Read(n1->id).state, "cancelled");
  EXPECT_EQ(Read(e2->id).state, "available");
  EXPECT_EQ(Read(other_kind->id).state, "available");
}

TEST_F(JobTest, StopWaitsUntilTheDeadlineThenGivesJobsBack) {
  JobClient client(*pool_, {.queues = {{"q", 2}}});
  ASSERT_TRUE(client.RegisterWorker("quick", [](const ContextPtr& ctx, auto&) {
    return ctx->WaitFor(300ms) ? JobOutcome::Error(ctx->Err()) : JobOutcome::Success();
  }).ok());
  ASSERT_TRUE(client.RegisterWorker("endless", [](const ContextPtr& ctx, auto&) {
    ctx->WaitFor(1h);
    return JobOutcome::Cancel(ctx->Err());
  }).ok());
  auto quick = client.Insert(ctx(), "quick", {}, {.queue = "q"});
  auto endless = client.Insert(ctx(), "endless", {}, {.queue = "q", .max_attempts = 1});
  ASSERT_TRUE(quick.ok() && endless.ok());
  ASSERT_TRUE(client.Start(ctx()).ok());
  ASSERT_EQ(WaitForState(quick->id, "running").state, "running");
  ASSERT_EQ(WaitForState(endless->id, "running").state, "running");
  client.Stop(std::chrono::steady_clock::now() + 2s);
  EXPECT_EQ(Read(quick->id).state, "completed") << "a job finishing before the deadline completes";
  JobRow back = Read(endless->id);
  EXPECT_EQ(back.state, "available") << "an interrupted job is given back, even on its last attempt";
  EXPECT_EQ(back.attempt, 0);
}

TEST_F(JobTest, AResultThatCouldNotBeRecordedIsRecordedLater) {
  // The database refuses to finish jobs for a while, as during a fail-over.
  for (const char* sql : {
           "CREATE TABLE refuse_results (on_ boolean)",
           "INSERT INTO refuse_results VALUES (true)",
           "CREATE FUNCTION refuse_result() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
           "IF NEW.state <> 'running' AND (SELECT bool_or(on_) FROM refuse_results) THEN "
           "RAISE EXCEPTION 'database unavailable'; END IF; RETURN NEW; END $$",
           "CREATE TRIGGER refuse_result BEFORE UPDATE ON queue_jobs FOR EACH ROW EXECUTE FUNCTION refuse_result()"}) {
    auto done = pool_->Exec(ctx(), sql);
    ASSERT_TRUE(done.ok()) << done.status().ToString();
  }
  JobClient client(*pool_, {.queues = {{"q", 1}}});
  ASSERT_TRUE(client.RegisterWorker("ok", [](auto&, auto&) { return JobOutcome::Success(); }).ok());
  auto job = client.Insert(ctx(), "ok", {}, {.queue = "q"});
  ASSERT_TRUE(job.ok());
  ASSERT_TRUE(client.Start(ctx()).ok());
  ASSERT_EQ(WaitForState(job->id, "running").state, "running");
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(pool_->Exec(ctx(), "UPDATE refuse_results SET on_ = false").ok());
  EXPECT_EQ(WaitForState(job->id, "completed").state, "completed")
      << "a live worker must not leave its finished job running";
  client.Stop(std::chrono::steady_clock::now() + 5s);
}

TEST_F(JobTest, InsertOnlyClientNeverWorks) {
  JobClient api(*pool_, {});
  std::atomic<bool> ran{false};
  ASSERT_TRUE(api.RegisterWorker("parse_demo", [&](auto&, auto&) {
    ran = true;
    return JobOutcome::Success();
  }).ok());
  ASSERT_TRUE(api.Start(ctx()).ok());
  EXPECT_FALSE(api.Running());
  auto job = api.Insert(ctx(), "parse_demo", {{"id", "d1"}}, {.queue = "parse"});
  ASSERT_TRUE(job.ok());
  std::this_thread::sleep_for(1500ms);  // longer than a working client needs to pick a job up
  EXPECT_FALSE(ran);
  EXPECT_EQ(Read(job->id).state, "available");
}

}  // namespace
}  // namespace korvane::jobs
