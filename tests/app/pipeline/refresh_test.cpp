// Roster and visual refresh of replays published by an older generation: the
// forged full match is parsed and published, then made to look older, and
// the refresh jobs bring it back, changing nothing else.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <tuple>

#include "app/api_fixture.h"
#include "app/forged_match.h"
#include "app/pipeline/parsed_demo.h"
#include "app/pipeline/refresh_jobs.h"
#include "platform/pg/pool.h"
#include "platform/s3/io.h"

namespace korvane::app {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Window = std::tuple<int, int64_t, int64_t>;  // round, from, to

class RefreshTest : public ApiFixture {
 protected:
  void SetUp() override {
    if (!testing::EnginesConfigured()) GTEST_SKIP() << "engines not configured; run scripts/test";
    ASSERT_GT(testing::ForgedFullMatch().size(), 1000000u) << "the forge did not make the full match";
    StartApi({{"WEB_3D_ENABLED", "true"}});
    me_ = SignedIn("alice");
  }

  std::string Parsed() { return testing::ParsedDemo(*server_, *db_, "alice", testing::ForgedFullMatch()); }

  void SetMatch(const std::string& id, const std::string& path, const json& value) {
    auto r = server_->db->Exec(ctx_, "UPDATE demos SET match = jsonb_set(match, $2::text[], $3::jsonb) WHERE id = $1",
                               {id, "{" + path + "}", value});
    ASSERT_TRUE(r.ok()) << r.status().ToString();
  }
  json Match(const std::string& id) { return json::parse(db_->Scalar("SELECT match FROM demos WHERE id = '" + id + "'")); }

  // Everything the refresh jobs must leave alone: rounds, events, findings.
  std::string Tables(const std::string& id) {
    return db_->Scalar(
        "SELECT md5(concat((SELECT string_agg(number || meta::text, ',' ORDER BY number) FROM replay_rounds WHERE "
        "demo_id = '" + id + "'), (SELECT string_agg(id || data::text, ',' ORDER BY id) FROM replay_events WHERE "
        "demo_id = '" + id + "'), (SELECT string_agg(kind || id || data::text, ',' ORDER BY kind, id) FROM "
        "replay_findings WHERE demo_id = '" + id + "')))");
  }

  std::map<Window, std::string> Segments(const std::string& id) {
    std::map<Window, std::string> out;
    auto rows = server_->db->Query(ctx_, "SELECT round, from_ms, to_ms, object_key FROM replay_segments WHERE demo_id = $1",
                                   {id});
    EXPECT_TRUE(rows.ok());
    for (const auto& r : *rows) out[{r.Int32(0), r.Int64(1), r.Int64(2)}] = r.Text(3);
    return out;
  }

  std::set<std::string> ReplayKeys(const std::string& id) {
    std::set<std::string> keys;
    EXPECT_TRUE(server_->s3->store()
                    .ForEachObject(ctx_, "demos/" + id + "/replay/",
                                   [&](const objstore::ListedObject& o) {
                                     keys.insert(o.key);
                                     return Status::OK();
                                   })
                    .ok());
    return keys;
  }

  std::string Object(const std::string& key) {
    auto body = server_->s3->Open(ctx_, key);
    if (!body.ok()) return "";
    auto all = objstore::ReadAll(**body);
    return all.ok() ? *all : "";
  }

  int QueuedJobs(const char* kind) {
    return std::stoi(db_->Scalar(std::string("SELECT count(*) FROM queue_jobs WHERE kind = '") + kind + "'"));
  }

  jobs::Job QueuedJob(const char* kind) {
    jobs::Job job;
    job.kind = kind;
    job.args = json::parse(db_->Scalar(std::string("SELECT args FROM queue_jobs WHERE kind = '") + kind + "'"));
    job.attempt = 1;
    job.max_attempts = 2;
    return job;
  }

  static jobs::Job Args(const char* kind, const std::string& id, const std::string& owner = "alice") {
    jobs::Job job;
    job.kind = kind;
    job.args = {{"id", id}, {"owner", owner}, {"version", kVisualVersion}};
    job.attempt = 1;
    job.max_attempts = 2;
    return job;
  }

