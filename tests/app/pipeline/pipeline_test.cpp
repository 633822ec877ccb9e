// The replay pipeline end to end: a forged full match uploaded to the store,
// parsed by a real worker process, published and read back through the API.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "app/api_fixture.h"
#include "app/forged_match.h"
#include "app/pipeline/parse_worker.h"
#include "app/accounts/quota.h"
#include "app/library/storage.h"
#include "platform/pg/pool.h"
#include "platform/pg/tx.h"
#include "platform/process.h"
#include "replay/model/json.h"

namespace korvane::app {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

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
  EXPECT_EQ(wins[0].to, 31000);
  EXPECT_EQ(wins[2].to, 70000);
  // One frame before the window and the first frame after it.
  EXPECT_EQ(wins[1].segment.frames.front().ms, 30000);
  EXPECT_EQ(wins[1].segment.frames.back().ms, 62000);
  EXPECT_EQ(wins[0].segment.frames.front().ms, 1000);
  // The trail reaches 6.5 s back into the next window; points up to the first past the window.
  ASSERT_EQ(wins[1].segment.trails.size(), 1u);
  EXPECT_EQ(wins[1].segment.trails[0].points.size(), 3u);
  EXPECT_EQ(wins[1].segment.trails[0].points.front().ms, 25000);
  EXPECT_EQ(wins[2].segment.trails.size(), 0u);
  EXPECT_EQ(wins[0].segment.effects.size(), 1u);
  EXPECT_EQ(wins[1].segment.effects.size(), 1u);
}

// The forged full match every test here parses, made once per test program.
const std::string& ForgedMatch() { return testing::ForgedFullMatch(); }

bool Unfinished(const std::string& state) {
  return state == "available" || state == "pending" || state == "scheduled" || state == "running" ||
         state == "retryable";
}

class PipelineTest : public ApiFixture {
 protected:
  void SetUp() override {
    if (!testing::EnginesConfigured()) GTEST_SKIP() << "engines not configured; run scripts/test";
    ASSERT_GT(ForgedMatch().size(), 1000000u) << "the forge did not make the full match";
  }

  // A demo row of `owner` whose file is `bytes` in the store, with its parse job queued.
  std::string QueueDemo(const std::string& owner, const std::string& request, const std::string& bytes) {
    std::string id = testing::StoreDemo(*server_, *db_, owner, request, "m.dem", bytes);
    testing::QueueParse(*db_, id);
    return id;
  }

  // Uploads `bytes` the way the browser does: create, one presigned PUT per
  // part straight to the store, complete.
  std::string Upload(const std::string& cookie, const std::string& request, const std::string& bytes) {
    auto created = Call("POST", "/api/demos", cookie,
                        json{{"name", "forged.dem"}, {"bytes", bytes.size()}, {"requestId", request}, {"source", "forge"}}
                            .dump());
    EXPECT_EQ(created.status, 201) << created.body;
    auto demo = json::parse(created.body);
    std::string id = demo["demo"]["id"];
    size_t part_size = demo["partSize"];
    size_t parts = 0;
    for (size_t offset = 0; offset < bytes.size(); offset += part_size) {
      ++parts;
      auto url = json::parse(Call("GET", "/api/demos/" + id + "/parts/" + std::to_string(parts), cookie).body)["url"];
      EXPECT_EQ(testing::Fetch("PUT", url, {}, bytes.substr(offset, part_size)).status, 200) << parts;
    }
    auto uploaded = json::parse(Call("GET", "/api/demos/" + id + "/upload-status", cookie).body);
    EXPECT_EQ(uploaded["parts"].size(), parts);
    auto done = Call("POST", "/api/demos/" + id + "/complete", cookie);
    EXPECT_EQ(done.status, 202) << done.body;
    return id;
  }

  std::string WaitForStatus(const std::string& id, std::initializer_list<const char*> done, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    std::string status;
    while (std::chrono::steady_clock::now() < until) {
      status = db_->Scalar("SELECT status FROM demos WHERE id = '" + id + "'");
      for (const char* d : done) {
        if (status == d) return status;
      }
      std::this_thread::sleep_for(100ms);
    }
    return status;
  }

