#include "app/service_harness.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <nlohmann/json.hpp>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/library/storage.h"
#include "app/server.h"
#include "platform/context.h"
#include "platform/crypto.h"

namespace korvane::testing {

namespace {

std::string EnvOr(const char* name, const std::string& fallback = "") {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// Replaces the database name in a postgresql:// URL.
std::string WithDatabase(const std::string& url, const std::string& db) {
  auto scheme = url.find("://");
  auto slash = url.find('/', scheme + 3);
  auto query = url.find('?', scheme + 3);
  std::string tail = query == std::string::npos ? "" : url.substr(query);
  return url.substr(0, slash == std::string::npos ? query : slash) + "/" + db + tail;
}

void RunAdmin(const std::string& url, const std::string& sql, std::string* first = nullptr) {
  PGconn* conn = PQconnectdb(url.c_str());
  ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
  PGresult* res = PQexec(conn, sql.c_str());
  auto st = PQresultStatus(res);
  EXPECT_TRUE(st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) << sql << ": " << PQerrorMessage(conn);
  if (first) *first = (st == PGRES_TUPLES_OK && PQntuples(res) > 0) ? PQgetvalue(res, 0, 0) : "";
  PQclear(res);
  PQfinish(conn);
}

size_t CollectBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

size_t CollectHeader(char* data, size_t size, size_t n, void* out) {
  std::string line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(value.begin());
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
  }
  return size * n;
}

}  // namespace

std::optional<int> RunCommand(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                              std::string* output) {
  ProcessOptions o;
  o.argv = {ServiceBinary()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  for (auto& [k, v] : env) {
    if (v.empty()) {
      o.unset_env.push_back(k);
    } else {
      o.env[k] = v;
    }
  }
  std::string path = "/tmp/korvane-cmd-" + crypto::Token().substr(0, 16) + ".log";
  o.stdout_path = o.stderr_path = path;
  auto p = Process::Start(o);
  EXPECT_TRUE(p.ok());
  std::optional<int> code;
  if (p.ok()) code = p->Wait(std::chrono::seconds(60));
  *output = ReadFile(path);
  std::remove(path.c_str());
  return code;
}

bool EnginesConfigured() {
  return !EnvOr("KORVANE_TEST_PG_ADMIN_URL").empty() && !EnvOr("S3_ENDPOINT").empty();
}

TempDatabase::TempDatabase() : name_("t_" + crypto::Token().substr(0, 16)) {
  // The admin role owns the new database (and so its public schema); the
  // service under test connects as that role.
  std::string admin = EnvOr("KORVANE_TEST_PG_ADMIN_URL");
  RunAdmin(admin, "CREATE DATABASE " + name_);
  url_ = WithDatabase(admin, name_);
}

TempDatabase::~TempDatabase() {
  // A forced drop can still fail while the server is busy stopping a backend
  // (an autovacuum worker, for one); a few tries ride that out.
  std::string admin = EnvOr("KORVANE_TEST_PG_ADMIN_URL");
  std::string sql = "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)";
  std::string error;
  for (int attempt = 0; attempt < 10; ++attempt) {
    PGconn* conn = PQconnectdb(admin.c_str());
    PGresult* res = PQstatus(conn) == CONNECTION_OK ? PQexec(conn, sql.c_str()) : nullptr;
    bool ok = res && PQresultStatus(res) == PGRES_COMMAND_OK;
    error = PQerrorMessage(conn);
    PQclear(res);
    PQfinish(conn);
    if (ok) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ADD_FAILURE() << sql << ": " << error;
}

void TempDatabase::Exec(const std::string& sql) const { RunAdmin(url_, sql); }

void RemoveDemoObjects(app::Server& server, const TempDatabase& db) {
  std::istringstream ids(db.Scalar("SELECT string_agg(id, ' ') FROM demos"));
  for (std::string id; ids >> id;) {
    Status st = server.s3->RemovePrefix(Context::Background(), "demos/" + id + "/");
    if (!st.ok()) ADD_FAILURE() << "objects of demo " << id << " left in the store: " << st.ToString();
  }
}

std::string SignedInCookie(const TempDatabase& db, const std::string& user, const std::string& plan) {
  db.Exec("INSERT INTO app_users (id, email, password_hash, plan) VALUES ('" + user + "', '" + user +
          "@example.com', '\\x00', '" + plan + "') ON CONFLICT DO NOTHING");
  std::string token = crypto::Token();
  db.Exec("INSERT INTO app_sessions VALUES ('\\x" + crypto::Fingerprint(token) + "', '" + user +
          "', now() + interval '30 days')");
  return "Cookie: demo_session=" + token;
}

std::string TempDatabase::Scalar(const std::string& sql) const {
  std::string out;
  RunAdmin(url_, sql, &out);
  return out;
}

HttpResult Fetch(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
                 const std::string& body) {
  HttpResult r;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (!body.empty() || method == "POST" || method == "PUT") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r.headers);
  r.ok = curl_easy_perform(curl) == CURLE_OK;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return r;
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

std::string ServiceBinary() { return std::string(KORVANE_BINARY_DIR) + "/korvane"; }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string ErrorBody(const std::string& message) { return nlohmann::json{{"error", message}}.dump() + "\n"; }

std::string SourcePath(const std::string& rel) { return std::string(KORVANE_SOURCE_DIR) + "/" + rel; }

Service::Service(std::map<std::string, std::string> env, std::vector<std::string> args) : port_(FreePort()) {
  std::map<std::string, std::string> full = {
      {"LISTEN_ADDR", "127.0.0.1:" + std::to_string(port_)},
      {"S3_BUCKET", EnvOr("S3_BUCKET", "korvane-test")},
  };
  for (auto& [k, v] : env) full[k] = v;
  ProcessOptions o;
  o.argv = {ServiceBinary()};
  for (auto& a : args) o.argv.push_back(a);
  for (auto& [k, v] : full) {
    if (v.empty()) {
      o.unset_env.push_back(k);
    } else {
      o.env[k] = v;
    }
  }
  log_path_ = "/tmp/korvane-service-" + crypto::Token().substr(0, 12) + ".log";
  o.stdout_path = log_path_;
  o.stderr_path = log_path_;
  auto p = Process::Start(o);
  EXPECT_TRUE(p.ok()) << p.status().ToString();
  if (p.ok()) process_.emplace(std::move(*p));
}

Service::~Service() {
  if (process_) Stop(std::chrono::seconds(20));
  std::remove(log_path_.c_str());
}

std::string Service::Output() const {
  std::ifstream in(log_path_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Service::WaitForOutput(const std::string& text, std::chrono::seconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (Output().find(text) != std::string::npos) return true;
    if (!process_ || !process_->Running()) return Output().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool Service::WaitReady(std::chrono::seconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (Fetch("GET", base() + "/api/health").status == 200) return true;
    if (!process_ || !process_->Running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::optional<int> Service::Stop(std::chrono::seconds timeout) {
  if (!process_) return std::nullopt;
  process_->Signal(SIGTERM);
  auto code = process_->Wait(timeout);
  if (!code) {
    process_->Signal(SIGKILL);
    code = process_->Wait(std::chrono::seconds(5));
  }
  process_.reset();
  return code;
}

}  // namespace korvane::testing