  ContextPtr ctx_ = Context::Background();
  std::string me_;
};

TEST_F(RefreshTest, RosterRefreshRestoresNamesAndNothingElse) {
  std::string id = Parsed();
  json fresh = Match(id)["players"];
  ASSERT_GE(fresh.size(), 10u);
  // An older parse: other names, and a player the fresh parse does not know.
  json stale = fresh;
  for (size_t i = 0; i < stale.size(); ++i) stale[i]["name"] = "old-" + std::to_string(i);
  stale.push_back({{"id", "bot-99"}, {"name", "Keeper"}, {"side", "T"}});
  SetMatch(id, "players", stale);
  SetMatch(id, "rosterVersion", 0);
  json before = Match(id);
  std::string tables = Tables(id);

  for (int i = 0; i < 2; ++i) EXPECT_EQ(Call("POST", "/api/demos/" + id + "/refresh-roster", me_).status, 204);
  ASSERT_EQ(QueuedJobs("refresh_roster"), 1);
  jobs::Job job = QueuedJob("refresh_roster");
  EXPECT_EQ(job.args, (json{{"id", id}, {"owner", "alice"}, {"version", 1}}));
  EXPECT_EQ(RosterJob(*server_, ctx_, job).kind(), jobs::JobOutcome::Kind::kSuccess);

  json after = Match(id);
  json want = fresh;
  want.push_back(stale.back());  // kept, with its stored name
  EXPECT_EQ(after["players"], want);
  EXPECT_EQ(after["rosterVersion"], 1);
  for (json* m : {&before, &after}) {
    m->erase("players");
    m->erase("rosterVersion");
  }
  EXPECT_EQ(after, before);
  EXPECT_EQ(Tables(id), tables);

  // Done: a further request queues nothing, and a job that runs anyway changes nothing.
  db_->Exec("DELETE FROM queue_jobs");
  EXPECT_EQ(Call("POST", "/api/demos/" + id + "/refresh-roster", me_).status, 204);
  EXPECT_EQ(QueuedJobs("refresh_roster"), 0);
  std::string bob = SignedIn("bob");
  EXPECT_EQ(Call("POST", "/api/demos/" + id + "/refresh-roster", bob).status, 404);
}

TEST_F(RefreshTest, VisualRefreshSwapsEverySegmentAndMergesCoverage) {
  std::string id = Parsed();
  json original = Match(id);
  auto windows = Segments(id);
  std::map<Window, std::string> bytes;
  for (const auto& [w, key] : windows) bytes[w] = Object(key);
  // An older generation: fewer coverage names and one the fresh parse no longer writes.
  json coverage = json::object({{"legacy", "old observation"}});
  size_t kept = 0;
  for (auto& [k, v] : original["coverage"].items()) {
    if (kept++ % 2 == 0) coverage[k] = v;
  }
  std::string tables = Tables(id);
  SetMatch(id, "coverage", coverage);
  SetMatch(id, "visualVersion", 3);
  // Rounds of a generation before the economy was read, in their rows and in the match.
  db_->Exec("UPDATE replay_rounds SET meta = meta - 'economy' WHERE demo_id = '" + id + "'");
  db_->Exec("UPDATE demos SET match = jsonb_set(match, '{rounds}', (SELECT jsonb_agg(r - 'economy' ORDER BY i) FROM "
            "jsonb_array_elements(match->'rounds') WITH ORDINALITY AS x(r, i))) WHERE id = '" + id + "'");
  ASSERT_FALSE(Match(id)["rounds"][0].contains("economy"));
  // And kills stored before the assister was read.
  ASSERT_NE(db_->Scalar("SELECT count(*) FROM replay_events WHERE demo_id = '" + id + "' AND data ? 'assister'"), "0");
  db_->Exec("UPDATE replay_events SET data = data - 'assister' WHERE demo_id = '" + id + "'");
  // Such a replay still reads.
  auto old_round = Call("GET", "/api/demos/" + id + "/rounds/1", me_);
  ASSERT_EQ(old_round.status, 200) << old_round.body;
  EXPECT_FALSE(json::parse(old_round.body).contains("economy"));

  server_->site.web3d = false;
  auto off = Call("POST", "/api/demos/" + id + "/refresh-visuals", me_);
  EXPECT_EQ(off.status, 403);
  EXPECT_EQ(json::parse(off.body)["error"], kMsgWeb3dOff);
  server_->site.web3d = true;
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Call("POST", "/api/demos/" + id + "/refresh-visuals", me_).status, 204);
  ASSERT_EQ(QueuedJobs("refresh_replay_visuals"), 1);
  EXPECT_EQ(VisualJob(*server_, ctx_, QueuedJob("refresh_replay_visuals")).kind(), jobs::JobOutcome::Kind::kSuccess);

