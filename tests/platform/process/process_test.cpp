#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace korvane {
namespace {

// A script whose input we write to may end at any moment; the write must
// report it rather than end this process, which (unlike the service) does not
// ignore SIGPIPE.
TEST(WriteToChild, ReachesALiveChildAndFailsOnADeadOneWithoutEndingThisProcess) {
  signal(SIGPIPE, SIG_DFL);
  ProcessOptions options;
  options.argv = {"sh", "-c", "read line; test \"$line\" = hello"};
  options.pipe_stdin = true;
  auto child = Process::Start(options);
  ASSERT_TRUE(child.ok()) << child.status().ToString();
  ASSERT_TRUE(WriteToChild(child->stdin_fd(), "hello\n").ok());
  EXPECT_EQ(child->Wait(std::chrono::seconds(10)), 0);

  std::string big(1 << 20, 'x');  // more than a pipe holds: the write meets the closed end
  Status st = WriteToChild(child->stdin_fd(), big);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.code(), Status::Code::kIOError) << st.ToString();

  // Nothing is left pending to end the process later.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

// A privileged parent runs a child as an unprivileged account, its groups
// included; an unknown account is named.
TEST(RunAs, TheChildRunsUnderTheAccountAndItsGroups) {
  EXPECT_TRUE(LookupAccount("no-such-account-here").status().IsNotFound());
  if (::geteuid() != 0) GTEST_SKIP() << "only root can start a child as another account";
  auto account = LookupAccount("nobody");
  ASSERT_TRUE(account.ok()) << account.status().ToString();
  std::string out = "/tmp/korvane-runas-" + std::to_string(::getpid());
  ProcessOptions options;
  options.argv = {"sh", "-c", "echo $(id -u) $(id -g)"};
  options.run_as = *account;
  options.stdout_path = out;
  auto child = Process::Start(options);
  ASSERT_TRUE(child.ok()) << child.status().ToString();
  EXPECT_EQ(child->Wait(std::chrono::seconds(10)), 0);
  std::string text;
  std::getline(std::ifstream(out), text);
  std::remove(out.c_str());
  EXPECT_EQ(text, std::to_string(account->uid) + " " + std::to_string(account->gid));
}

}  // namespace
}  // namespace korvane