  // Waits until the demo's parse job has ended and returns its state and attempts ("state/attempt").
  std::string WaitForParseJob(const std::string& id, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    std::string state;
    while (std::chrono::steady_clock::now() < until) {
      state = db_->Scalar("SELECT state || '/' || attempt FROM queue_jobs WHERE kind = 'parse_demo' AND args->>'id' = '" +
                          id + "' ORDER BY id DESC LIMIT 1");
      if (!Unfinished(state.substr(0, state.find('/')))) return state;
      std::this_thread::sleep_for(100ms);
    }
    return state;
  }

  // Waits until a running parse of the demo has put at least one replay object
  // in the store; returns the staged keys.
  std::vector<std::string> WaitForStagedObjects(const std::string& id, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto keys = Keys("demos/" + id + "/replay/");
      if (!keys.empty() && db_->Scalar("SELECT status FROM demos WHERE id = '" + id + "'") == "parsing") return keys;
      std::this_thread::sleep_for(10ms);
    }
    return {};
  }

  std::vector<std::string> Keys(const std::string& prefix) {
    std::vector<std::string> keys;
    Status st = server_->s3->store().ForEachObject(ctx_, prefix, [&](const objstore::ListedObject& o) {
      keys.push_back(o.key);
      return Status::OK();
    });
    EXPECT_TRUE(st.ok()) << st.ToString();
    return keys;
  }

  // The staging runs of a demo found in the store, and those its published segments use.
  std::set<std::string> StoredRuns(const std::string& id) {
    std::set<std::string> runs;
    for (const auto& key : Keys("demos/" + id + "/replay/")) runs.insert(RunOf(key));
    return runs;
  }
  std::set<std::string> PublishedRuns(const std::string& id) {
    std::set<std::string> runs;
    auto rows = server_->db->Query(ctx_, "SELECT object_key FROM replay_segments WHERE demo_id = $1", {id});
    EXPECT_TRUE(rows.ok());
    if (rows.ok()) {
      for (const auto& row : *rows) runs.insert(RunOf(row.Text(0)));
    }
    return runs;
  }
  static std::string RunOf(const std::string& key) {  // demos/{id}/replay/{run}/...
    size_t at = 0;
    for (int i = 0; i < 3; ++i) at = key.find('/', at) + 1;
    return key.substr(at, key.find('/', at) - at);
  }

  std::string ReplayRows(const std::string& id) {
    return db_->Scalar("SELECT (SELECT count(*) FROM replay_rounds WHERE demo_id = '" + id +
                       "') + (SELECT count(*) FROM replay_segments WHERE demo_id = '" + id +
                       "') + (SELECT count(*) FROM replay_events WHERE demo_id = '" + id +
                       "') + (SELECT count(*) FROM replay_findings WHERE demo_id = '" + id + "')");
  }

  int64_t StoredBytes(const std::string& owner) {
    auto lease = server_->db->Acquire(ctx_);
    EXPECT_TRUE(lease.ok());
    auto usage = ReadAccountUsage(ctx_, *server_, **lease, owner);
    EXPECT_TRUE(usage.ok());
    return usage.ok() ? usage->storage_bytes : -1;
  }

  std::map<std::string, std::string> WorkerEnv() { return {{"DATABASE_URL", db_->url()}, {"SERVICE_MODE", "worker"}}; }

  ContextPtr ctx_ = Context::Background();
};

// Frame times are strictly increasing: nothing repeated, nothing out of order.
void ExpectIncreasing(const json& items, const char* what) {
  for (size_t i = 1; i < items.size(); ++i) {
    ASSERT_GT(items[i]["ms"].get<int64_t>(), items[i - 1]["ms"].get<int64_t>()) << what << " at " << i;
  }
}

