// The PostgreSQL client against a real server: values both ways, errors,
// transactions, cancellation, pool bounds, advisory locks and notifications.
#include <gtest/gtest.h>

#include <thread>

#include "platform/pg/error.h"
#include "platform/pg/lock.h"
#include "platform/pg/pool.h"
#include "platform/pg/tx.h"
#include "platform/pg/pg_test_db.h"

namespace korvane::pg {
namespace {

using testing::PgTest;
using namespace std::chrono_literals;

TEST_F(PgTest, ValuesRoundTripThroughParametersAndGetters) {
  const std::string bytes("a\0b\xff\x01", 5);
  const TimePoint when = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + 12h + 34min + 56s + 789us;
  const nlohmann::json doc = {{"id", "d1"}, {"n", 3}, {"ok", true}};
  auto row = pool_->QueryRow(ctx(),
                             "SELECT $1::text AS t, $2::int4 AS i, $3::int8 AS big, $4::bool AS b, $5::bytea AS raw, "
                             "$6::timestamptz AS at, $7::jsonb AS doc, $8::text AS missing",
                             {"héllo 'x'", 42, int64_t{1} << 40, true, Param::Bytes(bytes), when, doc, nullptr});
  ASSERT_TRUE(row.ok()) << row.status().ToString();
  EXPECT_EQ(row->Text("t"), "héllo 'x'");
  EXPECT_EQ(row->Int32("i"), 42);
  EXPECT_EQ(row->Int64("big"), int64_t{1} << 40);
  EXPECT_TRUE(row->Bool("b"));
  EXPECT_EQ(row->Bytes("raw"), bytes);
  EXPECT_EQ(row->Time("at"), when);
  EXPECT_EQ(row->Json("doc"), doc);
  EXPECT_TRUE(row->IsNull("missing"));
  EXPECT_EQ(row->OptText("missing"), std::nullopt);
}

TEST_F(PgTest, TimestampsReadCorrectlyInAnySessionTimeZone) {
  auto conn = Connection::Open(ctx(), db_->url());
  ASSERT_TRUE(conn.ok()) << conn.status().ToString();
  const TimePoint expected = std::chrono::sys_days{std::chrono::year{2024} / 1 / 31} + 23h + 30min;
  for (const char* zone : {"UTC", "Asia/Kolkata", "America/St_Johns"}) {
    ASSERT_TRUE((*conn)->ExecScript(ctx(), std::string("SET TimeZone = '") + zone + "'").ok());
    auto row = (*conn)->QueryRow(ctx(), "SELECT '2024-01-31 23:30:00+00'::timestamptz");
    ASSERT_TRUE(row.ok()) << row.status().ToString();
    EXPECT_EQ(row->Time(0), expected) << zone << ": " << row->Text(0);
  }
}

TEST_F(PgTest, ErrorsCarryNotFoundAndSqlState) {
  ASSERT_TRUE(pool_->Exec(ctx(), "CREATE TABLE t (k text PRIMARY KEY)").ok());
  auto none = pool_->QueryRow(ctx(), "SELECT k FROM t WHERE k = $1", {"nope"});
  EXPECT_TRUE(none.status().IsNotFound());
  ASSERT_TRUE(pool_->Exec(ctx(), "INSERT INTO t VALUES ($1)", {"a"}).ok());
  auto dup = pool_->Exec(ctx(), "INSERT INTO t VALUES ($1)", {"a"});
  EXPECT_TRUE(IsUniqueViolation(dup.status())) << dup.status().ToString();
  auto syntax = pool_->Exec(ctx(), "SELEKT 1");
  EXPECT_TRUE(syntax.status().IsRemote());
  // The connection that saw the errors is still good.
  EXPECT_TRUE(pool_->Ping(ctx()).ok());
}

TEST_F(PgTest, PreparedStatementsRunWithEachCallsValuesAndSurviveALostPreparation) {
  auto conn = Connection::Open(ctx(), db_->url());
  ASSERT_TRUE(conn.ok()) << conn.status().ToString();
  const char* sql = "SELECT $1::int4 + $2::int4, $3::text";
  for (int i = 0; i < 8; ++i) {  // past the runs after which the server keeps a generic plan
    auto row = (*conn)->QueryRowPrepared(ctx(), sql, {i, 10, i % 2 ? Param(nullptr) : Param("x")});
    ASSERT_TRUE(row.ok()) << row.status().ToString();
    EXPECT_EQ(row->Int32(0), i + 10);
    EXPECT_EQ(row->IsNull(1), i % 2 == 1);
  }
  ASSERT_TRUE((*conn)->ExecScript(ctx(), "DEALLOCATE ALL").ok());
  auto again = (*conn)->QueryRowPrepared(ctx(), sql, {1, 2, "y"});
  ASSERT_TRUE(again.ok()) << again.status().ToString();
  EXPECT_EQ(again->Int32(0), 3);
  // A statement the server refuses is not kept, and its error comes back.
  EXPECT_TRUE((*conn)->QueryRowPrepared(ctx(), "SELEKT $1::int4", {1}).status().IsRemote());
  EXPECT_TRUE((*conn)->QueryRowPrepared(ctx(), "SELECT 1 WHERE $1::int4 = 0", {1}).status().IsNotFound());
  auto pooled = pool_->QueryRowPrepared(ctx(), sql, {2, 3, "z"});
  ASSERT_TRUE(pooled.ok()) << pooled.status().ToString();
  EXPECT_EQ(pooled->Text(1), "z");
}

TEST_F(PgTest, TransactionsCommitOrRollBack) {
  ASSERT_TRUE(pool_->Exec(ctx(), "CREATE TABLE t (k text PRIMARY KEY)").ok());
  {
    auto tx = Tx::Begin(ctx(), *pool_);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec(ctx(), "INSERT INTO t VALUES ('dropped')").ok());
  }  // destroyed without commit
  {
    auto tx = Tx::Begin(ctx(), *pool_);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec(ctx(), "INSERT INTO t VALUES ('kept')").ok());
    EXPECT_TRUE(tx->Commit(ctx()).ok());
  }
  {
    auto tx = Tx::Begin(ctx(), *pool_);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec(ctx(), "INSERT INTO t VALUES ('lost')").ok());
    EXPECT_FALSE(tx->Exec(ctx(), "INSERT INTO t VALUES ('kept')").ok());
    EXPECT_FALSE(tx->Commit(ctx()).ok()) << "commit of a failed transaction must not report success";
  }
  auto rows = pool_->Query(ctx(), "SELECT k FROM t ORDER BY k");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1);
  EXPECT_EQ((*rows)[0].Text(0), "kept");
}