  auto swapped = Segments(id);
  ASSERT_EQ(swapped.size(), windows.size());
  std::set<std::string> keys;
  int64_t size = 0;
  for (const auto& [w, key] : swapped) {
    EXPECT_NE(key, windows[w]);
    EXPECT_EQ(Object(key), bytes[w]) << "the same parse writes the same segment";
    keys.insert(key);
    size += static_cast<int64_t>(bytes[w].size());
  }
  EXPECT_EQ(ReplayKeys(id), keys) << "the replaced objects are removed";
  EXPECT_EQ(db_->Scalar("SELECT replay_bytes FROM demos WHERE id = '" + id + "'"), std::to_string(size));

  json after = Match(id);
  json merged = original["coverage"];
  merged["legacy"] = "old observation";
  EXPECT_EQ(after["coverage"], merged);
  EXPECT_EQ(after["visualVersion"], kVisualVersion);
  // The economy is back in the match and in the round rows, and the kills
  // have their assister, as the parse wrote them.
  EXPECT_EQ(after["rounds"][0]["economy"]["ct"]["buy"], "pistol");
  for (json* m : {&original, &after}) {
    m->erase("coverage");
    m->erase("visualVersion");
  }
  EXPECT_EQ(after, original);
  EXPECT_EQ(Tables(id), tables);
  db_->Exec("DELETE FROM queue_jobs");
  EXPECT_EQ(Call("POST", "/api/demos/" + id + "/refresh-visuals", me_).status, 204);
  EXPECT_EQ(QueuedJobs("refresh_replay_visuals"), 0);
}

TEST_F(RefreshTest, SegmentsCutDifferentlyLeaveTheReplayAsItWas) {
  std::string id = Parsed();
  SetMatch(id, "visualVersion", 3);
  db_->Exec("UPDATE replay_segments SET to_ms = to_ms + 1 WHERE demo_id = '" + id +
            "' AND (round, from_ms) = (SELECT round, from_ms FROM replay_segments WHERE demo_id = '" + id +
            "' ORDER BY round, from_ms LIMIT 1)");
  auto windows = Segments(id);
  auto keys = ReplayKeys(id);
  json before = Match(id);
  auto outcome = VisualJob(*server_, ctx_, Args("refresh_replay_visuals", id));
  EXPECT_EQ(outcome.kind(), jobs::JobOutcome::Kind::kError);
  EXPECT_EQ(outcome.status().message(), kMsgSegmentsMismatch);
  EXPECT_EQ(Segments(id), windows);
  EXPECT_EQ(ReplayKeys(id), keys) << "the refresh's own uploads are removed";
  EXPECT_EQ(Match(id), before);
}

TEST_F(RefreshTest, ConcurrentRefreshesAndADeletionLeaveAConsistentReplay) {
  std::string id = Parsed();
  SetMatch(id, "visualVersion", 3);
  jobs::JobOutcome::Kind kinds[2];
  std::thread a([&] { kinds[0] = VisualJob(*server_, ctx_, Args("refresh_replay_visuals", id)).kind(); });
  std::thread b([&] { kinds[1] = VisualJob(*server_, ctx_, Args("refresh_replay_visuals", id)).kind(); });
  a.join();
  b.join();
  EXPECT_EQ(kinds[0], jobs::JobOutcome::Kind::kSuccess);
  EXPECT_EQ(kinds[1], jobs::JobOutcome::Kind::kSuccess);
  std::set<std::string> used;
  for (const auto& [w, key] : Segments(id)) used.insert(key);
  EXPECT_EQ(ReplayKeys(id), used) << "one run published, the other's uploads removed";
  EXPECT_EQ(Match(id)["visualVersion"], kVisualVersion);

  // Deleted while the refresh parses: nothing is published and its uploads go.
  SignedIn("bob");  // the same file again for alice would be her duplicate
  std::string other = testing::ParsedDemo(*server_, *db_, "bob", testing::ForgedFullMatch());
  SetMatch(other, "visualVersion", 3);
  auto windows = Segments(other);
  auto keys = ReplayKeys(other);
  jobs::JobOutcome::Kind kind{};
  std::thread job([&] { kind = VisualJob(*server_, ctx_, Args("refresh_replay_visuals", other, "bob")).kind(); });
  auto until = std::chrono::steady_clock::now() + 120s;
  while (ReplayKeys(other).size() == keys.size() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  db_->Exec("UPDATE demos SET deleted = true WHERE id = '" + other + "'");
  job.join();
  EXPECT_EQ(kind, jobs::JobOutcome::Kind::kSuccess);
  EXPECT_EQ(Segments(other), windows);
  EXPECT_EQ(ReplayKeys(other), keys);
}

}  // namespace
}  // namespace korvane::app