TEST_F(PipelineTest, AMatchUploadedInPartsIsParsedPublishedAndRead) {
  StartApi({});
  const std::string& bytes = ForgedMatch();
  ASSERT_GT(bytes.size(), 2 * kPartSize) << "the test wants an upload of several parts";
  std::string me = SignedIn("alice");
  std::string id = Upload(me, "request-forged-1", bytes);
  std::string junk = QueueDemo("alice", "request-junk-01", std::string(4096, 'x'));
  // What an attempt killed mid-run left behind: its staged run is removed when the demo is claimed again.
  std::string orphan = "demos/" + id + "/replay/" + crypto::Token() + "/1/0.json.gz";
  objstore::StringReader stale("stale");
  ASSERT_TRUE(server_->s3->Put(ctx_, orphan, "application/gzip", stale, 5).ok());
  testing::Service worker(WorkerEnv());
  int last_progress = 0;
  bool shrank = false;
  auto until = std::chrono::steady_clock::now() + 300s;
  std::string status;
  while (std::chrono::steady_clock::now() < until && status != "ready" && status != "failed" &&
         status != "duplicate") {
    std::string row = db_->Scalar("SELECT status || '/' || progress FROM demos WHERE id = '" + id + "'");
    status = row.substr(0, row.find('/'));
    int progress = std::stoi(row.substr(row.find('/') + 1));
    shrank = shrank || progress < last_progress;
    last_progress = progress;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(status, "ready") << worker.Output();
  EXPECT_FALSE(shrank) << "progress went backwards";
  EXPECT_EQ(PublishedRuns(id), StoredRuns(id));
  EXPECT_FALSE(server_->s3->store().HeadObject(ctx_, orphan).ok());

  // The same file uploaded again ends as the duplicate of the first, its objects removed.
  std::string copy = Upload(me, "request-forged-2", bytes);
  EXPECT_EQ(WaitForStatus(copy, {"ready", "failed", "retrying", "duplicate"}, 120s), "duplicate");
  EXPECT_EQ(db_->Scalar("SELECT duplicate_of FROM demos WHERE id = '" + copy + "'"), id);
  // The status is committed first; the job removes the copy's objects before it ends.
  EXPECT_EQ(WaitForParseJob(copy, 60s), "completed/1");
  EXPECT_TRUE(Keys("demos/" + copy + "/").empty());
  // A file that is no demo is retried, then failed for good.
  EXPECT_EQ(WaitForStatus(junk, {"failed"}, 120s), "failed");
  EXPECT_EQ(db_->Scalar("SELECT error FROM demos WHERE id = '" + junk + "'"), "解析失败。请检查文件是否为完整的 CS2 Demo 后重试");
  EXPECT_EQ(WaitForParseJob(junk, 30s), "discarded/3");

  auto match = json::parse(Call("GET", "/api/demos/" + id + "/match", me).body);
  ASSERT_TRUE(match.contains("rounds")) << match.dump().substr(0, 500);
  // The forged match (seed 7) is won 13:8: its 21 rounds, the last with the final score.
  ASSERT_EQ(match["rounds"].size(), 21u);
  EXPECT_EQ(match["rounds"][20]["ct"].get<int>() + match["rounds"][20]["t"].get<int>(), 21);
  EXPECT_EQ(db_->Scalar("SELECT count(*) FROM replay_rounds WHERE demo_id = '" + id + "'"),
            std::to_string(match["rounds"].size()));
  EXPECT_EQ(db_->Scalar("SELECT progress::text || review_version::text || (replay_bytes > 0)::text FROM demos WHERE id = '" +
                        id + "'"),
            "1005true");

  // A round long enough for several segments, read whole and in windows.
  int n = 0;
  for (const auto& r : match["rounds"]) {
    if (r["end"].get<int64_t>() - r["start"].get<int64_t>() > 40000) {
      n = r["number"];
      break;
    }
  }
  ASSERT_GT(n, 0) << "no round of the forged match lasts over 40 s";
  std::string round_path = "/api/demos/" + id + "/rounds/" + std::to_string(n);
  auto whole = json::parse(Call("GET", round_path, me).body);
  ASSERT_GT(whole["frames"].size(), 100u);
  ExpectIncreasing(whole["frames"], "frames");
  EXPECT_FALSE(whole["events"].empty());
  int64_t start = whole["start"];
  auto seams = db_->Scalar("SELECT min(to_ms) FROM replay_segments WHERE demo_id = '" + id +
                           "' AND round = " + std::to_string(n));
  int64_t seam = std::stoll(seams);

  // Five seconds inside the first segment: all of its frames, only the events of the window.
  int64_t from = start + 5000, to = start + 10000;
  auto small = json::parse(
      Call("GET", round_path + "?from=" + std::to_string(from) + "&to=" + std::to_string(to), me).body);
  ASSERT_TRUE(small["frames"].is_array()) << small.dump().substr(0, 300);
  EXPECT_LT(small["frames"].size(), whole["frames"].size());
  EXPECT_LE(small["frames"].front()["ms"].get<int64_t>(), from);
  EXPECT_GE(small["frames"].back()["ms"].get<int64_t>(), seam);
  for (const auto& e : small["events"]) {
    EXPECT_GE(e["ms"].get<int64_t>(), from);
    EXPECT_LE(e["ms"].get<int64_t>(), to);
  }

  // Across the first seam: each frame once, and every frame of the round in that span.
  auto spanning = json::parse(Call("GET", round_path + "?from=" + std::to_string(seam - 2000) +
                                              "&to=" + std::to_string(seam + 2000), me)
                                  .body);
  ExpectIncreasing(spanning["frames"], "frames");
  int64_t first = spanning["frames"].front()["ms"], last = spanning["frames"].back()["ms"];
  EXPECT_GT(last, seam + 2000);
  size_t in_span = 0;
  for (const auto& f : whole["frames"]) in_span += f["ms"] >= first && f["ms"] <= last;
  EXPECT_EQ(in_span, spanning["frames"].size());
  // A trail cut by the seam comes back once, its points a stretch of the whole trail in order.
  std::map<std::string, json> whole_trails;
  for (const auto& trail : whole["trails"]) whole_trails[trail["id"]] = trail["points"];
  std::set<std::string> trail_ids;
  for (const auto& trail : spanning["trails"]) {
    EXPECT_TRUE(trail_ids.insert(trail["id"]).second) << trail["id"];
    const json& all = whole_trails[trail["id"]];
    const json& part = trail["points"];
    EXPECT_NE(std::search(all.begin(), all.end(), part.begin(), part.end()), all.end()) << trail["id"];
  }

  auto events = json::parse(Call("GET", round_path + "?eventsOnly=1", me).body);
  EXPECT_EQ(events, whole["events"]);

  auto findings = json::parse(Call("GET", "/api/demos/" + id + "/findings", me).body);
  EXPECT_EQ(findings["reviewStatus"], "ready");
  EXPECT_FALSE(findings["highlights"].empty());
  EXPECT_TRUE(findings["advice"].is_array());
  EXPECT_FALSE(findings["performance"].is_null());
  EXPECT_EQ(findings["performance"]["rounds"], match["rounds"].size());

  // A stale review is refreshed over the stored replay and ends where a fresh parse did.
  std::string advice_before =
      db_->Scalar("SELECT count(*) FROM replay_findings WHERE demo_id = '" + id + "' AND kind = 'advice'");
  std::string highlights_before =
      db_->Scalar("SELECT count(*) FROM replay_findings WHERE demo_id = '" + id + "' AND kind = 'highlight'");
  db_->Exec("UPDATE demos SET review_version = 4 WHERE id = '" + id + "'");
  db_->Exec("DELETE FROM replay_findings WHERE demo_id = '" + id + "' AND kind = 'advice'");
  EXPECT_EQ(json::parse(Call("GET", "/api/demos/" + id + "/findings", me).body)["reviewStatus"], "stale");
  EXPECT_EQ(Call("POST", "/api/demos/" + id + "/refresh-review", me).status, 204);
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
  EXPECT_EQ(WaitForStatus(id, {""}, 60s), "");
  EXPECT_EQ(ReplayRows(id), "0");
  EXPECT_TRUE(Keys("demos/" + id + "/").empty());
}

// The parse reads the copy while it is being written: an object shorter or
// longer than the recorded size still ends with the size error, not with
// whatever the parse made of the bytes it saw.
TEST_F(PipelineTest, AnObjectOfAnotherSizeThanRecordedFailsWithTheSizeError) {
  StartApi({});
  SignedIn("alice");
  std::vector<std::string> ids;
  for (int delta : {1, -1}) {
    std::string id = QueueDemo("alice", "request-size" + std::to_string(delta), ForgedMatch());
    db_->Exec("UPDATE demos SET bytes = bytes + (" + std::to_string(delta) + ") WHERE id = '" + id + "'");
    db_->Exec("UPDATE queue_jobs SET max_attempts = 1 WHERE args->>'id' = '" + id + "'");
    ids.push_back(id);
  }
  testing::Service worker(WorkerEnv());
  for (const auto& id : ids) {
    EXPECT_EQ(WaitForStatus(id, {"ready", "failed", "duplicate"}, 300s), "failed") << worker.Output();
    EXPECT_EQ(db_->Scalar("SELECT error FROM demos WHERE id = '" + id + "'"), ParseFailedMessage());
    EXPECT_EQ(WaitForParseJob(id, 60s), "discarded/1");
    EXPECT_NE(db_->Scalar("SELECT errors::text FROM queue_jobs WHERE args->>'id' = '" + id + "'").find("原文件大小不一致"),
              std::string::npos);
    EXPECT_EQ(ReplayRows(id), "0");
    EXPECT_EQ(Keys("demos/" + id + "/"), std::vector<std::string>{"demos/" + id + "/original.dem"});
  }
}

TEST_F(PipelineTest, ADemoDeletedWhileItParsesLeavesNothingBehind) {
  StartApi({});
  std::string me = SignedIn("alice");
  std::string id = QueueDemo("alice", "request-deleted", ForgedMatch());
  testing::Service worker(WorkerEnv());
  ASSERT_FALSE(WaitForStagedObjects(id, 120s).empty()) << worker.Output();
  EXPECT_EQ(Call("DELETE", "/api/demos/" + id, me).status, 204);
  EXPECT_EQ(WaitForStatus(id, {""}, 120s), "");
  // The parse sees the demo gone and ends quietly, without a retry.
  EXPECT_EQ(WaitForParseJob(id, 120s), "completed/1") << worker.Output();
  EXPECT_EQ(ReplayRows(id), "0");
  EXPECT_EQ(Keys("demos/" + id + "/"), std::vector<std::string>{});
}

TEST_F(PipelineTest, AQuotaExceededOnlyByTheReplayFailsWithoutRetry) {
  StartApi({});
  const std::string& bytes = ForgedMatch();
  SignedIn("alice");
  std::string id = QueueDemo("alice", "request-quota", bytes);
  int64_t before = StoredBytes("alice");
  ASSERT_EQ(before, static_cast<int64_t>(bytes.size()));
  // Room for the file and a little more, but not for its replay.
  auto env = WorkerEnv();
  env["APP_MODE"] = "public";
  env["MAX_STORAGE_BYTES_PER_USER"] = std::to_string(bytes.size() + 4096);
  testing::Service worker(env);
  EXPECT_EQ(WaitForStatus(id, {"ready", "failed"}, 300s), "failed") << worker.Output();
  EXPECT_EQ(db_->Scalar("SELECT error FROM demos WHERE id = '" + id + "'"), kMsgStorageFull);
  EXPECT_EQ(WaitForParseJob(id, 60s), "cancelled/1");
  EXPECT_EQ(StoredBytes("alice"), before);
  EXPECT_EQ(ReplayRows(id), "0");
  EXPECT_EQ(Keys("demos/" + id + "/"), std::vector<std::string>{"demos/" + id + "/original.dem"});
}

TEST_F(PipelineTest, AParseWhoseWorkerWasKilledIsRescuedAndLeavesNoOrphans) {
  StartApi({});
  SignedIn("alice");
  std::string id = QueueDemo("alice", "request-killed", ForgedMatch());
  std::set<std::string> killed_runs;
  {
    testing::Service doomed(WorkerEnv());
    auto staged = WaitForStagedObjects(id, 120s);
    ASSERT_FALSE(staged.empty()) << doomed.Output();
    doomed.process().Signal(SIGKILL);
    ASSERT_TRUE(doomed.process().Wait(10s).has_value());
    for (const auto& key : staged) killed_runs.insert(RunOf(key));
  }
  EXPECT_EQ(db_->Scalar("SELECT status FROM demos WHERE id = '" + id + "'"), "parsing");
  testing::Service worker(WorkerEnv());
  EXPECT_EQ(WaitForStatus(id, {"ready", "failed"}, 300s), "ready") << worker.Output();
  EXPECT_EQ(WaitForParseJob(id, 60s), "completed/2");
  auto published = PublishedRuns(id);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(killed_runs.count(*published.begin()), 0u);
  EXPECT_EQ(StoredRuns(id), published);
}

// A parse job run in this process, as a worker would run it.
jobs::JobOutcome RunJob(Server& s, const ContextPtr& ctx, const std::string& id, int attempt = 1) {
  jobs::Job job;
  job.id = 1;
  job.kind = "parse_demo";
  job.args = {{"id", id}};
  job.attempt = attempt;
  job.max_attempts = 3;
  return ParseDemoJob(s, ctx, job);
}

TEST_F(PipelineTest, OnlyTheNewestRunOfADemoPublishesAndNoRunRemovesAnothersStaging) {
  StartApi({});
  SignedIn("alice");
  std::string id = QueueDemo("alice", "request-two-runs", ForgedMatch());
  std::optional<jobs::JobOutcome> older;
  std::thread first([&] { older = RunJob(*server_, ctx_, id); });
  auto staged = WaitForStagedObjects(id, 120s);
  ASSERT_FALSE(staged.empty());
  std::string older_run = RunOf(staged.front());
  // A newer run claims the demo (as a retry after an uncounted interruption
  // would) and stages a segment of its own.
  std::string newer_run = crypto::Token();
  db_->Exec("UPDATE demos SET parse_run = '" + newer_run + "' WHERE id = '" + id + "'");
  std::string newer_key = "demos/" + id + "/replay/" + newer_run + "/1/0.json.gz";
  objstore::StringReader body("x");
  ASSERT_TRUE(server_->s3->Put(ctx_, newer_key, "application/gzip", body, 1).ok());
  first.join();
  ASSERT_TRUE(older.has_value());
  EXPECT_EQ(older->kind(), jobs::JobOutcome::Kind::kSuccess) << older->status().ToString();
  EXPECT_EQ(db_->Scalar("SELECT status FROM demos WHERE id = '" + id + "'"), "parsing") << "the older run published";
  EXPECT_EQ(ReplayRows(id), "0");
  EXPECT_EQ(StoredRuns(id), std::set<std::string>{newer_run}) << "the older run left its staging or removed the newer";

  // The newest run publishes; runs that can no longer publish are cleared away.
  auto newest = RunJob(*server_, ctx_, id);
  EXPECT_EQ(newest.kind(), jobs::JobOutcome::Kind::kSuccess) << newest.status().ToString();
  EXPECT_EQ(db_->Scalar("SELECT status FROM demos WHERE id = '" + id + "'"), "ready");
  auto published = PublishedRuns(id);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published.count(older_run) + published.count(newer_run), 0u);
  EXPECT_EQ(StoredRuns(id), published);
}

