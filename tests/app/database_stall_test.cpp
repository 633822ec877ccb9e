// The program while its database stalls: a PostgreSQL cluster of the test's
// own is frozen (SIGSTOP on the postmaster and every server process) and
// thawed again. Health, readiness and the handler threads must not wait for it.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "app/service_harness.h"
#include "platform/crypto.h"

namespace korvane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long long MillisSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// The processes whose parent is `parent`.
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadFile(entry.path() / "stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(paren + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// A throw-away PostgreSQL cluster made with the scripts' own pg_start, which
// the test may freeze. A frozen cluster is always thawed: by Thaw, by the
// destructor, and by a watchdog process that sends SIGCONT after a fixed time
// even if the test itself dies.
class FreezableCluster {
 public:
  FreezableCluster() {
    char tmpl[] = "/tmp/korvane-stall-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);  // the postgres user must reach the data folder
    std::string script = std::string("set -e; source \"$1/scripts/lib/postgres.sh\"; KORVANE_PG_NOSYNC=1 pg_start "
                                     "\"$2/pg\" \"$3\" >\"$2/start.log\" 2>&1; printf %s \"$DATABASE_URL\" >\"$2/url\"");
    ProcessOptions o;
    o.argv = {"bash", "-c", script, "pg", KORVANE_SOURCE_DIR, dir_, std::to_string(FreePort())};
    auto p = Process::Start(o);
    if (!p.ok() || p->Wait(120s) != 0) {
      std::cerr << ReadFile(dir_ + "/start.log");
      return;
    }
    url_ = ReadFile(dir_ + "/url");
  }

  ~FreezableCluster() {
    Thaw();
    if (dir_.empty()) return;
    ProcessOptions o;
    o.argv = {"bash", "-c", "source \"$1/scripts/lib/postgres.sh\"; pg_stop \"$2/pg\"", "pg", KORVANE_SOURCE_DIR, dir_};
    if (auto p = Process::Start(o); p.ok()) p->Wait(60s);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  const std::string& url() const { return url_; }

  // Runs SQL (simple protocol); fails the test on error.
  void Exec(const std::string& sql) const {
    PGconn* conn = PQconnectdb(url_.c_str());
    ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
    PGresult* res = PQexec(conn, sql.c_str());
    EXPECT_EQ(PQresultStatus(res), PGRES_COMMAND_OK) << sql << ": " << PQerrorMessage(conn);
    PQclear(res);
    PQfinish(conn);
  }

  // Stops the postmaster and every server process; they are thawed after
  // `at_most` whatever happens.
  void Freeze(std::chrono::seconds at_most) {
    pid_t postmaster = std::stoi(ReadFile(dir_ + "/pg/data/postmaster.pid"));
    ::kill(postmaster, SIGSTOP);  // first, so that it starts no new process
    frozen_ = {postmaster};
    for (pid_t child : ChildrenOf(postmaster)) {
      ::kill(child, SIGSTOP);
      frozen_.push_back(child);
    }
    std::string pids;
    for (pid_t p : frozen_) pids += " " + std::to_string(p);
    ProcessOptions o;
    o.argv = {"sh", "-c", "sleep " + std::to_string(at_most.count()) + "; kill -CONT" + pids};
    auto p = Process::Start(o);
    ASSERT_TRUE(p.ok());
    watchdog_.emplace(std::move(*p));
  }

  void Thaw() {
    for (pid_t p : frozen_) ::kill(p, SIGCONT);
    frozen_.clear();
    watchdog_.reset();  // ends the watchdog (our own child) by its pid
  }

 private:
  std::string dir_;
  std::string url_;
  std::vector<pid_t> frozen_;
  std::optional<Process> watchdog_;
};

// An account with a session, inserted directly; returns the cookie header.
std::vector<std::string> SignedIn(const FreezableCluster& pg) {
  std::string user = crypto::Token(), token = crypto::Token();
  pg.Exec("INSERT INTO app_users (id, email, password_hash) VALUES ('" + user + "', '" + user.substr(0, 8) +
          "@example.com', '\\x00')");
  pg.Exec("INSERT INTO app_sessions VALUES ('\\x" + crypto::Fingerprint(token) + "', '" + user +
          "', now() + interval '30 days')");
  return {"Cookie: demo_session=" + token};
}

TEST(DatabaseStall, HealthReadinessAndThreadsHoldWhileTheDatabaseIsFrozen) {
  KORVANE_REQUIRE_ENGINES();
  FreezableCluster pg;
  ASSERT_FALSE(pg.url().empty()) << "could not start a cluster of the test's own";
  Service s({{"DATABASE_URL", pg.url()}, {"SERVICE_MODE", "api"}});
  ASSERT_TRUE(s.WaitReady()) << s.Output();

  const std::vector<std::string> cookie = SignedIn(pg);
  ASSERT_EQ(Fetch("GET", s.base() + "/api/me", cookie).status, 200) << s.Output();

  pg.Freeze(40s);
  auto frozen_at = Clock::now();
  constexpr int kCallers = 40;
  std::vector<long> statuses(kCallers);
  std::vector<long long> took(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      auto start = Clock::now();
      statuses[i] = Fetch("GET", s.base() + "/api/me", cookie).status;
      took[i] = MillisSince(start);
    });
  }
  std::this_thread::sleep_for(1s);  // every caller is inside a handler by now

  auto start = Clock::now();
  auto health = Fetch("GET", s.base() + "/api/health");
  long long health_ms = MillisSince(start);
  EXPECT_EQ(health.status, 200);
  EXPECT_LT(health_ms, 2000);

  start = Clock::now();
  auto ready = Fetch("GET", s.base() + "/api/ready");
  long long ready_ms = MillisSince(start);
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "{\"ok\":false}\n");
  EXPECT_LT(ready_ms, 3000);  // its deadline is 2 s
  std::cout << "frozen database: /api/health " << health_ms << " ms, /api/ready " << ready_ms << " ms\n";

  // Still frozen: callers that could not get a connection have been answered.
  std::this_thread::sleep_for(std::chrono::seconds(8) - (Clock::now() - frozen_at));
  pg.Thaw();
  for (auto& t : callers) t.join();
  int answered_early = 0;
  for (int i = 0; i < kCallers; ++i) {
    EXPECT_TRUE(statuses[i] == 200 || statuses[i] == 500) << statuses[i];
    if (took[i] < 7000) ++answered_early;
  }
  EXPECT_GT(answered_early, 0);

  // Once thawed, everything works again without a restart.
  long me = 0;
  for (auto until = Clock::now() + 15s; Clock::now() < until && me != 200; std::this_thread::sleep_for(200ms)) {
    me = Fetch("GET", s.base() + "/api/me", cookie).status;
  }
  EXPECT_EQ(me, 200);
  EXPECT_EQ(Fetch("GET", s.base() + "/api/ready").status, 200);
  EXPECT_EQ(s.Stop(), 0) << s.Output();
}

