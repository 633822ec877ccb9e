// The embedded cluster's texts: what the server wrote, what we hand on.
#include "platform/pg/embedded_config.h"

#include <gtest/gtest.h>

namespace korvane::pg::embedded {
namespace {

TEST(EmbeddedConfig, ReadsPostmasterPidAsTheServerWritesIt) {
  auto socket = ParsePostmasterPid("7830\n/x/pg/data\n1799108994\n5432\n/x/pg\n\n 10962226        25\nready   \n");
  ASSERT_TRUE(socket);
  EXPECT_EQ(socket->pid, 7830);
  EXPECT_EQ(socket->status, "ready");
  EXPECT_EQ(ListenOf(*socket)->socket_dir, "/x/pg");
  // Still starting, TCP only: written before the status line.
  auto tcp = ParsePostmasterPid("12\n/d\n1\n40001\n\n127.0.0.1\n");
  ASSERT_TRUE(tcp);
  EXPECT_EQ(ListenOf(*tcp)->socket_dir, "");
  EXPECT_EQ(ListenOf(*tcp)->port, 40001);
  EXPECT_FALSE(ParsePostmasterPid("12\n/d\n"));
  EXPECT_FALSE(ParsePostmasterPid("x\n/d\n1\n5432\n"));
}

TEST(EmbeddedConfig, UrlsAndSettingsQuoteWhatAPathMayHold) {
  EXPECT_EQ(Url({"/home/a b/pg", 5432}, "korvane", "ab12", "korvane"),
            "postgresql://korvane:ab12@/korvane?host=/home/a%20b/pg&port=5432");
  EXPECT_EQ(Url({"", 40001}, "korvane", "ab12", "korvane"), "postgresql://korvane:ab12@127.0.0.1:40001/korvane");
  EXPECT_NE(ListenConfText({"/it's/pg", 5432}).find("unix_socket_directories = '/it''s/pg'"), std::string::npos);
  EXPECT_TRUE(SocketPathFits("/" + std::string(92, 'd'), 5432));
  EXPECT_FALSE(SocketPathFits("/" + std::string(93, 'd'), 5432));
}

TEST(EmbeddedConfig, TheLastComplaintOfTheLogIsItsLastFatalLine) {
  std::string log =
      "2027-01-05 00:29:54.302 UTC [7830] LOG:  database system is ready to accept connections\n"
      "2027-01-05 00:29:58.426 UTC [8209] FATAL:  lock file \"postmaster.pid\" already exists\n"
      "2027-01-05 00:29:58.426 UTC [8209] HINT:  Is another postmaster (PID 7830) running?\n"
      "2027-01-05 00:29:59.000 UTC [8300] ERROR:  something later but milder\n";
  EXPECT_EQ(LastComplaint(log), "FATAL: lock file \"postmaster.pid\" already exists");
  EXPECT_EQ(LastComplaint("x ERROR:  only this\n"), "ERROR: only this");
  EXPECT_EQ(LastComplaint("LOG:  fine\n"), "");
  // A port another program took: the cause is on the line before.
  EXPECT_EQ(LastComplaint("t [1] LOG:  could not bind IPv4 address \"127.0.0.1\": Address already in use\n"
                          "t [1] WARNING:  could not create listen socket for \"127.0.0.1\"\n"
                          "t [1] FATAL:  could not create any TCP/IP sockets\n"),
            "FATAL: could not create any TCP/IP sockets (could not bind IPv4 address \"127.0.0.1\": Address "
            "already in use)");
}

}  // namespace
}  // namespace korvane::pg::embedded
