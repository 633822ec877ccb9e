// The embedded cluster with the real PostgreSQL programs, each test in a
// folder of its own (never the suite's shared server). One cluster is made
// with initdb once and copied for the tests that need an existing one.
#include "platform/pg/embedded_cluster.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/pg/connection.h"
#include "platform/pg/embedded_config.h"
#include "platform/process.h"

namespace korvane::pg {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

ContextPtr Ctx() { return Context::WithTimeout(Context::Background(), 90s); }

bool ProgramsInstalled() { return ::access((DefaultPostgresBinDir() + "/initdb").c_str(), X_OK) == 0; }

std::string MakeTempDir(const std::string& stem = "/tmp/kpg-") {
  std::string pattern = stem + "XXXXXX";
  char* made = ::mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr);
  // mkdtemp makes it private; the server's account must pass through it.
  ::chmod(pattern.c_str(), 0755);
  return pattern;
}

// Copies a folder with owners and modes kept (the cluster belongs to the
// server's account when the tests run as root).
void CopyTree(const std::string& from, const std::string& to) {
  ProcessOptions o;
  o.argv = {"cp", "-a", from, to};
  auto p = Process::Start(o);
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(p->Wait(60s), 0);
}

bool Alive(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

// Waits until `pid` is gone (a killed server's id may linger as a zombie
// until init reaps it).
bool GoneWithin(long pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (Alive(pid)) {
    std::string stat;
    std::ifstream("/proc/" + std::to_string(pid) + "/stat") >> stat >> stat >> stat;
    if (stat == "Z") return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string Scalar(const std::string& url, const std::string& sql) {
  auto conn = Connection::Open(Ctx(), url);
  EXPECT_TRUE(conn.ok()) << conn.status().ToString();
  if (!conn.ok()) return "";
  auto row = (*conn)->QueryRow(Ctx(), sql);
  EXPECT_TRUE(row.ok()) << sql << ": " << row.status().ToString();
  return row.ok() ? row->Text(0) : "";
}

class EmbeddedClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!ProgramsInstalled()) return;
    template_ = MakeTempDir();
    EmbeddedClusterOptions o = OptionsIn(template_);
    auto c = EmbeddedCluster::Start(Ctx(), o);
    ASSERT_TRUE(c.ok()) << c.status().ToString();
    EXPECT_EQ((*c)->how(), EmbeddedCluster::How::kCreated);
    ASSERT_TRUE((*c)->Stop().ok());
  }
  static void TearDownTestSuite() {
    if (!template_.empty()) fs::remove_all(template_);
  }
  void SetUp() override {
    if (!ProgramsInstalled()) GTEST_SKIP() << "no PostgreSQL programs in " << DefaultPostgresBinDir();
    root_ = MakeTempDir();
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }

  static EmbeddedClusterOptions OptionsIn(const std::string& root) {
    EmbeddedClusterOptions o;
    o.dir = root + "/pg";
    o.lock_path = root + "/korvane.lock";
    o.no_sync = true;
    return o;
  }
  // This test's folder holding a copy of the suite's created cluster.
  EmbeddedClusterOptions CopiedCluster() {
    CopyTree(template_ + "/pg", root_ + "/pg");
    return OptionsIn(root_);
  }

  static inline std::string template_;
  std::string root_;
};

