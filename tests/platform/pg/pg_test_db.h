// A throw-away PostgreSQL database per test, made through the role in
// KORVANE_TEST_PG_ADMIN_URL (scripts/test starts a cluster and sets it) and
// dropped again when the test ends. Tests skip with a clear message when the
// variable is unset.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "platform/context.h"
#include "platform/pg/connection.h"
#include "platform/pg/pool.h"

namespace korvane::pg::testing {

inline const char* AdminUrl() {
  const char* url = std::getenv("KORVANE_TEST_PG_ADMIN_URL");
  return (url && *url) ? url : nullptr;
}

// `url` with its database name replaced by `db` (URL form only).
inline std::string WithDatabase(const std::string& url, const std::string& db) {
  size_t scheme = url.find("://");
  size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  size_t query = url.find('?');
  std::string head = url.substr(0, slash == std::string::npos ? (query == std::string::npos ? url.size() : query) : slash);
  std::string tail = query == std::string::npos ? "" : url.substr(query);
  return head + "/" + db + tail;
}

inline ContextPtr TestContext() { return Context::WithTimeout(Context::Background(), std::chrono::seconds(60)); }

class TestDatabase {
 public:
  // Creates the database; the returned status explains a failure.
  static Result<std::unique_ptr<TestDatabase>> Create() {
    static std::atomic<int> counter{0};
    std::random_device rd;
    std::string name = "korvane_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" +
                       std::to_string(rd() % 100000);
    auto admin = Connection::Open(TestContext(), AdminUrl());
    if (!admin.ok()) return admin.status();
    if (Status s = (*admin)->ExecScript(TestContext(), "CREATE DATABASE " + name); !s.ok()) return s;
    return std::unique_ptr<TestDatabase>(new TestDatabase(name));
  }
  ~TestDatabase() {
    auto admin = Connection::Open(TestContext(), AdminUrl());
    if (admin.ok()) (*admin)->ExecScript(TestContext(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  }
  const std::string& url() const { return url_; }

 private:
  explicit TestDatabase(std::string name) : name_(std::move(name)), url_(WithDatabase(AdminUrl(), name_)) {}
  std::string name_;
  std::string url_;
};

// Fixture: a fresh database and a pool on it for every test.
class PgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (AdminUrl() == nullptr) {
      GTEST_SKIP() << "KORVANE_TEST_PG_ADMIN_URL is not set; run through scripts/test, which starts PostgreSQL";
    }
    auto db = TestDatabase::Create();
    ASSERT_TRUE(db.ok()) << db.status().ToString();
    db_ = std::move(*db);
    auto pool = Pool::Create(db_->url(), PoolOptions{});
    ASSERT_TRUE(pool.ok()) << pool.status().ToString();
    pool_ = std::move(*pool);
  }
  void TearDown() override {
    pool_.reset();
    db_.reset();
  }

  ContextPtr ctx() const { return TestContext(); }

  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace korvane::pg::testing