TEST_F(PipelineTest, AnInterruptedAttemptLeavesTheStatusToTheNextAttempt) {
  StartApi({});
  SignedIn("alice");
  std::string id = QueueDemo("alice", "request-interrupted", ForgedMatch());
  auto job_ctx = Context::WithCancel(ctx_);
  std::optional<jobs::JobOutcome> outcome;
  std::thread run([&] { outcome = RunJob(*server_, job_ctx, id); });
  ASSERT_FALSE(WaitForStagedObjects(id, 120s).empty());
  job_ctx->Cancel();  // shutdown or a lost liveness session
  run.join();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->kind(), jobs::JobOutcome::Kind::kError);
  EXPECT_EQ(db_->Scalar("SELECT status || '/' || error FROM demos WHERE id = '" + id + "'"), "parsing/");
  EXPECT_TRUE(Keys("demos/" + id + "/replay/").empty()) << "an interrupted run still removes its staging";

  // A run that fails (not interrupted) on its last attempt does record it.
  db_->Exec("UPDATE demos SET bytes = bytes + 1 WHERE id = '" + id + "'");
  auto failed = RunJob(*server_, ctx_, id, 3);
  EXPECT_EQ(failed.kind(), jobs::JobOutcome::Kind::kError);
  EXPECT_EQ(db_->Scalar("SELECT status || '/' || error FROM demos WHERE id = '" + id + "'"),
            std::string("failed/") + ParseFailedMessage());
}