TEST_F(EmbeddedClusterTest, FirstStartCreatesAPrivateClusterAndARestartKeepsItsData) {
  EmbeddedClusterOptions o = OptionsIn(root_);
  long pid = 0;
  {
    auto c = EmbeddedCluster::Start(Ctx(), o);
    ASSERT_TRUE(c.ok()) << c.status().ToString();
    EXPECT_EQ((*c)->how(), EmbeddedCluster::How::kCreated);
    pid = (*c)->server_pid();
    // A Unix socket inside the folder and no network address at all.
    EXPECT_NE((*c)->url().find("host=" + o.dir), std::string::npos) << (*c)->url();
    EXPECT_EQ(Scalar((*c)->url(), "SHOW listen_addresses"), "");
    EXPECT_EQ(Scalar((*c)->url(), "SELECT current_user || ' ' || current_database()"), "korvane korvane");
    EXPECT_EQ(Scalar((*c)->url(), "SHOW server_encoding"), "UTF8");
    EXPECT_EQ(Scalar((*c)->url(), "SHOW lc_collate"), "C.UTF-8");
    auto conn = Connection::Open(Ctx(), (*c)->url());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE((*conn)->ExecScript(Ctx(), "CREATE TABLE kept (v text); INSERT INTO kept VALUES ('x')").ok());
  }
  // The destructor stopped the server.
  EXPECT_TRUE(GoneWithin(pid, 1s));
  for (const char* secret : {"/superuser.password", "/app.password"}) {
    struct stat st {};
    ASSERT_EQ(::stat((o.dir + secret).c_str(), &st), 0) << secret;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << secret;
  }
  struct stat st {};
  ASSERT_EQ(::stat(o.dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  if (::geteuid() == 0) {
    auto account = LookupAccount("postgres");
    ASSERT_TRUE(account.ok());
    EXPECT_EQ(st.st_uid, account->uid) << "the server's account owns the folder";
  }
  EXPECT_TRUE(fs::exists(o.dir + "/postgres.log"));

  auto again = EmbeddedCluster::Start(Ctx(), o);
  ASSERT_TRUE(again.ok()) << again.status().ToString();
  EXPECT_EQ((*again)->how(), EmbeddedCluster::How::kStarted);
  EXPECT_EQ(Scalar((*again)->url(), "SELECT v FROM kept"), "x");
  // Stopping ends the server at once; a second Stop has nothing to do.
  pid = (*again)->server_pid();
  EXPECT_TRUE((*again)->Stop().ok());
  EXPECT_TRUE(GoneWithin(pid, 1s));
  EXPECT_TRUE((*again)->Stop().ok());
}

TEST_F(EmbeddedClusterTest, ASecondOwnerIsRefusedWhileTheFirstHoldsTheFolder) {
  EmbeddedClusterOptions o = CopiedCluster();
  auto first = EmbeddedCluster::Start(Ctx(), o);
  ASSERT_TRUE(first.ok()) << first.status().ToString();
  auto second = EmbeddedCluster::Start(Ctx(), o);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.status().code(), Status::Code::kUnavailable);
  EXPECT_EQ(second.status().message(), "another process already runs the database in " + o.dir + " (it holds " +
                                           o.lock_path + ")");
  // Its refusal left the first one's server alone; a short command beside
  // the owner finds it.
  EXPECT_EQ(Scalar((*first)->url(), "SELECT 1"), "1");
  auto url = RunningEmbeddedClusterUrl(o);
  ASSERT_TRUE(url.ok()) << url.status().ToString();
  EXPECT_EQ(*url, (*first)->url());
  ASSERT_TRUE((*first)->Stop().ok());
  EXPECT_FALSE(RunningEmbeddedClusterUrl(o).ok());
}

TEST_F(EmbeddedClusterTest, AServerKilledOutrightIsStartedAgainAndRecovers) {
  EmbeddedClusterOptions o = CopiedCluster();
  long pid = 0;
  {
    auto c = EmbeddedCluster::Start(Ctx(), o);
    ASSERT_TRUE(c.ok()) << c.status().ToString();
    auto conn = Connection::Open(Ctx(), (*c)->url());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE((*conn)->ExecScript(Ctx(), "CREATE TABLE t (v int); INSERT INTO t VALUES (7)").ok());
    pid = (*c)->server_pid();
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    ASSERT_TRUE(GoneWithin(pid, 5s));
    // Stopping what is no longer there is not an error.
    EXPECT_TRUE((*c)->Stop().ok());
  }
  ASSERT_TRUE(fs::exists(o.dir + "/data/postmaster.pid")) << "the crash leaves its postmaster.pid";
  auto c = EmbeddedCluster::Start(Ctx(), o);
  ASSERT_TRUE(c.ok()) << c.status().ToString();
  EXPECT_EQ((*c)->how(), EmbeddedCluster::How::kStarted);
  EXPECT_NE((*c)->server_pid(), pid);
  EXPECT_EQ(Scalar((*c)->url(), "SELECT v FROM t"), "7");
}

TEST_F(EmbeddedClusterTest, APostmasterPidNamingAnotherProgramIsSetAside) {
  // After a reboot the id in a stale postmaster.pid may belong to anything;
  // here it is this test program's own.
  EmbeddedClusterOptions o = CopiedCluster();
  std::ofstream(o.dir + "/data/postmaster.pid")
      << ::getpid() << "\n" << o.dir << "/data\n1\n5432\n" << o.dir << "\n\n 0 0\nready   \n";
  auto c = EmbeddedCluster::Start(Ctx(), o);
  ASSERT_TRUE(c.ok()) << c.status().ToString();
  EXPECT_EQ((*c)->how(), EmbeddedCluster::How::kStarted);
  EXPECT_NE((*c)->server_pid(), ::getpid());
  EXPECT_EQ(Scalar((*c)->url(), "SELECT 1"), "1");
}

TEST_F(EmbeddedClusterTest, ARefusedApplicationLoginIsMendedThroughTheSuperuser) {
  // The password file and the role disagree (a file restored from elsewhere).
  EmbeddedClusterOptions o = CopiedCluster();
  std::ofstream(o.dir + "/app.password") << "0123456789abcdef";
  auto c = EmbeddedCluster::Start(Ctx(), o);
  ASSERT_TRUE(c.ok()) << c.status().ToString();
  EXPECT_NE((*c)->url().find(":0123456789abcdef@"), std::string::npos);
  EXPECT_EQ(Scalar((*c)->url(), "SELECT current_user"), "korvane");
}

TEST_F(EmbeddedClusterTest, StartFailuresSayWhyInOneLine) {
  struct Case {
    const char* name;
    std::function<void(EmbeddedClusterOptions&)> arrange;
    std::string expect;  // a part of the message
  } cases[] = {
      {"programs missing", [&](EmbeddedClusterOptions& o) { o.bin_dir = root_ + "/nowhere"; },
       "PostgreSQL programs not found: no initdb in " + root_ + "/nowhere"},
      {"folder cannot be made",
       [&](EmbeddedClusterOptions& o) {
         std::ofstream(root_ + "/file") << "x";
         o.dir = root_ + "/file/pg";
       },
       "cannot create the database folder " + root_ + "/file/pg: Not a directory"},
      {"damaged cluster",
       [&](EmbeddedClusterOptions& o) {
         o = CopiedCluster();
         std::ofstream(o.dir + "/data/PG_VERSION") << "9\n";
       },
       "PostgreSQL did not start: FATAL: database files are incompatible with server"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EmbeddedClusterOptions o = OptionsIn(root_);
    c.arrange(o);
    auto started = EmbeddedCluster::Start(Ctx(), o);
    ASSERT_FALSE(started.ok());
    EXPECT_NE(started.status().message().find(c.expect), std::string::npos) << started.status().message();
    EXPECT_EQ(started.status().message().find('\n'), std::string::npos) << started.status().message();
  }
}

TEST_F(EmbeddedClusterTest, AFolderTheServerCannotReachIsNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root hands the folder to another account";
  std::string closed = root_ + "/closed";
  fs::create_directories(closed);
  ASSERT_EQ(::chmod(closed.c_str(), 0700), 0);
  EmbeddedClusterOptions o = OptionsIn(root_);
  o.dir = closed + "/data/pg";
  auto started = EmbeddedCluster::Start(Ctx(), o);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.status().message(), "the postgres account cannot reach the database folder " + o.dir + ": " +
                                            closed + " is not searchable by it (chmod o+x " + closed + ")");
}

TEST_F(EmbeddedClusterTest, AFolderTooDeepForASocketListensOnLoopbackOnlyAndNamesATakenPort) {
  std::string deep = root_ + "/" + std::string(90, 'd');
  fs::create_directories(deep);
  CopyTree(template_ + "/pg", deep + "/pg");
  EmbeddedClusterOptions o = OptionsIn(deep);
  ASSERT_FALSE(embedded::SocketPathFits(o.dir, 5432));
  auto c = EmbeddedCluster::Start(Ctx(), o);
  ASSERT_TRUE(c.ok()) << c.status().ToString();
  EXPECT_EQ((*c)->url().find("postgresql://korvane:"), 0u);
  EXPECT_NE((*c)->url().find("@127.0.0.1:"), std::string::npos) << (*c)->url();
  EXPECT_EQ(Scalar((*c)->url(), "SHOW listen_addresses"), "127.0.0.1");
  ASSERT_TRUE((*c)->Stop().ok());

  // A port of its own that another program holds is named as the cause.
  int held = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len);
  o.port = ntohs(addr.sin_port);
  auto taken = EmbeddedCluster::Start(Ctx(), o);
  ::close(held);
  ASSERT_FALSE(taken.ok());
  EXPECT_NE(taken.status().message().find("PostgreSQL did not start: FATAL: could not create any TCP/IP sockets "
                                          "(could not bind IPv4 address \"127.0.0.1\": Address already in use)"),
            std::string::npos)
      << taken.status().message();
}

}  // namespace
}  // namespace korvane::pg