TEST_F(PgTest, ContextEndsALongStatementAndTheConnectionSurvives) {
  struct Case {
    const char* name;
    bool by_deadline;
  };
  for (const Case& c : {Case{"deadline", true}, Case{"cancel", false}}) {
    SCOPED_TRACE(c.name);
    auto conn = Connection::Open(ctx(), db_->url());
    ASSERT_TRUE(conn.ok());
    ContextPtr qctx = c.by_deadline ? Context::WithTimeout(ctx(), 200ms) : Context::WithCancel(ctx());
    std::thread canceller;
    if (!c.by_deadline) canceller = std::thread([qctx] { std::this_thread::sleep_for(200ms); qctx->Cancel(); });
    auto r = (*conn)->Exec(qctx, "SELECT pg_sleep(60)");
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(r.status().code(), c.by_deadline ? Status::Code::kDeadlineExceeded : Status::Code::kCancelled);
    EXPECT_FALSE((*conn)->broken());
    EXPECT_TRUE((*conn)->Ping(ctx()).ok());
  }
}

TEST_F(PgTest, PoolIsBoundedAndDropsBrokenConnections) {
  auto small = Pool::Create(db_->url(), PoolOptions{.max_connections = 2});
  ASSERT_TRUE(small.ok());
  Pool& pool = **small;
  auto a = pool.Acquire(ctx());
  auto b = pool.Acquire(ctx());
  ASSERT_TRUE(a.ok() && b.ok());
  auto c = pool.Acquire(Context::WithTimeout(ctx(), 300ms));
  EXPECT_TRUE(c.status().IsDeadlineExceeded());

  // A connection whose server process ends is closed, not pooled.
  EXPECT_FALSE((*a)->Exec(ctx(), "SELECT pg_terminate_backend(pg_backend_pid())").ok());
  EXPECT_TRUE((*a)->broken());
  a->Release();
  EXPECT_EQ(pool.open_count(), 1);
  auto d = pool.Acquire(ctx());
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE((*d)->Ping(ctx()).ok());
}

