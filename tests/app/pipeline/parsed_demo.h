// A demo put in the store and parsed to a published replay in process: the
// parse job's function runs directly on the test's Server, no worker needed.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "app/forged_match.h"
#include "app/pipeline/parse_worker.h"
#include "app/server.h"
#include "app/service_harness.h"
#include "platform/jobs/types.h"

namespace korvane::testing {

// The demo id; the demo is "ready" unless the parse failed (the test then fails).
inline std::string ParsedDemo(app::Server& s, const TempDatabase& db, const std::string& owner,
                              const std::string& bytes, const std::string& name = "forged.dem") {
  std::string request = "request-" + crypto::Token();
  std::string id = StoreDemo(s, db, owner, request, name, bytes);
  jobs::Job job;
  job.kind = "parse_demo";
  job.args = {{"id", id}};
  job.attempt = 1;
  job.max_attempts = 3;
  auto outcome = app::ParseDemoJob(s, Context::Background(), job);
  EXPECT_EQ(outcome.kind(), jobs::JobOutcome::Kind::kSuccess) << outcome.status().ToString();
  EXPECT_EQ(db.Scalar("SELECT status FROM demos WHERE id = '" + id + "'"), "ready");
  return id;
}

}  // namespace korvane::testing
