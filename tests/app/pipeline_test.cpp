// The replay pipeline end to end: a forged full match uploaded to the store,
// parsed by a real worker process, published and read back through the API.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "api_fixture.h"
#include "app/parse_worker.h"
#include "app/storage.h"
#include "platform/process.h"
#include "replay/model_json.h"

namespace korvane::app {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Checks how a round is cut into stored windows, then runs the whole pipeline with a real worker
// process. The pipeline test forges a match, puts it in the store with a queued job, starts the
// worker and polls the database until the demo reaches an end state. After that it reads the
// replay through the API, refreshes the review and deletes the demo. The test and the worker share
// the database and the store, so rows and objects are the only way they meet.
TEST(CutSegments, ThirtySecondWindowsOverlapByAFrame) {
  replay::RoundData round;
  round.start = 1000;
  round.end = 70000;
  for (int64_t ms = 1000; ms <= 70000; ms += 1000) {
    replay::Frame f;
    f.ms = ms;
    round.frames.push_back(f);
  }
  round.trails.push_back({"1-5", "smoke", {{20000, {}}, {25000, {}}, {32000, {}}, {40000, {}}}, 40000});
  round.effects.push_back({"smoke", 30000, 31500, {}, "T", false});
  auto wins = CutSegments(round);
  ASSERT_EQ(wins.size(), 3u);
  EXPECT_EQ(wins[0].from, 1000);
  // Windows are 30000 ms long from the round's start: 1000 to 31000, 31000 to 61000, and a last
  // one cut short at 70000.
  EXPECT_EQ(wins[0].to, 31000);
  EXPECT_EQ(wins[2].to, 70000);
  // One frame before the window and the first frame after it.
  EXPECT_EQ(wins[1].segment.frames.front().ms, 30000);
  EXPECT_EQ(wins[1].segment.frames.back().ms, 62000);
  EXPECT_EQ(wins[0].segment.frames.front().ms, 1000);
  // The trail reaches 6.5 s back into the next window; points up to the first past the window.
  ASSERT_EQ(wins[1].segment.trails.size(), 1u);
  // The window starts at 31000, so points from 24500 on are kept: 25000, 32000 and 40000 stay and
  // 20000 goes.
  EXPECT_EQ(wins[1].segment.trails[0].points.size(), 3u);
  EXPECT_EQ(wins[1].segment.trails[0].points.front().ms, 25000);
  // Reaching back from 61000 gives 54500, later than the trail's last point at 40000.
  EXPECT_EQ(wins[2].segment.trails.size(), 0u);
  // The smoke lasts from 30000 to 31500 and so crosses the cut at 31000, which puts it in both
  // windows.
  EXPECT_EQ(wins[0].segment.effects.size(), 1u);
  EXPECT_EQ(wins[1].segment.effects.size(), 1u);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class PipelineTest : public ApiFixture {
 protected:
  // A demo row of `owner` whose file is `bytes` in the store, with its parse job queued.
  std::string QueueDemo(const std::string& owner, const std::string& request, const std::string& bytes) {
    std::string id = crypto::Token();
    std::string key = "demos/" + id + "/original.dem";
    s3::StringReader body(bytes);
    // The object is stored before the rows, so a worker that claims the job finds its file.
    EXPECT_TRUE(server_->s3->Put(ctx_, key, "application/octet-stream", body, static_cast<int64_t>(bytes.size())).ok());
    db_->Exec("INSERT INTO demos (id, owner, request_id, name, source, bytes, object_key, status) VALUES ('" + id +
              "', '" + owner + "', '" + request + "', 'm.dem', 'forge', " + std::to_string(bytes.size()) + ", '" +
              key + "', 'queued')");
    // Three attempts leave room after a first failure, which is why a broken file is expected to
    // be retrying and not failed.
    db_->Exec("INSERT INTO queue_jobs (kind, args, queue, max_attempts) VALUES ('parse_demo', "
              "jsonb_build_object('id', '" + id + "'), 'parse', 3)");
    return id;
  }
  // Polls every 200 ms and returns as soon as one of the given states is reached. At the limit it
  // returns the last status seen, so the caller's comparison shows where the demo got stuck. A
  // deleted row reads as an empty string.
  std::string WaitForStatus(const std::string& id, std::initializer_list<const char*> done, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    std::string status;
    while (std::chrono::steady_clock::now() < until) {
      status = db_->Scalar("SELECT status FROM demos WHERE id = '" + id + "'");
      for (const char* d : done) {
        if (status == d) return status;
      }
      std::this_thread::sleep_for(200ms);
    }
    return status;
  }
  ContextPtr ctx_ = Context::Background();
};

TEST_F(PipelineTest, AForgedMatchIsParsedPublishedAndRead) {
  StartApi({});
  std::string forged = "/tmp/korvane-forged-" + crypto::Token().substr(0, 8) + ".dem";
  ProcessOptions forge;
  forge.argv = {std::string(KORVANE_BINARY_DIR) + "/korvane-forge", "--full-match", "7",
                std::string(KORVANE_DEMOS_DIR) + "/14160.dem", forged};
  auto p = Process::Start(forge);
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(p->Wait(120s), 0);
  std::string bytes = ReadFile(forged);
  std::remove(forged.c_str());
  ASSERT_GT(bytes.size(), 1000000u);

  std::string me = SignedIn("alice");
  std::string id = QueueDemo("alice", "request-forged-1", bytes);
  // Not a demo at all, to show that a file that cannot be parsed does not keep the worker from the
  // others.
  std::string junk = QueueDemo("alice", "request-junk-01", std::string(4096, 'x'));
  // What an attempt killed mid-run left behind: its staged run is removed when the demo is claimed again.
  std::string orphan = "demos/" + id + "/replay/" + crypto::Token() + "/1/0.json.gz";
  s3::StringReader stale("stale");
  ASSERT_TRUE(server_->s3->Put(ctx_, orphan, "application/gzip", stale, 5).ok());
  // Started after both demos and the orphaned object are in place, so it finds them all waiting.
  testing::Service worker({{"DATABASE_URL", db_->url()}, {"SERVICE_MODE", "worker"}});
  // The unwanted end states are listed too, so a failed parse ends the wait at once and not after
  // five minutes.
  EXPECT_EQ(WaitForStatus(id, {"ready", "failed", "retrying", "duplicate"}, 300s), "ready") << worker.Output();
  // The same file uploaded again, once the first is ready, ends as its duplicate.
  std::string copy = QueueDemo("alice", "request-forged-2", bytes);
  EXPECT_EQ(WaitForStatus(copy, {"ready", "failed", "retrying", "duplicate"}, 120s), "duplicate");
  EXPECT_EQ(WaitForStatus(junk, {"retrying", "failed"}, 60s), "retrying");
  EXPECT_EQ(db_->Scalar("SELECT error FROM demos WHERE id = '" + junk + "'"), "解析未完成，任务将自动重试");
  EXPECT_EQ(db_->Scalar("SELECT duplicate_of FROM demos WHERE id = '" + copy + "'"), id);
  EXPECT_FALSE(server_->s3->client().HeadObject(ctx_, orphan).ok());
  // The duplicate's own upload is removed from the store, while its row stays and names the first
  // demo.
  EXPECT_FALSE(server_->s3->client().HeadObject(ctx_, "demos/" + copy + "/original.dem").ok());

  auto match = json::parse(Call("GET", "/api/demos/" + id + "/match", me).body);
  ASSERT_TRUE(match.contains("rounds")) << match.dump().substr(0, 500);
  EXPECT_GE(match["rounds"].size(), 24u);
  EXPECT_EQ(db_->Scalar("SELECT count(*) FROM replay_rounds WHERE demo_id = '" + id + "'"),
            std::to_string(match["rounds"].size()));
  // The three values are joined into one text: progress 100, review version 5 and a replay size
  // above zero read as 1005true.
  EXPECT_EQ(db_->Scalar("SELECT progress::text || review_version::text || (replay_bytes > 0)::text FROM demos WHERE id = '" +
                        id + "'"),
            "1005true");
  auto round = json::parse(Call("GET", "/api/demos/" + id + "/rounds/1", me).body);
  EXPECT_GT(round["frames"].size(), 100u);
  EXPECT_FALSE(round["events"].empty());
  auto findings = json::parse(Call("GET", "/api/demos/" + id + "/findings", me).body);
  EXPECT_EQ(findings["reviewStatus"], "ready");
  EXPECT_FALSE(findings["highlights"].empty());
  EXPECT_FALSE(findings["performance"].is_null());
  EXPECT_EQ(findings["performance"]["rounds"], match["rounds"].size());

  // A stale review is refreshed over the stored replay and ends where a fresh parse did.
  std::string advice_before =
      db_->Scalar("SELECT count(*) FROM replay_findings WHERE demo_id = '" + id + "' AND kind = 'advice'");
  std::string highlights_before =
      db_->Scalar("SELECT count(*) FROM replay_findings WHERE demo_id = '" + id + "' AND kind = 'highlight'");
  // Puts the demo back to an older review and takes away its advice, so the refresh has to create
  // the advice again. The highlights stay, and their count must not double.
  db_->Exec("UPDATE demos SET review_version = 4 WHERE id = '" + id + "'");
  db_->Exec("DELETE FROM replay_findings WHERE demo_id = '" + id + "' AND kind = 'advice'");
  EXPECT_EQ(json::parse(Call("GET", "/api/demos/" + id + "/findings", me).body)["reviewStatus"], "stale");
  EXPECT_EQ(Call("POST", "/api/demos/" + id + "/refresh-review", me).status, 204);
  // Waits for the version to reach 5, for at most 300 rounds of 200 ms, about a minute.
  for (int i = 0; i < 300 && db_->Scalar("SELECT review_version FROM demos WHERE id = '" + id + "'") != "5"; ++i) {
    std::this_thread::sleep_for(200ms);
  }
  auto refreshed = json::parse(Call("GET", "/api/demos/" + id + "/findings", me).body);
  EXPECT_EQ(refreshed["reviewStatus"], "ready") << worker.Output();
  EXPECT_EQ(db_->Scalar("SELECT count(*) FROM replay_findings WHERE demo_id = '" + id + "' AND kind = 'advice'"),
            advice_before);
  EXPECT_EQ(db_->Scalar("SELECT count(*) FROM replay_findings WHERE demo_id = '" + id + "' AND kind = 'highlight'"),
            highlights_before);

  // Deleting removes the objects first, then the rows.
  EXPECT_EQ(Call("DELETE", "/api/demos/" + id, me).status, 204);
  // The empty status means that the demo's row is gone, the last step of the deletion.
  EXPECT_EQ(WaitForStatus(id, {""}, 60s), "");
  EXPECT_EQ(db_->Scalar("SELECT count(*) FROM replay_segments WHERE demo_id = '" + id + "'"), "0");
  // Stays false if the listing under the demo's prefix yields no object.
  bool any = false;
  server_->s3->client().ForEachObject(ctx_, "demos/" + id + "/", [&](const s3::ListedObject&) {
    any = true;
    return Status::OK();
  });
  EXPECT_FALSE(any);
}

}  // namespace
}  // namespace korvane::app
