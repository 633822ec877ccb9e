// The forged full match (seed 7 over the real demo 14160) that the service's
// tests parse, and the steps every such test repeats: put a demo in the
// store with its row, queue its parse, wait for the workers to publish it.
// The forged file is made once per test program.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "app/library/storage.h"
#include "app/server.h"
#include "app/service_harness.h"
#include "platform/crypto.h"
#include "platform/process.h"
#include "platform/s3/io.h"

namespace korvane::testing {

// The match's bytes; empty when the forge failed.
inline const std::string& ForgedFullMatch() {
  static const std::string bytes = [] {
    std::string path = "/tmp/korvane-forged-" + crypto::Token().substr(0, 8) + ".dem";
    ProcessOptions forge;
    forge.argv = {std::string(KORVANE_BINARY_DIR) + "/korvane-forge", "--full-match", "7",
                  std::string(KORVANE_DEMOS_DIR) + "/14160.dem", path};
    auto p = Process::Start(forge);
    std::string out;
    if (p.ok() && p->Wait(std::chrono::seconds(300)) == 0) {
      std::ifstream in(path, std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      out = s.str();
    }
    std::remove(path.c_str());
    return out;
  }();
  return bytes;
}

// Puts `bytes` in the store as the original of a new demo of `owner` and
// adds its row, "queued" (no job yet). Returns the demo id.
inline std::string StoreDemo(app::Server& s, const TempDatabase& db, const std::string& owner,
                             const std::string& request, const std::string& name, const std::string& bytes) {
  std::string id = crypto::Token();
  std::string key = "demos/" + id + "/original.dem";
  objstore::StringReader body(bytes);
  Status st = s.s3->Put(Context::Background(), key, "application/octet-stream", body, static_cast<int64_t>(bytes.size()));
  EXPECT_TRUE(st.ok()) << st.ToString();
  db.Exec("INSERT INTO demos (id, owner, request_id, name, source, bytes, object_key, status) VALUES ('" + id + "', '" +
          owner + "', '" + request + "', '" + name + "', 'forge', " + std::to_string(bytes.size()) + ", '" + key +
          "', 'queued')");
  return id;
}

// Queues the demo's parse job for the workers, three attempts as the service does.
inline void QueueParse(const TempDatabase& db, const std::string& id) {
  db.Exec("INSERT INTO queue_jobs (kind, args, queue, max_attempts) VALUES ('parse_demo', "
          "jsonb_build_object('id', '" + id + "'), 'parse', 3)");
}

// The forged full match stored as a demo of `owner`, parsed by the server's
// own workers (opened with workers) and published. Returns the demo id, or
// "" with the test failed when the forge failed or the demo did not become
// "ready" within `limit`.
inline std::string ParsedForgedMatch(app::Server& s, const TempDatabase& db, const std::string& owner,
                                     const std::string& request, const std::string& name,
                                     std::chrono::seconds limit = std::chrono::seconds(400)) {
  const std::string& bytes = ForgedFullMatch();
  EXPECT_GT(bytes.size(), 1000000u) << "the forge did not make the full match";
  if (bytes.empty()) return "";
  std::string id = StoreDemo(s, db, owner, request, name, bytes);
  QueueParse(db, id);
  auto until = std::chrono::steady_clock::now() + limit;
  std::string status;
  while (std::chrono::steady_clock::now() < until && status != "ready" && status != "failed") {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    status = db.Scalar("SELECT status FROM demos WHERE id = '" + id + "'");
  }
  EXPECT_EQ(status, "ready");
  return status == "ready" ? id : "";
}

}  // namespace korvane::testing