// Installs the parse job's publish seam for one scope.
class PublishCommitHook {
 public:
  explicit PublishCommitHook(std::function<void(pg::Tx&)> hook) { SetPublishCommitHookForTesting(std::move(hook)); }
  ~PublishCommitHook() { SetPublishCommitHookForTesting({}); }
  PublishCommitHook(const PublishCommitHook&) = delete;
  PublishCommitHook& operator=(const PublishCommitHook&) = delete;
};

// Ends the server process behind `tx` from the test's own connection and
// waits until it is gone: the job's COMMIT then finds its connection cut.
void CutConnection(const testing::TempDatabase& db, pg::Tx& tx) {
  auto pid = tx.QueryRow(Context::Background(), "SELECT pg_backend_pid()");
  ASSERT_TRUE(pid.ok()) << pid.status().ToString();
  EXPECT_EQ(db.Scalar("SELECT pg_terminate_backend(" + std::to_string(pid->Int64(0)) + ", 10000)"), "t");
}

TEST_F(PipelineTest, ACommitWithoutAnAnswerRemovesTheStagingOnlyWhenNothingWasPublished) {
  StartApi({});
  struct Case {
    const char* name;
    bool committed;  // the COMMIT took effect before the connection was cut
    const char* owner;  // one each: the same file twice would be a duplicate
  };
  for (const Case c : {Case{"cut before the commit", false, "alice"}, Case{"committed, answer lost", true, "bob"}}) {
    SCOPED_TRACE(c.name);
    std::string me = SignedIn(c.owner);
    std::string id = QueueDemo(c.owner, "request-lost-commit", ForgedMatch());
    jobs::JobOutcome outcome = jobs::JobOutcome::Success();
    {
      PublishCommitHook hook([&](pg::Tx& tx) {
        if (c.committed) {
          auto done = tx.connection().Exec(Context::Background(), "COMMIT");
          ASSERT_TRUE(done.ok()) << done.status().ToString();
        }
        CutConnection(*db_, tx);
      });
      outcome = RunJob(*server_, ctx_, id);
    }
    if (!c.committed) {
      EXPECT_EQ(outcome.kind(), jobs::JobOutcome::Kind::kError);
      EXPECT_EQ(db_->Scalar("SELECT status || '/' || (error <> '')::text FROM demos WHERE id = '" + id + "'"),
                "retrying/true");
      EXPECT_EQ(ReplayRows(id), "0");
      EXPECT_TRUE(Keys("demos/" + id + "/replay/").empty()) << "unpublished staging was left behind";
      // The next attempt publishes as usual.
      auto retried = RunJob(*server_, ctx_, id, 2);
      EXPECT_EQ(retried.kind(), jobs::JobOutcome::Kind::kSuccess) << retried.status().ToString();
    } else {
      EXPECT_EQ(outcome.kind(), jobs::JobOutcome::Kind::kSuccess) << outcome.status().ToString();
    }
    EXPECT_EQ(db_->Scalar("SELECT status FROM demos WHERE id = '" + id + "'"), "ready");
    auto published = PublishedRuns(id);
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(StoredRuns(id), published) << "published segments were removed, or staging was left";
    // The replay reads back, segments included.
    auto match = json::parse(Call("GET", "/api/demos/" + id + "/match", me).body);
    ASSERT_TRUE(match.contains("rounds")) << match.dump().substr(0, 300);
    ASSERT_FALSE(match["rounds"].empty());
    auto round = Call("GET", "/api/demos/" + id + "/rounds/" + std::to_string(match["rounds"][0]["number"].get<int>()), me);
    ASSERT_EQ(round.status, 200) << round.body.substr(0, 300);
    EXPECT_FALSE(json::parse(round.body)["frames"].empty());
  }
}

