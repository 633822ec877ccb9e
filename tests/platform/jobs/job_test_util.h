// Shared pieces of the job queue tests: a migrated throw-away database and a
// way to watch a job's row.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/pg/pg_test_db.h"
#include "platform/jobs/migrate.h"

namespace korvane::jobs::testing {

struct JobRow {
  std::string state;
  int attempt = 0;
  int errors = 0;
  std::string last_error;
};

class JobTest : public pg::testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto conn = pg::Connection::Open(ctx(), db_->url());
    ASSERT_TRUE(conn.ok()) << conn.status().ToString();
    ASSERT_TRUE(MigrateUp(ctx(), **conn).ok());
  }

  JobRow Read(int64_t id) {
    auto row = pool_->QueryRow(ctx(),
                               "SELECT state, attempt, jsonb_array_length(errors), coalesce(errors->-1->>'error', '')"
                               " FROM queue_jobs WHERE id = $1",
                               {id});
    EXPECT_TRUE(row.ok()) << row.status().ToString();
    if (!row.ok()) return {};
    return JobRow{row->Text(0), row->Int32(1), row->Int32(2), row->Text(3)};
  }

  // Polls until the job reaches `state` (generous limit: a failure, not a speed check).
  JobRow WaitForState(int64_t id, const std::string& state, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto until = std::chrono::steady_clock::now() + limit;
    JobRow row = Read(id);
    while (row.state != state && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      row = Read(id);
    }
    return row;
  }
};

}  // namespace korvane::jobs::testing