// A stalled server must not hold callers whose context has no deadline: the
// wait for a connection, the number of waiters and each statement are bounded.
TEST_F(PgTest, PoolBoundsTheWaitTheWaitersAndEveryStatement) {
  auto small = Pool::Create(db_->url(), PoolOptions{.max_connections = 1,
                                                     .acquire_timeout = 300ms,
                                                     .max_waiters = 1,
                                                     .statement_timeout = 200ms});
  ASSERT_TRUE(small.ok());
  Pool& pool = **small;
  auto unbounded = Context::Background();
  auto held = pool.Acquire(unbounded);
  ASSERT_TRUE(held.ok());

  auto start = std::chrono::steady_clock::now();
  std::thread waiter([&] { EXPECT_TRUE(pool.Acquire(unbounded).status().code() == Status::Code::kUnavailable); });
  std::this_thread::sleep_for(100ms);
  auto refused = pool.Acquire(unbounded);  // one caller waits already
  EXPECT_TRUE(refused.status().code() == Status::Code::kUnavailable) << refused.status().ToString();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  auto slow = (*held)->Exec(unbounded, "SELECT pg_sleep(10)");
  EXPECT_EQ(slow.status().remote_code(), "57014") << slow.status().ToString();  // query_canceled
  EXPECT_TRUE((*held)->Ping(unbounded).ok());
}

TEST_F(PgTest, ScriptsRunSeveralStatements) {
  auto lease = pool_->Acquire(ctx());
  ASSERT_TRUE(lease.ok());
  ASSERT_TRUE((*lease)->ExecScript(ctx(), "CREATE TABLE s (n int); INSERT INTO s VALUES (1); INSERT INTO s VALUES (2);")
                  .ok());
  EXPECT_FALSE((*lease)->ExecScript(ctx(), "INSERT INTO s VALUES (3); SELECT 1/0; INSERT INTO s VALUES (4);").ok());
  auto n = (*lease)->QueryRow(ctx(), "SELECT count(*) FROM s");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->Int64(0), 2) << "a failing script is one implicit transaction";
}

TEST_F(PgTest, AdvisoryLocksExcludeOtherSessions) {
  auto tx1 = Tx::Begin(ctx(), *pool_);
  auto tx2 = Tx::Begin(ctx(), *pool_);
  ASSERT_TRUE(tx1.ok() && tx2.ok());
  ASSERT_TRUE(LockXact(ctx(), *tx1, "account-1", 30730).ok());
  EXPECT_EQ(*TryLockXact(ctx(), *tx2, "account-1", 30730), false);
  EXPECT_EQ(*TryLockXact(ctx(), *tx2, "account-1", 730), true) << "seeds keep key families apart";
  // A waiting lock gives up when its context ends.
  EXPECT_TRUE(LockXact(Context::WithTimeout(ctx(), 200ms), *tx2, "account-1", 30730).IsDeadlineExceeded());
  ASSERT_TRUE(tx1->Commit(ctx()).ok());

  auto s1 = Connection::Open(ctx(), db_->url());
  auto s2 = Connection::Open(ctx(), db_->url());
  ASSERT_TRUE(s1.ok() && s2.ok());
  ASSERT_TRUE(LockSession(ctx(), **s1, 302730).ok());
  EXPECT_EQ(*TryLockSession(ctx(), **s2, 302730), false);
  ASSERT_TRUE(UnlockSession(ctx(), **s1, 302730).ok());
  EXPECT_EQ(*TryLockSession(ctx(), **s2, 302730), true);
  EXPECT_TRUE(UnlockSession(ctx(), **s1, 302730).IsNotFound());
}

TEST_F(PgTest, ListenerReceivesCommittedNotifications) {
  auto listener = Connection::Open(ctx(), db_->url());
  ASSERT_TRUE(listener.ok());
  ASSERT_TRUE((*listener)->Listen(ctx(), "jobs").ok());
  auto none = (*listener)->WaitForNotification(ctx(), 50ms);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  {
    auto tx = Tx::Begin(ctx(), *pool_);
    ASSERT_TRUE(tx->Exec(ctx(), "SELECT pg_notify('jobs', 'rolled back')").ok());
  }
  ASSERT_TRUE(pool_->Exec(ctx(), "SELECT pg_notify('jobs', 'parse')").ok());
  auto got = (*listener)->WaitForNotification(ctx(), 5s);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->channel, "jobs");
  EXPECT_EQ((*got)->payload, "parse");
}

}  // namespace
}  // namespace korvane::pg
