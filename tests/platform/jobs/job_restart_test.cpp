// The queue while its database restarts: a PostgreSQL cluster of the test's
// own (made with the scripts' pg_start; never the shared one) is restarted
// under a running job. A lost connection is not the job's fault: the attempt
// is run again without being counted.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "platform/jobs/client.h"
#include "platform/jobs/migrate.h"
#include "platform/pg/connection.h"
#include "platform/pg/error.h"
#include "platform/pg/pool.h"
#include "platform/process.h"

namespace korvane::jobs {
namespace {

using namespace std::chrono_literals;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int FreePort() {
  // A port the kernel gives out now; the cluster binds it a moment later.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// A throw-away cluster that the test may restart.
class RestartableCluster {
 public:
  RestartableCluster() {
    if (std::getenv("KORVANE_TEST_PG_ADMIN_URL") == nullptr) return;  // no PostgreSQL here
    char tmpl[] = "/tmp/korvane-restart-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);  // the postgres user must reach the data folder
    port_ = std::to_string(FreePort());
    if (Run("KORVANE_PG_NOSYNC=1 pg_start \"$2/pg\" \"$3\" >\"$2/start.log\" 2>&1; printf %s \"$DATABASE_URL\" >\"$2/url\"")) {
      url_ = Slurp(dir_ + "/url");
    } else {
      std::cerr << Slurp(dir_ + "/start.log");
    }
  }
  ~RestartableCluster() {
    if (dir_.empty()) return;
    Run("pg_stop \"$2/pg\"");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& url() const { return url_; }

  // A fast shutdown (every session is ended), `down` without a server, and a
  // start on the same port.
  bool Restart(std::chrono::seconds down) {
    return Run("pg_stop \"$2/pg\" && sleep " + std::to_string(down.count()) +
               " && pg_start \"$2/pg\" \"$3\" >>\"$2/start.log\" 2>&1");
  }

 private:
  bool Run(const std::string& script) {
    ProcessOptions o;
    o.argv = {"bash", "-c", "set -e; source \"$1/scripts/lib/postgres.sh\"; " + script, "pg", KORVANE_SOURCE_DIR, dir_,
              port_};
    auto p = Process::Start(o);
    return p.ok() && p->Wait(120s) == 0;
  }
  std::string dir_, port_, url_;
};

// Two jobs meet a restart: one running through it, and one that starts just
// after it and finds its pool's idle connection dead. Neither is the jobs'
// fault, and each has a single attempt.
TEST(JobRestart, ADatabaseRestartCostsTheJobsNoAttempt) {
  RestartableCluster pg;
  if (pg.url().empty()) GTEST_SKIP() << "no PostgreSQL cluster of our own could be made here";
  auto ctx = Context::WithTimeout(Context::Background(), 120s);
  {
    auto conn = pg::Connection::Open(ctx, pg.url());
    ASSERT_TRUE(conn.ok()) << conn.status().ToString();
    ASSERT_TRUE(MigrateUp(ctx, **conn).ok());
  }
  pg::PoolOptions po;
  po.acquire_timeout = 2s;
  auto pool = pg::Pool::Create(pg.url(), po);
  ASSERT_TRUE(pool.ok());
  // The jobs' own pool, as the service's workers read and write through theirs.
  auto work = pg::Pool::Create(pg.url(), po);
  ASSERT_TRUE(work.ok());
  std::atomic<int> through_runs{0}, after_runs{0};
  std::atomic<bool> working{false};
  JobClient client(**pool, {.queues = {{"q", 2}}});
  // Reads the database until a statement fails, as a parse does between its
  // rounds, and fails with that error; runs again, it succeeds.
  ASSERT_TRUE(client.RegisterWorker("through", [&](const ContextPtr& c, const Job&) {
    if (++through_runs > 1) return JobOutcome::Success();
    working = true;
    while (!c->Done()) {
      auto r = (*work)->QueryRow(c, "SELECT 1");
      if (!r.ok()) return JobOutcome::Error(r.status());
      c->WaitFor(20ms);
    }
    return JobOutcome::Error(c->Err());
  }).ok());
  // One statement; fails with its error.
  ASSERT_TRUE(client.RegisterWorker("after", [&](const ContextPtr& c, const Job&) {
    ++after_runs;
    auto r = (*work)->QueryRow(c, "SELECT 1");
    return r.ok() ? JobOutcome::Success() : JobOutcome::Error(r.status());
  }).ok());
  auto through = client.Insert(ctx, "through", {}, {.queue = "q", .max_attempts = 1});
  ASSERT_TRUE(through.ok());
  ASSERT_TRUE(client.Start(ctx).ok());
  for (int i = 0; i < 200 && !working; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(working);

  ASSERT_TRUE(pg.Restart(0s));
  Result<InsertResult> after = Status::Internal("not inserted");
  for (int i = 0; i < 50 && !after.ok(); ++i) {  // the first tries may meet a dead connection
    after = client.Insert(ctx, "after", {}, {.queue = "q", .max_attempts = 1});
    if (!after.ok()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(after.ok()) << after.status().ToString();

  auto finished = [&](int64_t id) {
    std::string state, errors;
    int attempt = 0;
    auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      auto row = (*pool)->QueryRow(ctx, "SELECT state, attempt, errors::text FROM queue_jobs WHERE id = $1", {id});
      if (row.ok()) {
        state = row->Text(0);
        attempt = row->Int32(1);
        errors = row->Text(2);
        if (state == "completed" || state == "discarded" || state == "cancelled") break;
      }
      std::this_thread::sleep_for(100ms);
    }
    return state + "/" + std::to_string(attempt) + " " + errors;
  };
  std::string a = finished(through->id), b = finished(after->id);
  EXPECT_EQ(a.substr(0, a.find(' ')), "completed/1") << a;
  EXPECT_EQ(through_runs, 2);
  EXPECT_EQ(b.substr(0, b.find(' ')), "completed/1") << b;
  EXPECT_NE(b.find("\"uncounted\": true"), std::string::npos) << b;
  EXPECT_EQ(after_runs, 2);
  client.Stop(std::chrono::steady_clock::now() + 5s);
}

// Which failures count as a lost connection, and that the retries they get
// are bounded.
TEST(JobRestart, OnlyALostConnectionRetriesUncountedAndOnlyAFewTimes) {
  struct Case {
    const char* what;
    Status st;
    bool lost;
  } cases[] = {
      {"connection lost", Status::Unavailable("postgres: connection lost: server closed", "08006"), true},
      {"cannot connect", Status::Unavailable("postgres: connect: refused", "08001"), true},
      {"terminated by the administrator", Status::Remote(0, "57P01", "terminating connection"), true},
      {"starting up", Status::Remote(0, "57P03", "the database system is starting up"), true},
      {"wrapped", Status::Unavailable("x", "08006").WithContext("publish"), true},
      {"a statement's error", Status::Remote(0, "23505", "duplicate key"), false},
      {"pool exhausted", Status::Unavailable("postgres pool: no connection came free in time"), false},
      {"the store did not answer", Status::Unavailable("s3 put: no answer"), false},
      {"ok", Status::OK(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(pg::IsConnectionLost(c.st), c.lost) << c.what;
  Job job;
  job.errors = nlohmann::json::array();
  Status lost = Status::Unavailable("postgres: connection lost", "08006");
  for (int i = 0; i < kMaxUncountedRetries; ++i) {
    EXPECT_TRUE(RetriesWithoutCounting(job, lost)) << i;
    job.errors.push_back({{"attempt", 1}, {"error", "lost"}, {"uncounted", true}});
  }
  EXPECT_FALSE(RetriesWithoutCounting(job, lost)) << "the bound";
  job.errors = nlohmann::json::array();
  EXPECT_FALSE(RetriesWithoutCounting(job, Status::Internal("bad demo")));
}

}  // namespace
}  // namespace korvane::jobs
