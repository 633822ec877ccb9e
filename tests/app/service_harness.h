// Test support for running the real korvane program against the PostgreSQL
// and store that scripts/test starts: throw-away databases, service
// processes, a small HTTP client, and a few helpers the suites share.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/http/route_limits.h"
#include "platform/process.h"

namespace korvane::app {
class Server;
}  // namespace korvane::app

namespace korvane::testing {

// Skips the calling test when the engines are not configured.
#define KORVANE_REQUIRE_ENGINES()                                                       \
  do {                                                                                  \
    if (!::korvane::testing::EnginesConfigured())                                        \
      GTEST_SKIP() << "PostgreSQL and the store are not configured; run scripts/test"; \
  } while (0)

bool EnginesConfigured();

// A database created for one test and dropped afterwards.
class TempDatabase {
 public:
  TempDatabase();
  ~TempDatabase();
  const std::string& url() const { return url_; }
  // Runs SQL on the database (simple query protocol); fails the test on error.
  void Exec(const std::string& sql) const;
  // The first column of the first row as text ("" when no row).
  std::string Scalar(const std::string& sql) const;

 private:
  std::string name_;
  std::string url_;
};

// Removes the stored objects of every demo the database knows (originals,
// replay segments, videos): the suite's programs share one store, which must
// not fill up with what finished tests left behind.
void RemoveDemoObjects(app::Server& server, const TempDatabase& db);

// Makes the account `user` (e-mail user@example.com, the given plan) if it is
// missing and a 30-day session for it; returns the "Cookie: ..." header line.
std::string SignedInCookie(const TempDatabase& db, const std::string& user, const std::string& plan = "free");

struct HttpResult {
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names, last value wins
  std::string body;
  bool ok = false;  // transport succeeded
};

HttpResult Fetch(const std::string& method, const std::string& url,
                 const std::vector<std::string>& headers = {}, const std::string& body = "");

int FreePort();

// The korvane program started with the engines' settings plus `env`.
class Service {
 public:
  // `env` values override the defaults (an empty value unsets a default).
  explicit Service(std::map<std::string, std::string> env, std::vector<std::string> args = {});
  ~Service();

  // Waits until `text` appears in the output; false on timeout or exit.
  bool WaitForOutput(const std::string& text, std::chrono::seconds timeout = std::chrono::seconds(30));
  // Waits until the HTTP API answers /api/health.
  bool WaitReady(std::chrono::seconds timeout = std::chrono::seconds(30));
  std::string Output() const;
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  Process& process() { return *process_; }
  // SIGTERM and wait; returns the exit code.
  std::optional<int> Stop(std::chrono::seconds timeout = std::chrono::seconds(20));

 private:
  int port_;
  std::string log_path_;
  std::optional<Process> process_;
};

std::string ServiceBinary();

// Runs the program with `args` (a command, or none for the service) and
// `env` on top of the environment (an empty value unsets it); waits up to a
// minute. Returns the exit code (nullopt when it did not end) and leaves its
// standard output and error in `output`.
std::optional<int> RunCommand(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                              std::string* output);

// Small helpers the suites share.
// The whole file as bytes; "" when it cannot be read.
std::string ReadFile(const std::string& path);
// The JSON error answer the request frame writes for `message`: {"error":…} and a line feed.
std::string ErrorBody(const std::string& message);
// `rel` inside the source tree (scripts, fixtures).
std::string SourcePath(const std::string& rel);

// Gives every route without a limit of its own no time at all while alive
// (their first database call ends), so a route that still works shows it has
// its own, longer limit.
class NoCommonRouteTime {
 public:
  NoCommonRouteTime() { app::SetRouteLimitsForTesting({std::chrono::milliseconds(0)}); }
  ~NoCommonRouteTime() { app::SetRouteLimitsForTesting({}); }
  NoCommonRouteTime(const NoCommonRouteTime&) = delete;
  NoCommonRouteTime& operator=(const NoCommonRouteTime&) = delete;
};

}  // namespace korvane::testing
