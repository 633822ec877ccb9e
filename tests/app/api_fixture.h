// An in-process API on a throw-away database: the real Server, route table
// and HTTP server, plus helpers to make accounts and sessions; one per test
// (ApiFixture) or, with the job workers, one a whole suite shares
// (SuiteService).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/http/api_handler.h"
#include "app/server.h"
#include "platform/crypto.h"
#include "platform/http/server.h"
#include "app/service_harness.h"

namespace korvane::app {

class ApiFixture : public ::testing::Test {
 protected:
  // Opens the server with `env` on top of the test engines' settings; `extra`
  // may add routes before the HTTP server starts.
  void StartApi(std::map<std::string, std::string> env, const std::function<void(Server&, Router&)>& extra = {}) {
    if (!testing::EnginesConfigured()) GTEST_SKIP() << "engines not configured; run scripts/test";
    db_ = std::make_unique<testing::TempDatabase>();
    env["DATABASE_URL"] = db_->url();
    for (auto& [k, v] : env) {
      env_.push_back(k);
      setenv(k.c_str(), v.c_str(), 1);
    }
    auto opened = Server::Open(Context::Background(), false);
    ASSERT_TRUE(opened.ok()) << opened.status().ToString();
    server_ = std::move(*opened);
    // A second start in one test registers against its own server: routes kept
    // from the first would still point at the server it closed.
    router_ = Router{};
    RegisterRoutes(*server_, router_);
    if (extra) extra(*server_, router_);
    http::ServerOptions options = http_options_;
    options.listen = "127.0.0.1:0";
    auto http = http::Server::Start(options, ApiHandler(*server_, router_));
    ASSERT_TRUE(http.ok());
    http_ = std::move(*http);
    base_ = "http://127.0.0.1:" + std::to_string(http_->port());
  }

  void TearDown() override {
    if (http_) http_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    if (server_ && db_) testing::RemoveDemoObjects(*server_, *db_);
    if (server_) server_->Close();
    for (auto& k : env_) unsetenv(k.c_str());
  }

  // An account with a signed-in session; returns the Cookie header line.
  std::string SignedIn(const std::string& user, const std::string& plan = "free") {
    return testing::SignedInCookie(*db_, user, plan);
  }

  testing::HttpResult Call(const std::string& method, const std::string& path, const std::string& cookie,
                           const std::string& body = "", std::vector<std::string> headers = {}) {
    headers.push_back(cookie);
    headers.push_back("X-Demo-Request: 1");
    headers.push_back("Content-Type: application/json");
    return testing::Fetch(method, base_ + path, headers, body);
  }

  http::ServerOptions http_options_;  // what StartApi's HTTP server runs with (its own port)
  std::unique_ptr<testing::TempDatabase> db_;
  std::vector<std::string> env_;
  std::unique_ptr<Server> server_;
  Router router_;
  std::unique_ptr<http::Server> http_;
  std::string base_;
};


// An in-process service with its job workers that a whole test suite shares
// (suites whose common data takes minutes to make): a throw-away database,
// the Server, its route table and HTTP server.
struct SuiteService {
  std::unique_ptr<testing::TempDatabase> db;
  std::unique_ptr<Server> server;
  Router router;
  std::unique_ptr<http::Server> http;
  std::string base;

  // Sets `env` (DATABASE_URL filled in) and starts everything; false, with
  // the test failed, when something would not start.
  bool Open(std::map<std::string, std::string> env) {
    db = std::make_unique<testing::TempDatabase>();
    env["DATABASE_URL"] = db->url();
    for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    auto opened = Server::Open(Context::Background(), true);
    EXPECT_TRUE(opened.ok()) << opened.status().ToString();
    if (!opened.ok()) return false;
    server = std::move(*opened);
    RegisterRoutes(*server, router);
    http::ServerOptions options;
    options.listen = "127.0.0.1:0";
    auto started = http::Server::Start(options, ApiHandler(*server, router));
    EXPECT_TRUE(started.ok()) << started.status().ToString();
    if (!started.ok()) return false;
    http = std::move(*started);
    base = "http://127.0.0.1:" + std::to_string(http->port());
    return true;
  }

  // Stops the HTTP server, removes the demos' stored objects, closes the server.
  void Close() {
    if (http) http->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    if (server && db) testing::RemoveDemoObjects(*server, *db);
    if (server) server->Close();
  }
};

}  // namespace korvane::app