// SIGTERM while requests wait on the frozen database: the HTTP server gives
// them until its 5-second limit and no longer, and the process ends.
TEST(DatabaseStall, ShutdownKeepsItsLimitWhileTheDatabaseIsFrozen) {
  KORVANE_REQUIRE_ENGINES();
  FreezableCluster pg;
  ASSERT_FALSE(pg.url().empty()) << "could not start a cluster of the test's own";
  Service s({{"DATABASE_URL", pg.url()}, {"SERVICE_MODE", "api"}});
  ASSERT_TRUE(s.WaitReady()) << s.Output();
  const std::vector<std::string> cookie = SignedIn(pg);
  ASSERT_EQ(Fetch("GET", s.base() + "/api/me", cookie).status, 200) << s.Output();

  pg.Freeze(40s);
  std::vector<std::thread> callers;
  for (int i = 0; i < 10; ++i) callers.emplace_back([&] { Fetch("GET", s.base() + "/api/me", cookie); });
  std::this_thread::sleep_for(500ms);
  auto start = Clock::now();
  auto code = s.Stop(30s);
  long long took = MillisSince(start);
  for (auto& t : callers) t.join();
  pg.Thaw();
  std::cout << "stopped in " << took << " ms while the database was frozen\n";
  EXPECT_EQ(code, 0);
  EXPECT_LT(took, 7000);  // the 5-second limit, and a margin for the process to end
}

}  // namespace
}  // namespace korvane::testing
