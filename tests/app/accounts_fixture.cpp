#include "app/accounts_fixture.h"

#include <sys/stat.h>

#include <cstdlib>

#include "app/http/api_handler.h"
#include "platform/crypto.h"
#include "platform/pg/pool.h"

namespace korvane::app {

using namespace std::chrono_literals;

void AccountsTest::Start(std::map<std::string, std::string> env) {
  env["DATABASE_URL"] = db_.url();
  env.emplace("TRUST_PROXY", "true");
  env.emplace("TRUSTED_PROXY_CIDRS", "127.0.0.1/32");
  for (auto& [k, v] : env) SetEnv(k, v);
  auto opened = Server::Open(Context::Background(), false);
  ASSERT_TRUE(opened.ok()) << opened.status().ToString();
  server_ = std::move(*opened);
  RegisterRoutes(*server_, router_);
  http::ServerOptions options;
  options.listen = "127.0.0.1:0";
  auto http = http::Server::Start(options, ApiHandler(*server_, router_));
  ASSERT_TRUE(http.ok()) << http.status().ToString();
  http_ = std::move(*http);
  base_ = "http://127.0.0.1:" + std::to_string(http_->port());
}

void AccountsTest::TearDown() {
  if (http_) http_->Shutdown(std::chrono::steady_clock::now() + 2s);
  if (server_) server_->Close();
  for (auto& k : saved_) unsetenv(k.c_str());
  for (auto& d : dirs_) std::system(("rm -rf '" + d + "'").c_str());
}

void AccountsTest::SetEnv(const std::string& name, const std::string& value) {
  saved_.push_back(name);
  setenv(name.c_str(), value.c_str(), 1);
}

std::string AccountsTest::TempDir() {
  std::string dir = "/tmp/korvane-acc-" + crypto::Token().substr(0, 12);
  mkdir(dir.c_str(), 0755);
  dirs_.push_back(dir);
  return dir;
}

testing::HttpResult AccountsTest::Get(const std::string& path, std::vector<std::string> headers) {
  headers.push_back("X-Forwarded-For: 198.51.100." + std::to_string(++client_ % 250));
  return testing::Fetch("GET", base_ + path, headers);
}

testing::HttpResult AccountsTest::Post(const std::string& path, const std::string& body,
                                       std::vector<std::string> headers) {
  int n = ++client_;
  headers.push_back("X-Forwarded-For: 203.0." + std::to_string(n / 250) + "." + std::to_string(n % 250));
  headers.push_back("X-Demo-Request: 1");
  headers.push_back("Content-Type: application/json");
  return testing::Fetch("POST", base_ + path, headers, body);
}

testing::HttpResult AccountsTest::Register(const std::string& email, const std::string& password,
                                           const std::string& invite, std::vector<std::string> headers) {
  nlohmann::json body{{"email", email}, {"password", password}};
  if (!invite.empty()) body["inviteCode"] = invite;
  return Post("/api/auth/register", body.dump(), std::move(headers));
}

testing::HttpResult AccountsTest::Login(const std::string& email, const std::string& password,
                                        std::vector<std::string> headers) {
  return Post("/api/auth/login", nlohmann::json{{"email", email}, {"password", password}}.dump(), std::move(headers));
}

std::string AccountsTest::AddAccount(const std::string& email, const std::string& plan) {
  std::string id = crypto::Token();
  db_.Exec("INSERT INTO app_users (id, email, password_hash, plan) VALUES ('" + id + "', '" + email + "', '\\x00', '" +
           plan + "')");
  return id;
}

std::string AccountsTest::AddSession(const std::string& user_id) {
  std::string token = crypto::Token();
  db_.Exec("INSERT INTO app_sessions VALUES ('\\x" + crypto::Fingerprint(token) + "', '" + user_id +
           "', now() + interval '30 days')");
  return token;
}

std::string CookieToken(const testing::HttpResult& r) {
  auto it = r.headers.find("set-cookie");
  if (it == r.headers.end()) return "";
  const std::string& v = it->second;
  const std::string prefix = "demo_session=";
  if (v.rfind(prefix, 0) != 0) return "";
  return v.substr(prefix.size(), v.find(';') - prefix.size());
}

std::string SessionHeader(const std::string& token) { return "Cookie: demo_session=" + token; }

}  // namespace korvane::app
