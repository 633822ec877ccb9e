// An API server in process for the account, quota and site tests: a Server
// opened on a throw-away database with the real routes, reached over HTTP.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/http/router.h"
#include "app/server.h"
#include "platform/http/server.h"
#include "app/service_harness.h"

namespace korvane::app {

class AccountsTest : public ::testing::Test {
 protected:
  // Sets `env` (plus the database and a trusted local proxy, so requests can
  // name distinct client addresses), opens the server and starts listening.
  void Start(std::map<std::string, std::string> env);
  void TearDown() override;

  // Requests from a fresh client address each time (request budgets are per
  // address). POST bodies are JSON and carry the origin header.
  testing::HttpResult Get(const std::string& path, std::vector<std::string> headers = {});
  testing::HttpResult Post(const std::string& path, const std::string& body, std::vector<std::string> headers = {});

  // POST /api/auth/register or /login with {email, password[, inviteCode]}.
  testing::HttpResult Register(const std::string& email, const std::string& password, const std::string& invite = "",
                               std::vector<std::string> headers = {});
  testing::HttpResult Login(const std::string& email, const std::string& password,
                            std::vector<std::string> headers = {});

  // An account inserted directly (no usable password) and a session for it.
  std::string AddAccount(const std::string& email, const std::string& plan = "free");
  std::string AddSession(const std::string& user_id);

  // Sets an environment variable for the rest of the test.
  void SetEnv(const std::string& name, const std::string& value);
  // A fresh directory under /tmp, removed at the end.
  std::string TempDir();

  testing::TempDatabase db_;
  std::unique_ptr<Server> server_;
  std::string base_;

 private:
  std::vector<std::string> saved_;
  std::vector<std::string> dirs_;
  Router router_;
  std::unique_ptr<http::Server> http_;
  std::atomic<int> client_{0};
};

// The session token in a Set-Cookie value ("" when none).
std::string CookieToken(const testing::HttpResult& r);
std::string SessionHeader(const std::string& token);
// {"error":"<msg>"} as the frame writes it (shared with the other suites).
using testing::ErrorBody;

}  // namespace korvane::app