TEST_F(PipelineTest, AnExceptionLateInTheJobStillEndsItAndCleansUp) {
  std::string work = std::filesystem::temp_directory_path() / ("parse-work-" + crypto::Token().substr(0, 10));
  StartApi({{"WORK_DIR", work}});
  SignedIn("alice");
  std::string id = QueueDemo("alice", "request-throws", ForgedMatch());
  jobs::JobOutcome outcome = jobs::JobOutcome::Success();
  bool copied = false;
  {
    PublishCommitHook hook([&](pg::Tx&) {
      // The temporary copy and the staging exist when the job throws.
      copied = std::filesystem::exists(work) && !std::filesystem::is_empty(work);
      throw std::runtime_error("thrown while publishing");
    });
    outcome = RunJob(*server_, ctx_, id, 3);
  }
  EXPECT_TRUE(copied);
  EXPECT_EQ(outcome.kind(), jobs::JobOutcome::Kind::kError);
  EXPECT_NE(outcome.status().message().find("thrown while publishing"), std::string::npos) << outcome.status().ToString();
  EXPECT_EQ(db_->Scalar("SELECT status || '/' || error FROM demos WHERE id = '" + id + "'"),
            std::string("failed/") + ParseFailedMessage());
  EXPECT_EQ(ReplayRows(id), "0");
  EXPECT_TRUE(Keys("demos/" + id + "/replay/").empty()) << "the staging was left behind";
  EXPECT_TRUE(std::filesystem::is_empty(work)) << "the temporary copy was left behind";
  std::filesystem::remove_all(work);
}

}  // namespace
}  // namespace korvane::app
