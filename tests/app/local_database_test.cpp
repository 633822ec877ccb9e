// The real program on a player's PC: local mode without DATABASE_URL runs its
// own PostgreSQL in a data folder of the test's own. The store is the suite's
// S3 gateway. One data folder is set up by a first start and copied for the
// cases that begin from an installation that already ran.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/service_harness.h"
#include "platform/context.h"
#include "platform/pg/connection.h"
#include "platform/pg/embedded_cluster.h"

namespace korvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// mkdtemp writes the chosen suffix over the X's in place, so the pattern has to be a mutable
// string. It creates the folder with mode 0700, which shuts out other accounts until the mode is
// widened. The caller owns the folder and removes it.
std::string MakeDataDir() {
  std::string pattern = "/tmp/kdata-XXXXXX";
  EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
  ::chmod(pattern.c_str(), 0755);  // the server's account passes through it
  return pattern;
}

std::map<std::string, std::string> LocalEnv(const std::string& data_dir) {
  return {{"APP_MODE", "local"}, {"DATABASE_URL", ""}, {"DATA_DIR", data_dir}, {"KORVANE_PG_NOSYNC", "1"}};
}

// The first line of postmaster.pid is the server's process id. A missing file leaves the result at
// 0, which is no valid server id.
long PostmasterOf(const std::string& data_dir) {
  std::ifstream in(data_dir + "/pg/data/postmaster.pid");
  long pid = 0;
  in >> pid;
  return pid;
}

// Processes (not zombies) whose command line names the data folder: the
// server is started as `postgres -D DATA_DIR/pg/data`.
std::vector<long> ServersIn(const std::string& data_dir) {
  std::vector<long> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    // Only the all-digit entries of /proc are processes; the rest, such as "meminfo", are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = ReadFile(entry.path().string() + "/cmdline");
    // The kernel separates the arguments with NUL bytes. They become spaces, so the command line
    // reads as one piece of text.
    for (auto& c : cmdline) c = c ? c : ' ';
    std::string stat = ReadFile(entry.path().string() + "/stat");
    // In the stat file the state letter follows the program name in parentheses, as in "812
    // (postgres) Z 1". A killed server that its parent has not yet reaped still has an entry but
    // no longer runs.
    bool zombie = stat.find(") Z ") != std::string::npos;
    // This is a substring match, so a server working in pg/data.new would count as well.
    if (!zombie && cmdline.find(data_dir + "/pg/data") != std::string::npos) found.push_back(std::stol(name));
  }
  return found;
}

