// Rescue of a job whose worker process is killed mid-run. The worker is this
// same test program started again as a child process that runs only the
// helper test below; the parent kills it with SIGKILL.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/jobs/job_test_util.h"
#include "platform/jobs/client.h"

extern char** environ;

namespace korvane::jobs {
namespace {

using namespace std::chrono_literals;
using testing::JobRow;
using testing::JobTest;

constexpr const char* kChildUrlVar = "KORVANE_JOB_RESCUE_CHILD_URL";
constexpr const char* kKind = "rescue_me";

// Runs only inside the child started by the test below: works the job forever.
TEST(JobRescueChild, WorkUntilKilled) {
  const char* url = std::getenv(kChildUrlVar);
  if (url == nullptr) GTEST_SKIP() << "helper of JobTest.KilledWorkersJobIsRescuedAndCompletes; runs as its child";
  auto pool = pg::Pool::Create(url);
  ASSERT_TRUE(pool.ok());
  JobClient client(**pool, {.queues = {{"rescue", 1}}});
  ASSERT_TRUE(client.RegisterWorker(kKind, [](const ContextPtr& ctx, auto&) {
    ctx->WaitFor(1h);
    return JobOutcome::Error(ctx->Err());
  }).ok());
  ASSERT_TRUE(client.Start(Context::Background()).ok());
  std::this_thread::sleep_for(120s);  // the parent kills us long before
}

pid_t SpawnWorkerProcess(const std::string& url) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kChildUrlVar) + "=" + url);
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe", filter = "--gtest_filter=JobRescueChild.WorkUntilKilled";
  char* argv[] = {self.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

TEST_F(JobTest, KilledWorkersJobIsRescuedAndCompletes) {
  JobClient inserter(*pool_, {});
  auto job = inserter.Insert(ctx(), kKind, {{"id", "d1"}}, {.queue = "rescue", .max_attempts = 3});
  ASSERT_TRUE(job.ok());

  pid_t child = SpawnWorkerProcess(db_->url());
  ASSERT_GT(child, 0);
  JobRow first = WaitForState(job->id, "running");
  ASSERT_EQ(first.state, "running");
  ASSERT_EQ(first.attempt, 1);

  // A second worker process checks liveness often, yet leaves a live
  // worker's job alone however long it runs.
  std::atomic<int> attempts_seen{0};
  JobClient rescuer(*pool_, {.queues = {{"rescue", 1}}, .liveness_interval = 200ms});
  ASSERT_TRUE(rescuer.RegisterWorker(kKind, [&](auto&, const Job& job) {
    attempts_seen = job.attempt;
    return JobOutcome::Success();
  }).ok());
  ASSERT_TRUE(rescuer.Start(ctx()).ok());
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Read(job->id).state, "running");
  EXPECT_EQ(attempts_seen, 0);

  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ::waitpid(child, &status, 0);

  JobRow done = WaitForState(job->id, "completed", 60s);
  EXPECT_EQ(done.state, "completed");
  EXPECT_EQ(done.attempt, 2) << "the rescued job runs again as a new attempt";
  EXPECT_EQ(attempts_seen, 2);
  EXPECT_NE(done.last_error.find("died"), std::string::npos) << done.last_error;
  rescuer.Stop(std::chrono::steady_clock::now() + 5s);
}

TEST_F(JobTest, WorkerThatLosesItsLivenessSessionGivesJobsBackAndRejoins) {
  std::atomic<int> runs{0};
  JobClient client(*pool_, {.queues = {{"q", 1}}});
  ASSERT_TRUE(client.RegisterWorker("long", [&](const ContextPtr& ctx, auto&) {
    if (++runs > 1) return JobOutcome::Success();
    ctx->WaitFor(1h);
    return JobOutcome::Error(ctx->Err());
  }).ok());
  auto job = client.Insert(ctx(), "long", {}, {.queue = "q", .max_attempts = 1});
  ASSERT_TRUE(job.ok());
  ASSERT_TRUE(client.Start(ctx()).ok());
  ASSERT_EQ(WaitForState(job->id, "running").state, "running");

  // Others may now rescue the job, so the worker must stop it and give it back
  // rather than let it run twice; then it takes the job again under a new id.
  auto killed = pool_->QueryRow(ctx(),
                                "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                                " WHERE datname = current_database() AND query LIKE 'LISTEN%'");
  ASSERT_TRUE(killed.ok()) << killed.status().ToString();
  JobRow done = WaitForState(job->id, "completed");
  EXPECT_EQ(done.state, "completed");
  EXPECT_EQ(done.attempt, 1) << "an interrupted attempt is not counted";
  EXPECT_EQ(runs, 2);
  EXPECT_NE(done.last_error.find("interrupted"), std::string::npos) << done.last_error;
  EXPECT_TRUE(client.Running());
  client.Stop(std::chrono::steady_clock::now() + 5s);
}

}  // namespace
}  // namespace korvane::jobs