// Polls every 20 ms until no server is found. The scan comes before the deadline check, so a limit
// of 0ms still looks once and means that the server must be gone already.
bool NoServerWithin(const std::string& data_dir, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!ServersIn(data_dir).empty()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Opens a connection of its own for one statement and returns the first column of the first row. A
// statement without rows gives "", and so does a failure, which is also recorded as a test
// failure. The cluster has to be running, since its address is looked up from the folder.
std::string Query(const std::string& data_dir, const std::string& sql) {
  pg::EmbeddedClusterOptions o;
  o.dir = data_dir + "/pg";
  auto url = pg::RunningEmbeddedClusterUrl(o);
  EXPECT_TRUE(url.ok()) << url.status().ToString();
  if (!url.ok()) return "";
  auto ctx = Context::WithTimeout(Context::Background(), 30s);
  auto conn = pg::Connection::Open(ctx, *url);
  EXPECT_TRUE(conn.ok()) << conn.status().ToString();
  if (!conn.ok()) return "";
  auto rows = (*conn)->Query(ctx, sql);
  EXPECT_TRUE(rows.ok()) << sql << ": " << rows.status().ToString();
  return rows.ok() && rows->size() > 0 ? (*rows)[0].Text(0) : "";
}

void CopyTree(const std::string& from, const std::string& to) {
  ProcessOptions o;
  // The trailing "/." copies the contents into the existing folder instead of making a subfolder
  // there. -a keeps owners and modes, which matters because PostgreSQL refuses a data directory
  // with the wrong owner or too open a mode.
  o.argv = {"cp", "-a", from + "/.", to};
  auto p = Process::Start(o);
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(p->Wait(60s), 0);
}

// The suite pays for one initdb. Each test then works on its own copy in dir_, so killing a server
// or changing rows in one test cannot affect the next.
class LocalDatabase : public ::testing::Test {
 protected:
  // The first start of an installation: initdb, the schema, a clean stop.
  static void SetUpTestSuite() {
    if (!EnginesConfigured()) return;
    template_ = MakeDataDir();
    Service s(LocalEnv(template_));
    ASSERT_TRUE(s.WaitReady(60s)) << s.Output();
    EXPECT_NE(s.Output().find("local database ready folder=" + template_ + "/pg how=created"), std::string::npos)
        << s.Output();
    EXPECT_EQ(Query(template_, "SELECT count(*) FROM information_schema.tables WHERE table_name = 'demos'"), "1");
    Query(template_, "INSERT INTO app_users (id, email, password_hash) VALUES ('u1', 'p@example.com', '\\x00')");
    EXPECT_EQ(s.Stop(), 0) << s.Output();
    // The cluster must be stopped before it is copied: files taken from under a running server
    // would be inconsistent and would include its postmaster.pid.
    EXPECT_TRUE(NoServerWithin(template_, 0ms));
  }
  static void TearDownTestSuite() {
    if (!template_.empty()) fs::remove_all(template_);
  }
  void SetUp() override {
    KORVANE_REQUIRE_ENGINES();
    dir_ = MakeDataDir();
    CopyTree(template_, dir_);
  }
  void TearDown() override {
    // dir_ is still empty when SetUp left before making a folder, and then there is nothing to
    // check or remove.
    if (dir_.empty()) return;
    EXPECT_TRUE(NoServerWithin(dir_, 5s)) << "a server was left running in " << dir_;
    fs::remove_all(dir_);
  }

  static inline std::string template_;
  std::string dir_;
};

TEST_F(LocalDatabase, ARestartKeepsTheDataAndSigtermLeavesNoServerBehind) {
  Service s(LocalEnv(dir_));
  ASSERT_TRUE(s.WaitReady(60s)) << s.Output();
  // The copied folder already holds a cluster, so the log must say "started" here, where the first
  // start of the suite said "created".
  EXPECT_NE(s.Output().find("how=started"), std::string::npos) << s.Output();
  EXPECT_EQ(Query(dir_, "SELECT email FROM app_users WHERE id = 'u1'"), "p@example.com");
  long server = PostmasterOf(dir_);
  ASSERT_GT(server, 0);
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(s.Stop(), 0) << s.Output();
  // Within the shutdown limits (5 s for HTTP, 15 s for the rest).
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
  EXPECT_TRUE(NoServerWithin(dir_, 0ms));
  // PostgreSQL removes this file in an orderly shutdown, so its absence shows that the server was
  // not simply killed.
  EXPECT_FALSE(fs::exists(dir_ + "/pg/data/postmaster.pid"));
}

TEST_F(LocalDatabase, AfterKorvaneIsKilledTheNextStartTakesItsServerOver) {
  long server = 0;
  {
    Service s(LocalEnv(dir_));
    ASSERT_TRUE(s.WaitReady(60s)) << s.Output();
    server = PostmasterOf(dir_);
    // SIGKILL cannot be caught, so the program gets no chance to stop its server. The Wait after
    // it makes sure the program is gone before the next one starts.
    s.process().Signal(SIGKILL);
    s.process().Wait(10s);
  }
  EXPECT_EQ(ServersIn(dir_), std::vector<long>{server}) << "the server outlives the program";
  Service again(LocalEnv(dir_));
  ASSERT_TRUE(again.WaitReady(60s)) << again.Output();
  EXPECT_NE(again.Output().find("how=\"taken over\""), std::string::npos) << again.Output();
  // The same process id proves that the running server was kept, not stopped and started anew.
  EXPECT_EQ(PostmasterOf(dir_), server);
  EXPECT_EQ(Fetch("GET", again.base() + "/api/ready").status, 200);
  EXPECT_EQ(again.Stop(), 0) << again.Output();
}

TEST_F(LocalDatabase, AfterTheServerIsKilledTheNextStartRecoversIt) {
  {
    Service s(LocalEnv(dir_));
    ASSERT_TRUE(s.WaitReady(60s)) << s.Output();
    long server = PostmasterOf(dir_);
    // A killed server writes no shutdown checkpoint and leaves its postmaster.pid behind. The next
    // start has to cope with the stale file and replay the write-ahead log.
    ASSERT_EQ(::kill(static_cast<pid_t>(server), SIGKILL), 0);
    ASSERT_TRUE(NoServerWithin(dir_, 10s));
    // The program loses its database but still stops in order.
    EXPECT_EQ(s.Stop(), 0) << s.Output();
  }
  Service again(LocalEnv(dir_));
  ASSERT_TRUE(again.WaitReady(60s)) << again.Output();
  EXPECT_NE(again.Output().find("how=started"), std::string::npos) << again.Output();
  EXPECT_EQ(Query(dir_, "SELECT email FROM app_users WHERE id = 'u1'"), "p@example.com");
  EXPECT_EQ(again.Stop(), 0) << again.Output();
}

TEST_F(LocalDatabase, ASecondProgramOnTheSameDataFolderIsRefusedAndCommandsShareTheDatabase) {
  {
    Service first(LocalEnv(dir_));
    ASSERT_TRUE(first.WaitReady(60s)) << first.Output();
    Service second(LocalEnv(dir_));
    // The second program has to give up by itself, so the test waits for its exit and sends no
    // signal.
    EXPECT_EQ(second.process().Wait(30s), 1) << second.Output();
    EXPECT_NE(second.Output().find("local database: another process already runs the database in " + dir_ +
                                   "/pg (it holds " + dir_ + "/korvane.lock)"),
              std::string::npos)
        << second.Output();
    EXPECT_EQ(second.Output().find("RE2 Reru REV"), std::string::npos) << second.Output();
    // The refused start must not have disturbed the service that holds the folder.
    EXPECT_EQ(Fetch("GET", first.base() + "/api/ready").status, 200);

    // A command beside the running service uses the service's database.
    std::string out;
    EXPECT_EQ(RunCommand({"account-plan", "p@example.com", "plus"}, LocalEnv(dir_), &out), 0) << out;
    EXPECT_EQ(Query(dir_, "SELECT plan FROM app_users WHERE id = 'u1'"), "plus");
    EXPECT_EQ(first.Stop(), 0) << first.Output();
  }
  // With no service running the command starts the database and stops it.
  std::string out;
  EXPECT_EQ(RunCommand({"account-plan", "p@example.com", "free"}, LocalEnv(dir_), &out), 0) << out;
  EXPECT_TRUE(NoServerWithin(dir_, 0ms));
  std::string fresh = MakeDataDir();
  // A command does not create a database: on an empty data folder it fails with 1 and names the
  // folder it looked in.
  EXPECT_EQ(RunCommand({"account-plan", "p@example.com", "free"}, LocalEnv(fresh), &out), 1);
  EXPECT_NE(out.find("local database: none in " + fresh + "/pg yet (start korvane once)"), std::string::npos) << out;
  fs::remove_all(fresh);
}

TEST_F(LocalDatabase, ASigtermDuringAFirstStartLeavesNothingRunningAndTheNextStartCompletesIt) {
  std::string fresh = MakeDataDir();
  // Both rounds use the same folder, so the second start also meets whatever the first interrupted
  // one left there.
  for (auto delay : {100ms, 400ms}) {
    Service s(LocalEnv(fresh));
    std::this_thread::sleep_for(delay);  // in initdb, or in the server's start
    auto code = s.Stop();
    // How far the start got depends on the machine's speed, so either exit code is accepted. What
    // must hold in both cases is that no server remains.
    EXPECT_TRUE(code == 0 || code == 1) << s.Output();
    EXPECT_TRUE(NoServerWithin(fresh, 0ms)) << s.Output();
  }
  Service s(LocalEnv(fresh));
  ASSERT_TRUE(s.WaitReady(60s)) << s.Output();
  EXPECT_EQ(Query(fresh, "SELECT count(*) FROM information_schema.tables WHERE table_name = 'demos'"), "1");
  // Once a start has completed, no data.new may remain beside the finished cluster.
  EXPECT_FALSE(fs::exists(fresh + "/pg/data.new"));
  EXPECT_EQ(s.Stop(), 0) << s.Output();
  EXPECT_TRUE(NoServerWithin(fresh, 0ms));
  fs::remove_all(fresh);
}

TEST_F(LocalDatabase, AClusterTheDevelopmentScriptsMadeIsTakenOn) {
  // scripts/run used to start .local/pg with scripts/lib/postgres.sh; the same
  // folder is now the data folder's database.
  std::string old = MakeDataDir();
  ProcessOptions o;
  // With bash -c the first argument after the script becomes $0, so "pg_start" only fills that
  // place; the folder is $1 and the port $2. The script stops its server at the end, so the
  // program finds a cluster at rest.
  o.argv = {"bash", "-c",
            "source scripts/lib/deps.sh && source scripts/lib/postgres.sh && pg_start \"$1\" \"$2\" && "
            "psql -X -q \"$DATABASE_URL\" -c \"CREATE TABLE kept (v text); INSERT INTO kept VALUES ('x')\" && "
            "pg_stop \"$1\"",
            "pg_start", old + "/pg", std::to_string(FreePort())};
  // The script sources its helpers by relative path, so it has to run from the source tree.
  o.working_dir = KORVANE_SOURCE_DIR;
  o.env = {{"KORVANE_PG_NOSYNC", "1"}};
  auto p = Process::Start(o);
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(p->Wait(120s), 0);

  Service s(LocalEnv(old));
  ASSERT_TRUE(s.WaitReady(60s)) << s.Output();
  EXPECT_NE(s.Output().find("how=started"), std::string::npos) << s.Output();
  EXPECT_EQ(Query(old, "SELECT v FROM kept"), "x");
  // The old table survives and the program's own schema is added next to it in the same database.
  EXPECT_EQ(Query(old, "SELECT count(*) FROM information_schema.tables WHERE table_name = 'demos'"), "1");
  EXPECT_EQ(s.Stop(), 0) << s.Output();
  EXPECT_TRUE(NoServerWithin(old, 0ms));
  fs::remove_all(old);
}

TEST_F(LocalDatabase, AStartThatCannotRunTheDatabaseSaysWhyInOneLine) {
  auto env = LocalEnv(dir_);
  // The folder holds a complete cluster, so the missing programs are what makes this start fail.
  env["POSTGRES_BIN_DIR"] = dir_ + "/no-programs";
  std::string out;
  EXPECT_EQ(RunCommand({}, env, &out), 1);
  // The newline at the end of the expected text pins that the message stops there.
  EXPECT_NE(out.find("local database: PostgreSQL programs not found: no initdb in " + dir_ + "/no-programs\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("RE2 Reru REV"), std::string::npos) << out;
}

}  // namespace
}  // namespace korvane::testing
