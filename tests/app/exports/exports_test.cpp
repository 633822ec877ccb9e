// Exports end to end on the real PostgreSQL and store: the routes with their
// refusals, de-duplication, quota, retry, download, cancel and delete; the
// tactical job with stand-in render scripts for its faults; and the real
// renderer (Node, Chromium, FFmpeg) producing MP4 files checked by ffprobe.
//
// One forged full match is parsed once by an in-process worker and shared by
// every test; each test leaves no export running (TearDown cancels them).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "app/accounts/quota.h"
#include "app/api_fixture.h"
#include "app/forged_match.h"
#include "app/exports/export_spec.h"
#include "app/exports/render_tools.h"
#include "app/maintenance.h"
#include "app/library/storage.h"
#include "platform/jobs/client.h"
#include "platform/pg/pool.h"
#include "platform/pg/tx.h"
#include "platform/process.h"
#include "platform/s3/io.h"

namespace korvane::app {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::ErrorBody;
using testing::ReadFile;
using testing::SourcePath;

// Runs a program to its end and returns its standard output ("" on failure).
std::string Output(const std::vector<std::string>& argv) {
  std::string out = fs::temp_directory_path() / ("out-" + crypto::Token().substr(0, 10));
  ProcessOptions o;
  o.argv = argv;
  o.stdout_path = out;
  auto p = Process::Start(o);
  std::string text;
  if (p.ok() && p->Wait(120s) == 0) text = ReadFile(out);
  fs::remove(out);
  return text;
}

class ExportTest : public ::testing::Test {
 protected:
  struct Suite : SuiteService {
    std::string work_dir, scripts_dir, demo, alice, bob;
  };
  static inline Suite* suite_ = nullptr;
  static inline bool failed_start_ = false;

  static void Start() {
    failed_start_ = true;
    auto s = std::make_unique<Suite>();
    std::string root = fs::temp_directory_path() / ("export-test-" + crypto::Token().substr(0, 12));
    s->work_dir = root + "/work";
    s->scripts_dir = root + "/scripts";
    fs::create_directories(s->scripts_dir);
    ASSERT_TRUE(s->Open({{"WORK_DIR", s->work_dir},
                         {"NATIVE_EXPORT_ENABLED", "true"},
                         {"RECORDER_TOKEN", "recorder-secret"},
                         {"MAX_ACTIVE_EXPORTS_PER_USER", "100"},
                         {"RENDER_SCRIPT", SourcePath("scripts/render.mjs")},
                         {"DIST_DIR", SourcePath("web/dist")},
                         {"SERVICE_MODE", ""}}));
    s->alice = testing::SignedInCookie(*s->db, "alice");
    s->bob = testing::SignedInCookie(*s->db, "bob");

    // The forged full match, parsed by the in-process worker.
    s->demo = testing::ParsedForgedMatch(*s->server, *s->db, "alice", "r1", "forged match.dem");
    ASSERT_FALSE(s->demo.empty());
    suite_ = s.release();
    failed_start_ = false;
  }

  static void TearDownTestSuite() {
    if (!suite_) return;
    suite_->Close();
    fs::remove_all(fs::path(suite_->work_dir).parent_path());
    delete suite_;
    suite_ = nullptr;
  }

  void SetUp() override {
    if (!testing::EnginesConfigured()) GTEST_SKIP() << "engines not configured; run scripts/test";
    if (!suite_ && !failed_start_) Start();
    ASSERT_NE(suite_, nullptr) << "the shared match could not be prepared";
    server().render_script = SourcePath("scripts/render.mjs");
    server().quota.active_exports = 100;
  }

  // Stops whatever export work a test left: every unfinished export job, and
  // every active export becomes cancelled.
  void TearDown() override {
    if (!suite_) return;
    auto tx = pg::Tx::Begin(ctx_, *server().db);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(server().jobs->CancelMatching(ctx_, *tx, {"export_tactical", "dispatch_native"}, json::object()).ok());
    ASSERT_TRUE(tx->Exec(ctx_, std::string("UPDATE exports SET status = 'cancelled', fingerprint = 'cancelled:' || id "
                                           "WHERE status IN ") + kActiveExportStatusesSql)
                    .ok());
    ASSERT_TRUE(tx->Commit(ctx_).ok());
    WaitNoRunningExportJob();
  }

  Server& server() { return *suite_->server; }
  testing::TempDatabase& db() { return *suite_->db; }
  const std::string& demo() { return suite_->demo; }
  const std::string& alice() { return suite_->alice; }

  testing::HttpResult Call(const std::string& method, const std::string& path, const std::string& body = "",
                           const std::string& cookie = "") {
    return testing::Fetch(method, suite_->base + path,
                          {cookie.empty() ? suite_->alice : cookie, "X-Demo-Request: 1", "Content-Type: application/json"},
                          body);
  }

  // A stand-in render script with this body, run by the real Node.
  std::string StandIn(const std::string& body) {
    std::string path = suite_->scripts_dir + "/stand-in-" + crypto::Token().substr(0, 8) + ".mjs";
    std::ofstream(path) << "import fs from 'node:fs';\nconst dir = process.argv[2];\n" << body;
    return path;
  }

  // Enemy kills of the shared match in time order, optionally in one round.
  std::vector<std::string> Kills(size_t n, int round = 0) {
    std::string sql = "SELECT string_agg(id, ',' ORDER BY ms) FROM (SELECT id, ms FROM replay_events WHERE demo_id = '" +
                      demo() + "' AND kind = 'kill' AND coalesce(data->>'side', '') <> '' AND coalesce(data->>'targetSide', "
                      "'') <> '' AND data->>'side' <> data->>'targetSide'" +
                      (round ? " AND round = " + std::to_string(round) : "") + " ORDER BY ms LIMIT " + std::to_string(n) + ") k";
    std::string list = db().Scalar(sql);
    std::vector<std::string> ids;
    std::stringstream in(list);
    for (std::string id; std::getline(in, id, ',');) ids.push_back(id);
    return ids;
  }

  json Spec(const std::vector<std::string>& kills, json extra = json::object()) {
    json s = {{"mode", "tactical"}, {"view", "global"}, {"fps", 30}, {"width", 1280}, {"merged", true},
              {"before", 1000},     {"after", 500},     {"killIds", kills}};
    s.update(extra);
    return s;
  }

  std::string Create(const json& spec, int want = 202) {
    auto r = Call("POST", "/api/demos/" + demo() + "/exports", spec.dump());
    EXPECT_EQ(r.status, want) << r.body;
    if (r.status != 202) return "";
    return json::parse(r.body)["id"];
  }

  std::string Field(const std::string& id, const std::string& column) {
    return db().Scalar("SELECT " + column + " FROM exports WHERE id = '" + id + "'");
  }

  // Waits until the export's status is one of `done` (or the time is up) and returns it.
  std::string WaitStatus(const std::string& id, std::initializer_list<std::string> done, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    std::string status;
    while (std::chrono::steady_clock::now() < until) {
      status = Field(id, "status");
      if (std::find(done.begin(), done.end(), status) != done.end()) return status;
      std::this_thread::sleep_for(50ms);
    }
    return status;
  }

  // The latest tactical job of the export: "state/attempt".
  std::string Job(const std::string& id) {
    return db().Scalar("SELECT state || '/' || attempt FROM queue_jobs WHERE kind = 'export_tactical' AND args->>'id' = '" +
                       id + "' ORDER BY id DESC LIMIT 1");
  }
  std::string JobErrors(const std::string& id) {
    return db().Scalar("SELECT errors::text FROM queue_jobs WHERE kind = 'export_tactical' AND args->>'id' = '" + id +
                       "' ORDER BY id DESC LIMIT 1");
  }
  std::string WaitJobFinished(const std::string& id, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    std::string job;
    while (std::chrono::steady_clock::now() < until) {
      job = Job(id);
      std::string state = job.substr(0, job.find('/'));
      if (state == "completed" || state == "cancelled" || state == "discarded") return job;
      std::this_thread::sleep_for(50ms);
    }
    return job;
  }
  // Waits until no render runs: no job is in the running state and no work
  // folder is left (a cancelled job is marked at once but its worker takes
  // until the script has stopped). Returns how long that took.
  std::chrono::steady_clock::duration WaitNoRunningExportJob(std::chrono::seconds limit = 30s) {
    auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < t0 + limit &&
           (WorkEntries() != 0 ||
            db().Scalar("SELECT count(*) FROM queue_jobs WHERE kind = 'export_tactical' AND state = 'running'") != "0")) {
      std::this_thread::sleep_for(50ms);
    }
    return std::chrono::steady_clock::now() - t0;
  }

  std::vector<std::string> Keys(const std::string& prefix) {
    std::vector<std::string> keys;
    Status st = server().s3->store().ForEachObject(ctx_, prefix, [&](const objstore::ListedObject& o) {
      keys.push_back(o.key);
      return Status::OK();
    });
    EXPECT_TRUE(st.ok()) << st.ToString();
    return keys;
  }
  std::vector<std::string> ExportKeys(const std::string& id) { return Keys("demos/" + demo() + "/exports/" + id + "/"); }

  // Entries left in WORK_DIR; an entry and the lock file that holds it
  // (name + ".lock") count once, a lock file left without its entry counts.
  size_t WorkEntries() {
    std::error_code ec;
    if (!fs::exists(suite_->work_dir, ec)) return 0;
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(suite_->work_dir)) {
      std::string name = e.path().filename().string();
      bool lock = name.size() > 5 && name.compare(name.size() - 5, 5, ".lock") == 0;
      if (!lock || !fs::exists(e.path().parent_path() / name.substr(0, name.size() - 5), ec)) ++n;
    }
    return n;
  }

  ContextPtr ctx_ = Context::Background();
};

// --- Requests ---------------------------------------------------------------

TEST_F(ExportTest, CreateRefusesBadRequestsWithTheirMessages) {
  auto k = Kills(3);
  ASSERT_EQ(k.size(), 3u);
  std::string other_round_clutch = "clutch-" + k[0];
  struct Case {
    const char* what;
    json spec;
    int status;
    std::string message;
  };
  std::vector<Case> cases = {
      {"mode", Spec(k, {{"mode", "movie"}}), 400, kMsgExportMode},
      {"tactical view", Spec(k, {{"view", "pov"}}), 400, kMsgTacticalView},
      {"native view", Spec(k, {{"mode", "native"}, {"view", "global"}}), 400, kMsgNativeView},
      {"first person", Spec(k, {{"mode", "native"}, {"view", "pov"}, {"recording", {{"firstPerson", "drone"}}}}), 400,
       kMsgFirstPerson},
      {"radar", Spec(k, {{"mode", "native"}, {"view", "pov"}, {"recording", {{"radar", "some"}}}}), 400, kMsgRadar},
      {"size", Spec(k, {{"width", 2560}}), 400, kMsgSizeRate},
      {"rate", Spec(k, {{"fps", 120}}), 400, kMsgSizeRate},
      {"sources on tactical", Spec(k, {{"sources", {{{"demoId", "x"}, {"killIds", k}}, {{"demoId", "y"}, {"killIds", k}}}}}),
       400, kMsgMultiDemo},
      {"one source", Spec(k, {{"mode", "native"}, {"view", "pov"}, {"sources", {{{"demoId", "x"}, {"killIds", k}}}}}), 400,
       kMsgMultiDemo},
      {"first source not the path demo",
       Spec(k, {{"mode", "native"}, {"view", "pov"}, {"sources", {{{"demoId", "x"}, {"killIds", k}}, {{"demoId", "y"}, {"killIds", k}}}}}),
       400, kMsgMultiDemo},
      {"native sources not merged",
       Spec(k, {{"mode", "native"}, {"view", "pov"}, {"merged", false},
                {"sources", {{{"demoId", "x"}, {"killIds", k}}, {{"demoId", "y"}, {"killIds", k}}}}}),
       400, kMsgMultiDemo},
      {"perspective", Spec(k, {{"perspective", "referee"}}), 400, kMsgPerspective},
      {"before out of range", Spec(k, {{"before", 15001}}), 400, kMsgSelectPadding},
      {"negative after", Spec(k, {{"after", -1}}), 400, kMsgSelectPadding},
      {"nothing selected", Spec({}), 400, kMsgSelectionCount},
      {"both formats", Spec(k, {{"selections", {{{"id", k[0]}, {"perspective", "killer"}}}}}), 400, kMsgSelectionCount},
      {"same selection twice",
       Spec({}, {{"killIds", nullptr}, {"selections", {{{"id", k[0]}, {"perspective", "killer"}}, {{"id", k[0]}, {"perspective", "killer"}}}}}),
       400, kMsgSameSelection},
      {"selection without perspective", Spec({}, {{"killIds", nullptr}, {"selections", {{{"id", k[0]}}}}}), 400,
       kMsgSelectionItem},
      {"victim of a clutch", Spec({}, {{"killIds", nullptr}, {"selections", {{{"id", other_round_clutch}, {"perspective", "victim"}}}}}),
       400, kMsgVictimClutch},
      {"unknown kill ids", Spec({"no-such-kill", k[0]}), 400, "选择中包含无效或重复的击杀"},
      {"unknown clutch", Spec({}, {{"killIds", nullptr}, {"selections", {{{"id", "clutch-999999"}, {"perspective", "killer"}}}}}),
       400, kMsgClutchNoClip},
      {"another player's kill", Spec(k, {{"player", "76561190000000000"}}), 400, kMsgFilterMismatch},
      {"outside the round filter", Spec(k, {{"rounds", {99}}}), 400, kMsgFilterMismatch},
      {"unknown key", Spec(k, {{"speed", 2}}), 400, kMsgInvalidBody},
      {"wrong type", Spec(k, {{"fps", "30"}}), 400, kMsgInvalidBody},
  };
  // 41 selections in all.
  json many = json::array();
  for (int i = 0; i < 41; ++i) many.push_back("k" + std::to_string(i));
  cases.push_back({"41 selections", Spec(many), 400, kMsgSelectionCount});
  // Sizes beyond 32 bits are sizes no mode offers; beyond 64 bits no integer at all.
  cases.push_back({"width 2^31", Spec(k, {{"width", int64_t{1} << 31}}), 400, kMsgSizeRate});
  cases.push_back({"fps 2^32 + 30", Spec(k, {{"fps", (int64_t{1} << 32) + 30}}), 400, kMsgSizeRate});
  cases.push_back({"fps below -2^31", Spec(k, {{"fps", -(int64_t{1} << 40)}}), 400, kMsgSizeRate});
  cases.push_back({"width 2^63", Spec(k, {{"width", uint64_t{1} << 63}}), 400, kMsgInvalidBody});
  // A NUL in a kill id would reach a jsonb column.
  cases.push_back({"NUL in a kill id", Spec({k[0] + std::string("\0", 1)}), 400, kMsgInvalidBody});
  cases.push_back({"NUL in a selection",
                   Spec({}, {{"killIds", nullptr}, {"selections", {{{"id", std::string("\0", 1) + k[0]}, {"perspective", "killer"}}}}}),
                   400, kMsgInvalidBody});
  // Two-selection request where both formats appear (killIds non-empty next to selections).
  cases[15].spec["killIds"] = k;
  cases[15].message = kMsgOneFormat;
  for (const auto& c : cases) {
    auto r = Call("POST", "/api/demos/" + demo() + "/exports", c.spec.dump());
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_EQ(r.body, ErrorBody(c.message)) << c.what;
  }
  EXPECT_EQ(db().Scalar("SELECT count(*) FROM exports"), "0");
}

TEST_F(ExportTest, CreateIsScopedToTheOwnersParsedLiveDemos) {
  auto k = Kills(1);
  // Another account's demo looks missing.
  auto other = Call("POST", "/api/demos/" + demo() + "/exports", Spec(k).dump(), suite_->bob);
  EXPECT_EQ(other.status, 404) << other.body;
  db().Exec("INSERT INTO demos (id, owner, request_id, name, source, bytes, object_key, status, deleted) VALUES "
            "('gone-demo', 'alice', 'r-gone', 'g.dem', '', 1, 'k', 'ready', true), "
            "('queued-demo', 'alice', 'r-queued', 'q.dem', '', 1, 'k2', 'queued', false)");
  auto gone = Call("POST", "/api/demos/gone-demo/exports", Spec(k).dump());
  EXPECT_EQ(gone.status, 404) << gone.body;
  auto queued = Call("POST", "/api/demos/queued-demo/exports", Spec(k).dump());
  EXPECT_EQ(queued.status, 409);
  EXPECT_NE(queued.body.find(kMsgNotParsed), std::string::npos);
  auto preview = Call("POST", "/api/demos/queued-demo/exports/preview", Spec(k).dump());
  EXPECT_EQ(preview.status, 409);
  EXPECT_NE(preview.body.find(kMsgPreviewNotParsed), std::string::npos);
  db().Exec("DELETE FROM demos WHERE id IN ('gone-demo', 'queued-demo')");
  EXPECT_EQ(db().Scalar("SELECT count(*) FROM exports"), "0");
}

TEST_F(ExportTest, PreviewPlansWithoutStoring) {
  auto forty = Kills(40);
  ASSERT_EQ(forty.size(), 40u) << "the forged match has fewer than 40 enemy kills";
  auto k = Kills(2);
  auto preview = [&](const json& spec) { return Call("POST", "/api/demos/" + demo() + "/exports/preview", spec.dump()); };
  struct Case {
    const char* what;
    json spec;
    int status;
    size_t clips;
  } cases[] = {
      {"40 kills", Spec(forty), 200, 40},
      {"before 15000", Spec(k, {{"before", 15000}}), 200, 2},
      {"before 15001", Spec(k, {{"before", 15001}}), 400, 0},
      {"killer and victim of one kill",
       Spec({}, {{"killIds", nullptr}, {"selections", {{{"id", k[0]}, {"perspective", "killer"}}, {{"id", k[0]}, {"perspective", "victim"}}}}}),
       200, 2},
      {"sources", Spec(k, {{"sources", {{{"demoId", demo()}, {"killIds", k}}}}}), 400, 0},
      {"no mode", Spec(k, {{"mode", ""}}), 400, 0},
  };
  for (const auto& c : cases) {
    auto r = preview(c.spec);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (r.status == 200) {
      EXPECT_EQ(json::parse(r.body).size(), c.clips) << c.what;
    }
  }
  auto both = json::parse(preview(cases[3].spec).body);
  EXPECT_EQ(both[0].value("perspective", ""), "");
  EXPECT_EQ(both[1].value("perspective", ""), "victim");
  auto many = Spec(forty);
  many["killIds"].push_back(k[1] + "0");
  auto over = preview(many);
  EXPECT_EQ(over.status, 400);
  EXPECT_NE(over.body.find(kMsgPreviewRequest), std::string::npos);
  EXPECT_EQ(db().Scalar("SELECT count(*) FROM exports"), "0");
}

TEST_F(ExportTest, ClutchesAndKillsFollowTheSelectionOrder) {
  // A stored clutch highlight of round 5 whose window lies inside the round.
  auto round = json::parse(db().Scalar("SELECT meta::text FROM replay_rounds WHERE demo_id = '" + demo() +
                                       "' AND number = 5"));
  int64_t start = round["start"].get<int64_t>() + 20000;
  auto r5 = Kills(1, 5);
  ASSERT_EQ(r5.size(), 1u);
  std::string clutch = "clutch-test-" + r5[0];
  json h = {{"id", clutch}, {"player", "76561190000000001"}, {"round", 5}, {"type", "clutch"}, {"label", "1v2 残局获胜"},
            {"window", {{"start", start}, {"end", start + 8000}, {"startTick", 4000}, {"opponents", 2}, {"outcome", "回合获胜"}}}};
  db().Exec("INSERT INTO replay_findings (demo_id, round, kind, id, ms, data) VALUES ('" + demo() + "', 5, 'highlight', '" +
            clutch + "', " + std::to_string(start) + ", '" + h.dump() + "')");
  auto r1 = Kills(2, 1);
  auto sel = [](const std::string& id, const char* p) { return json{{"id", id}, {"perspective", p}}; };
  json spec = Spec({}, {{"killIds", nullptr},
                        {"continuous", true},
                        {"selections", {sel(r1[0], "killer"), sel(clutch, "killer"), sel(r1[1], "killer")}}});
  auto preview = [&](const json& s) { return Call("POST", "/api/demos/" + demo() + "/exports/preview", s.dump()); };
  auto r = preview(spec);
  ASSERT_EQ(r.status, 200) << r.body;
  auto clips = json::parse(r.body);
  ASSERT_EQ(clips.size(), 3u);
  EXPECT_EQ(clips[0]["killIds"], json::array({r1[0]}));
  EXPECT_EQ(clips[1]["round"], 5);
  EXPECT_EQ(clips[1]["start"], start - 1000);  // the spec's padding around the clutch window
  EXPECT_EQ(clips[1]["end"], start + 8000 + 500);
  EXPECT_EQ(clips[2]["killIds"], json::array({r1[1]}));
  // Smart padding pads a clutch by 1.25 s and 1.6 s.
  json smart = spec;
  smart["smartPadding"] = true;
  auto smart_clips = json::parse(preview(smart).body);
  ASSERT_EQ(smart_clips.size(), 3u) << smart_clips.dump();
  EXPECT_EQ(smart_clips[1]["start"], start - 1250);
  EXPECT_EQ(smart_clips[1]["end"], start + 8000 + 1600);
  struct Case {
    const char* what;
    json extra;
    std::string message;
  } refusals[] = {
      {"clutch outside the round filter", {{"rounds", {1}}}, kMsgClutchFilter},
      {"weapon filter with a clutch", {{"weapon", "ak-47"}}, kMsgClutchFilter},
      {"other player's clutch", {{"player", "76561190000000002"}}, kMsgClutchFilter},
  };
  for (const auto& c : refusals) {
    json s2 = spec;
    s2.update(c.extra);
    auto refused = preview(s2);
    EXPECT_EQ(refused.status, 400) << c.what;
    EXPECT_EQ(refused.body, ErrorBody(c.message)) << c.what;
  }
  db().Exec("DELETE FROM replay_findings WHERE id = '" + clutch + "'");
}

TEST_F(ExportTest, IdenticalRequestsShareAnExportUntilItIsCancelled) {
  server().render_script = StandIn("process.stdin.on('end', () => process.exit(3));\nprocess.stdin.resume();\n");
  auto r1 = Kills(1, 1);
  auto r3 = Kills(1, 3);
  ASSERT_EQ(r1.size() + r3.size(), 2u);
  json spec = Spec({r1[0], r3[0]}, {{"perspective", "victim"}, {"rounds", {3, 1, 3}}});
  std::string first = Create(spec);
  ASSERT_FALSE(first.empty());
  auto stored = json::parse(Field(first, "spec::text"));
  EXPECT_EQ(stored["view"], "follow");                   // victims are followed
  EXPECT_EQ(stored["rounds"], json::array({1, 3}));      // sorted, no repeats
  EXPECT_FALSE(stored.contains("viewConfigId"));
  auto clips = json::parse(Field(first, "clips::text"));
  ASSERT_EQ(clips.size(), 2u);
  EXPECT_EQ(clips[0]["perspective"], "victim");
  EXPECT_EQ(db().Scalar("SELECT queue || '/' || max_attempts FROM queue_jobs WHERE kind = 'export_tactical' AND "
                        "args = jsonb_build_object('id', '" + first + "')"),
            "export/3");
  // The same clips and output under other words (padding alone differs) is the same export.
  EXPECT_EQ(Create(spec), first);
  EXPECT_EQ(WaitStatus(first, {"exporting"}, 30s), "exporting");
  EXPECT_EQ(Create(spec), first);

  auto list = json::parse(Call("GET", "/api/exports").body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["demoName"], "forged match.dem");
  EXPECT_EQ(list[0]["files"], json::array());
  EXPECT_FALSE(list[0].contains("error"));
  EXPECT_EQ(Call("GET", "/api/exports", "", suite_->bob).body, "[]\n");

  EXPECT_EQ(Call("POST", "/api/exports/" + first + "/cancel").status, 204);
  EXPECT_EQ(Call("POST", "/api/exports/" + first + "/cancel").status, 204);
  EXPECT_EQ(Field(first, "status"), "cancelled");
  EXPECT_EQ(Field(first, "fingerprint"), "cancelled:" + first);
  EXPECT_EQ(WaitJobFinished(first, 20s).substr(0, 9), "cancelled");
  std::string second = Create(spec);
  EXPECT_NE(second, first);
  EXPECT_EQ(json::parse(Call("GET", "/api/exports").body)[0]["id"], second);  // newest first
  EXPECT_EQ(Call("POST", "/api/exports/" + second + "/cancel", "", suite_->bob).status, 404);
}

TEST_F(ExportTest, ActiveExportsAreLimitedPerAccount) {
  server().render_script = StandIn("process.stdin.on('end', () => process.exit(3));\nprocess.stdin.resume();\n");
  server().quota.active_exports = 1;
  auto k = Kills(2);
  std::string first = Create(Spec({k[0]}));
  auto over = Call("POST", "/api/demos/" + demo() + "/exports", Spec({k[1]}).dump());
  EXPECT_EQ(over.status, 409);
  EXPECT_EQ(over.body, ErrorBody(kMsgTooManyExports));
  // An identical request is answered with the existing export, not counted again.
  EXPECT_EQ(Create(Spec({k[0]})), first);
  ASSERT_EQ(Call("POST", "/api/exports/" + first + "/cancel").status, 204);
  EXPECT_FALSE(Create(Spec({k[1]})).empty());
  // A retry is held to the same limit.
  db().Exec("UPDATE exports SET status = 'failed' WHERE id = '" + first + "'");
  auto retry = Call("POST", "/api/exports/" + first + "/retry");
  EXPECT_EQ(retry.status, 409);
  EXPECT_NE(retry.body.find(kMsgTooManyExports), std::string::npos);
}

TEST_F(ExportTest, RetryDownloadCancelAndDeleteFollowTheStatus) {
  server().render_script = StandIn("process.exit(9);\n");
  auto k = Kills(5);
  std::string id = Create(Spec({k[4]}, {{"merged", false}}));
  ASSERT_EQ(Call("POST", "/api/exports/" + id + "/cancel").status, 204);
  db().Exec("UPDATE exports SET status = 'failed', progress = 40, error = 'x', attempts = 2 WHERE id = '" + id + "'");
  EXPECT_EQ(Call("POST", "/api/exports/" + id + "/cancel").status, 409);  // failed has ended
  EXPECT_EQ(Call("POST", "/api/exports/" + id + "/retry").status, 204);
  // Reset and queued again; the worker may already have taken it up.
  EXPECT_EQ(Field(id, "CASE WHEN status IN ('queued', 'exporting', 'retrying') THEN 'active' END || '/' || "
                      "(progress <= 1 OR status = 'retrying') || '/' || attempts"),
            "active/true/0");
  EXPECT_EQ(db().Scalar("SELECT count(*) FROM queue_jobs WHERE kind = 'export_tactical' AND args->>'id' = '" + id + "'"), "2");
  auto again = Call("POST", "/api/exports/" + id + "/retry");
  EXPECT_EQ(again.status, 409);
  EXPECT_NE(again.body.find(kMsgRetryOnlyFailed), std::string::npos);
  auto del = Call("DELETE", "/api/exports/" + id);
  EXPECT_EQ(del.status, 409);
  EXPECT_NE(del.body.find(kMsgDeleteOnlyReady), std::string::npos);
  ASSERT_EQ(Call("POST", "/api/exports/" + id + "/cancel").status, 204);
  WaitNoRunningExportJob();

  // A ready export with two stored files.
  std::string prefix = "demos/" + demo() + "/exports/" + id + "/run/";
  for (const char* n : {"01", "02"}) {
    std::string content = std::string("video ") + n;
    objstore::StringReader body(content);
    ASSERT_TRUE(server().s3->Put(ctx_, prefix + n + ".mp4", "video/mp4", body, static_cast<int64_t>(content.size())).ok());
  }
  json output = {{{"name", "m-01.mp4"}, {"key", prefix + "01.mp4"}, {"bytes", 8}},
                 {{"name", "m-02.mp4"}, {"key", prefix + "02.mp4"}, {"bytes", 8}}};
  db().Exec("UPDATE exports SET status = 'ready', output = '" + output.dump() + "' WHERE id = '" + id + "'");
  struct Case {
    const char* file;
    int status;
    std::string body;
  } cases[] = {{"0", 400, json{{"error", "无效的文件编号"}}.dump()},
               {"x", 400, json{{"error", "无效的文件编号"}}.dump()},
               {"3", 404, json{{"error", "找不到该资源"}}.dump()}};
  for (const auto& c : cases) {
    auto r = Call("GET", "/api/exports/" + id + "/files/" + c.file);
    EXPECT_EQ(r.status, c.status) << c.file;
    EXPECT_EQ(r.body, c.body + "\n") << c.file;
  }
  auto two = Call("GET", "/api/exports/" + id + "/files/2");
  ASSERT_EQ(two.status, 200);
  std::string url = json::parse(two.body)["url"];
  EXPECT_NE(url.find("response-content-disposition"), std::string::npos);
  EXPECT_EQ(testing::Fetch("GET", url).body, "video 02");
  std::string inline_url = json::parse(Call("GET", "/api/exports/" + id + "/files/1?preview=1").body)["url"];
  EXPECT_EQ(inline_url.find("response-content-disposition"), std::string::npos);
  EXPECT_EQ(testing::Fetch("GET", inline_url).body, "video 01");
  EXPECT_EQ(json::parse(Call("GET", "/api/exports").body)[0]["files"], json::array({"m-01.mp4", "m-02.mp4"}));
  EXPECT_EQ(Call("GET", "/api/exports/" + id + "/files/1", "", suite_->bob).status, 404);

  auto cancel_ready = Call("POST", "/api/exports/" + id + "/cancel");
  EXPECT_EQ(cancel_ready.status, 409);
  EXPECT_NE(cancel_ready.body.find(kMsgCancelFinished), std::string::npos);
  EXPECT_EQ(Call("DELETE", "/api/exports/" + id).status, 204);
  EXPECT_EQ(Field(id, "count(*)"), "0");
  EXPECT_EQ(db().Scalar("SELECT count(*) FROM export_local_cleanup"), "0");  // tactical: nothing local
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!ExportKeys(id).empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(ExportKeys(id).empty());
  EXPECT_EQ(db().Scalar("SELECT state || '/' || max_attempts FROM queue_jobs WHERE kind = 'remove_cancelled_native_export' "
                        "AND args->>'prefix' = 'demos/" + demo() + "/exports/" + id + "/'"),
            "completed/5");
}

TEST_F(ExportTest, NativeExportsWaitForARecorderAndCancelByLease) {
  auto k = Kills(6);
  json native = Spec({k[5]}, {{"mode", "native"}, {"view", "pov"}, {"fps", 60}, {"width", 1920}, {"continuous", true},
                              {"recording", {{"firstPerson", "observer"}, {"voiceTeammates", false}}}});
  std::string id = Create(native);
  auto stored = json::parse(Field(id, "spec::text"));
  EXPECT_EQ(stored["continuous"], true);
  EXPECT_EQ(stored["recording"]["voiceTeammates"], false);
  EXPECT_FALSE(stored["recording"].contains("voiceOpponents"));
  EXPECT_EQ(db().Scalar("SELECT queue || '/' || max_attempts FROM queue_jobs WHERE kind = 'dispatch_native' AND "
                        "args->>'id' = '" + id + "'"),
            "record/3");
  // Same clips, other options: another export.
  json other = native;
  other["recording"]["radar"] = "pov";
  EXPECT_NE(Create(other), id);

  auto lease_hash = std::string(64, 'a');
  struct Case {
    const char* what;
    std::string set;
    std::string status_after;
    bool cleanup;
  } cases[] = {
      {"never claimed", "status = 'waiting_recorder'", "cancelled", false},
      {"claimed before, waiting again", "status = 'waiting_recorder', lease_token_hash = '\\x" + lease_hash + "'",
       "cancelled", true},
      {"recording, lease over", "status = 'recording', lease_until = now() - interval '1 minute', lease_token_hash = '\\x" +
                                    lease_hash + "'",
       "cancelled", true},
      {"recording, lease live", "status = 'recording', lease_until = now() + interval '5 minutes', lease_token_hash = '\\x" +
                                    lease_hash + "'",
       "cancelling", true},
  };
  for (const auto& c : cases) {
    std::string e = Create(native);
    ASSERT_FALSE(e.empty());
    db().Exec("UPDATE exports SET " + c.set + " WHERE id = '" + e + "'");
    EXPECT_EQ(Call("POST", "/api/exports/" + e + "/cancel").status, 204) << c.what;
    EXPECT_EQ(Field(e, "status"), c.status_after) << c.what;
    EXPECT_EQ(Field(e, "lease_until IS NULL"), c.status_after == "cancelled" ? "t" : "f") << c.what;
    // The dispatch job has either run (it only moves queued exports) or been cancelled; none is left to run.
    EXPECT_EQ(db().Scalar("SELECT state IN ('completed', 'cancelled') FROM queue_jobs WHERE kind = 'dispatch_native' "
                          "AND args->>'id' = '" + e + "'"),
              "t");
    std::string job = db().Scalar(
        "SELECT args->>'prefix' || '|' || max_attempts || '|' || (scheduled_at > now() + interval '5 minutes') FROM "
        "queue_jobs WHERE kind = 'remove_cancelled_native_export' AND args->>'prefix' LIKE '%/" + e + "/%'");
    EXPECT_EQ(job, c.cleanup ? "demos/" + demo() + "/exports/" + e + "/native-" + lease_hash.substr(0, 24) + "/|4|true" : "")
        << c.what;
    EXPECT_EQ(Call("POST", "/api/exports/" + e + "/cancel").status, 204) << c.what;
  }
  // A ready native export is deleted and listed once for the recorder's local clean-up.
  db().Exec("UPDATE exports SET status = 'ready' WHERE id = '" + id + "'");
  db().Exec("INSERT INTO export_local_cleanup (id) VALUES ('" + id + "')");
  EXPECT_EQ(Call("DELETE", "/api/exports/" + id).status, 204);
  EXPECT_EQ(db().Scalar("SELECT count(*) FROM export_local_cleanup WHERE id = '" + id + "'"), "1");
  EXPECT_EQ(Call("DELETE", "/api/exports/" + id).status, 404);
}

// --- The tactical job with stand-in render scripts ----------------------------

TEST_F(ExportTest, RenderFaultsBecomeRetriesThenAFailureAndLeaveNothing) {
  struct Case {
    const char* what;
    std::string script;
    std::string job_error;
    std::string progress;
  } cases[] = {
      {"garbage output, no file", "console.log('\\u0001\\u0002 garbage ' + 'x'.repeat(100));\nconsole.log('55%');\n",
       kMsgMp4Incomplete, "1"},
      {"non-zero exit", "for (const p of ['0', '1', '2']) console.log(p);\nconsole.error('chromium gone');\nprocess.exit(7);\n",
       "render process: exit status 7", "3"},
      {"31-byte file", "console.log('95');\nfs.writeFileSync(dir + '/01.mp4', Buffer.alloc(31));\n", kMsgMp4Incomplete,
       "91"},
  };
  auto k = Kills(10);
  int n = 6;
  for (const auto& c : cases) {
    server().render_script = StandIn(c.script);
    std::string id = Create(Spec({k[n++]}));
    EXPECT_EQ(WaitStatus(id, {"retrying", "failed"}, 30s), "retrying") << c.what;
    EXPECT_EQ(Field(id, "error"), kMsgExportRetrying) << c.what;
    EXPECT_EQ(Field(id, "progress"), c.progress) << c.what;
    // The queue records the attempt's error once the worker has returned.
    auto until = std::chrono::steady_clock::now() + 10s;
    while (JobErrors(id).find(c.job_error) == std::string::npos && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(JobErrors(id).find(c.job_error), std::string::npos) << c.what << ": " << JobErrors(id);
    if (n < 9) {  // no further attempts for these two
      ASSERT_EQ(Call("POST", "/api/exports/" + id + "/cancel").status, 204);
      WaitNoRunningExportJob();
      EXPECT_TRUE(ExportKeys(id).empty()) << c.what;
      EXPECT_EQ(WorkEntries(), 0u) << c.what;
    }
  }
  // The last case runs out of attempts (back-off 1 s, then 16 s).
  std::string last = db().Scalar("SELECT id FROM exports ORDER BY created_at DESC LIMIT 1");
  EXPECT_EQ(WaitStatus(last, {"failed"}, 60s), "failed");
  EXPECT_EQ(Field(last, "error"), kMsgTacticalFailed);
  EXPECT_EQ(WaitJobFinished(last, 10s), "discarded/3");
  EXPECT_TRUE(ExportKeys(last).empty());
  EXPECT_EQ(WorkEntries(), 0u);
  // The user sees the message, never the process error.
  auto list = json::parse(Call("GET", "/api/exports").body);
  EXPECT_EQ(list[0]["error"], kMsgTacticalFailed);
}

// A render that can make no progress ends its attempt soon, so that the one
// export queue moves on: the real script when FFmpeg dies in the middle of a
// clip, and any script that hangs without a word.
TEST_F(ExportTest, AStuckRenderFailsItsAttemptInsteadOfHoldingTheQueue) {
  std::string ffmpeg = suite_->scripts_dir + "/dying-ffmpeg";
  std::ofstream(ffmpeg) << "#!/bin/sh\nhead -c 300000 > /dev/null\nexit 1\n";
  fs::permissions(ffmpeg, fs::perms::owner_all);
  struct Case {
    const char* what;
    std::string script;
    std::string job_error;
  } cases[] = {
      {"FFmpeg exits mid-clip",
       "process.env.FFMPEG_BIN = '" + ffmpeg + "';\nawait import('" + SourcePath("scripts/render.mjs") + "');\n",
       "render process: exit status 1"},
      {"silent and hanging",
       "console.log('20');\nprocess.stdin.resume();\nprocess.on('SIGTERM', () => {});\nsetInterval(() => {}, 1000);\n",
       "render process: no output for 3.0 s"},
  };
  server().render_stall_limit = 3s;
  auto k = Kills(30);
  int n = 27;
  for (const auto& c : cases) {
    server().render_script = StandIn(c.script);
    std::string id = Create(Spec({k[n++]}, {{"before", 3000}}));
    EXPECT_EQ(WaitStatus(id, {"retrying", "failed"}, 45s), "retrying") << c.what << ": " << Field(id, "status");
    auto until = std::chrono::steady_clock::now() + 10s;
    while (JobErrors(id).find(c.job_error) == std::string::npos && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(JobErrors(id).find(c.job_error), std::string::npos) << c.what << ": " << JobErrors(id);
    ASSERT_EQ(Call("POST", "/api/exports/" + id + "/cancel").status, 204);
    WaitNoRunningExportJob();
    EXPECT_EQ(WorkEntries(), 0u) << c.what;
  }
  server().render_stall_limit = std::chrono::minutes(2);
}

// No export is left active with nothing behind it: a failure before the render
// on the last attempt fails the export, and one whose job is gone is failed
// by the maintenance loop.
TEST_F(ExportTest, AnExportNeverStaysActiveWithoutAJob) {
  db().Exec("INSERT INTO exports (id, demo_id, fingerprint, spec, clips, status) VALUES ('broken-clips', '" + demo() +
            "', 'f-broken', '{\"mode\": \"tactical\", \"merged\": true}', '{\"not\": \"a list\"}', 'queued')");
  db().Exec("INSERT INTO queue_jobs (kind, args, queue, max_attempts) VALUES ('export_tactical', "
            "'{\"id\": \"broken-clips\"}', 'export', 1)");
  EXPECT_EQ(WaitJobFinished("broken-clips", 20s), "discarded/1");
  EXPECT_EQ(Field("broken-clips", "status"), "failed");
  EXPECT_EQ(Field("broken-clips", "error"), kMsgTacticalFailed);

  struct Case {
    const char* id;
    const char* status;
    const char* job;  // the state of its job, or none
    const char* want;
  } cases[] = {
      {"stranded-exporting", "exporting", nullptr, "failed"},
      {"stranded-retrying", "retrying", "discarded", "failed"},
      {"stranded-queued", "queued", "cancelled", "failed"},
      {"waiting-for-its-job", "retrying", "retryable", "retrying"},
      {"native-waiting", "waiting_recorder", nullptr, "waiting_recorder"},
  };
  for (const auto& c : cases) {
    std::string mode = std::string(c.id) == "native-waiting" ? "native" : "tactical";
    db().Exec(std::string("INSERT INTO exports (id, demo_id, fingerprint, spec, clips, status) VALUES ('") + c.id +
              "', '" + demo() + "', 'f-" + c.id + "', '{\"mode\": \"" + mode + "\"}', '[]', '" + c.status + "')");
    if (c.job) {
      db().Exec(std::string("INSERT INTO queue_jobs (kind, args, queue, max_attempts, state, scheduled_at) VALUES "
                            "('export_tactical', '{\"id\": \"") + c.id + "\"}', 'export', 3, '" + c.job +
                "', now() + interval '1 hour')");
    }
  }
  ASSERT_TRUE(FailStrandedExports(server(), ctx_).ok());
  for (const auto& c : cases) {
    EXPECT_EQ(Field(c.id, "status"), c.want) << c.id;
    if (std::string(c.want) == "failed") {
      EXPECT_EQ(Field(c.id, "error"), kMsgTacticalFailed) << c.id;
    }
  }
}

// Deleting a demo stops its running render at once, as a cancel does.
TEST_F(ExportTest, DeletingADemoStopsItsRender) {
  // A copy of the shared match (its rows, pointing at the same segment
  // objects), so that the deletion's job takes nothing of the original.
  std::string copy = "copy-" + crypto::Token().substr(0, 8);
  db().Exec("INSERT INTO demos SELECT (jsonb_populate_record(NULL::demos, to_jsonb(d) || jsonb_build_object('id', '" +
            copy + "', 'request_id', '" + copy + "', 'sha256', NULL, 'object_key', 'demos/" + copy +
            "/original.dem'))).* FROM demos d WHERE id = '" + demo() + "'");
  for (const char* table : {"replay_rounds", "replay_segments", "replay_events", "replay_findings"}) {
    db().Exec(std::string("INSERT INTO ") + table + " SELECT (jsonb_populate_record(NULL::" + table +
              ", to_jsonb(t) || jsonb_build_object('demo_id', '" + copy + "'))).* FROM " + table +
              " t WHERE demo_id = '" + demo() + "'");
  }
  server().render_script = StandIn(
      "console.log('30');\nfs.writeFileSync(dir + '/01.mp4', Buffer.alloc(10000));\n"
      "process.stdin.on('end', () => process.exit(3));\nprocess.stdin.resume();\n");
  auto k = Kills(32);
  auto r = Call("POST", "/api/demos/" + copy + "/exports", Spec({k[31]}).dump());
  ASSERT_EQ(r.status, 202) << r.body;
  std::string id = json::parse(r.body)["id"];
  auto until = std::chrono::steady_clock::now() + 30s;
  while (Field(id, "progress") != "30" && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(Field(id, "progress"), "30");
  EXPECT_EQ(WorkEntries(), 1u);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(Call("DELETE", "/api/demos/" + copy).status, 204);
  EXPECT_EQ(WaitJobFinished(id, 10s).substr(0, 9), "cancelled");
  WaitNoRunningExportJob(10s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
  EXPECT_EQ(WorkEntries(), 0u);
  EXPECT_TRUE(Keys("demos/" + copy + "/exports/").empty());
}

TEST_F(ExportTest, ACancelStopsTheRenderAndLeavesNothing) {
  std::string pidfile = suite_->scripts_dir + "/pid-" + crypto::Token().substr(0, 6);
  struct Case {
    const char* what;
    std::string script;
    std::chrono::seconds at_least, within;
  } cases[] = {
      {"stops on end of input",
       "console.log('30');\nfs.writeFileSync(dir + '/01.mp4', Buffer.alloc(10000));\n"
       "process.stdin.on('end', () => process.exit(3));\nprocess.stdin.resume();\n",
       0s, 5s},
      {"hangs past its cancel",
       "fs.writeFileSync('" + pidfile + "', String(process.pid));\nconsole.log('30');\n"
       "fs.writeFileSync(dir + '/01.mp4', Buffer.alloc(10000));\nprocess.stdin.resume();\nsetInterval(() => {}, 1000);\n",
       12s, 20s},  // killed 12 s after its input closed
  };
  auto k = Kills(14);
  int n = 12;
  for (const auto& c : cases) {
    server().render_script = StandIn(c.script);
    std::string id = Create(Spec({k[n++]}));
    auto until = std::chrono::steady_clock::now() + 30s;
    while (Field(id, "progress") != "30" && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(Field(id, "progress"), "30") << c.what;
    EXPECT_EQ(WorkEntries(), 1u) << c.what;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(Call("POST", "/api/exports/" + id + "/cancel").status, 204);
    EXPECT_EQ(WaitJobFinished(id, 30s).substr(0, 9), "cancelled") << c.what;
    WaitNoRunningExportJob();
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, c.within) << c.what;
    EXPECT_GE(took, c.at_least) << c.what;
    EXPECT_EQ(Field(id, "status"), "cancelled") << c.what;
    EXPECT_EQ(Field(id, "error"), "") << c.what;
    EXPECT_TRUE(ExportKeys(id).empty()) << c.what;
    EXPECT_EQ(WorkEntries(), 0u) << c.what;
  }
  std::string pid = ReadFile(pidfile);
  ASSERT_FALSE(pid.empty());
  EXPECT_NE(::kill(std::stoi(pid), 0) == 0 && ReadFile("/proc/" + pid + "/stat").find(") Z") == std::string::npos, true)
      << "the hanging script still runs";
}

TEST_F(ExportTest, ADemoDeletedWhileItsExportRendersKeepsNoVideo) {
  server().render_script = StandIn(
      "console.log('50');\nsetTimeout(() => { fs.writeFileSync(dir + '/01.mp4', Buffer.alloc(4096)); process.exit(0); }, 1500);\n");
  auto k = Kills(16);
  std::string id = Create(Spec({k[15]}));
  auto until = std::chrono::steady_clock::now() + 30s;
  while (Field(id, "progress") != "50" && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  db().Exec("UPDATE demos SET deleted = true WHERE id = '" + demo() + "'");
  std::string job = WaitJobFinished(id, 30s);
  db().Exec("UPDATE demos SET deleted = false WHERE id = '" + demo() + "'");
  EXPECT_EQ(job, "completed/1");
  EXPECT_NE(Field(id, "status"), "ready");
  EXPECT_TRUE(ExportKeys(id).empty());
  EXPECT_EQ(WorkEntries(), 0u);

  // A job whose export is gone ends at once and writes nothing.
  db().Exec("INSERT INTO queue_jobs (kind, args, queue, max_attempts) VALUES ('export_tactical', '{\"id\": \"gone\"}', "
            "'export', 3)");
  auto until2 = std::chrono::steady_clock::now() + 20s;
  std::string state;
  while (state != "completed" && std::chrono::steady_clock::now() < until2) {
    std::this_thread::sleep_for(50ms);
    state = db().Scalar("SELECT state FROM queue_jobs WHERE args->>'id' = 'gone'");
  }
  EXPECT_EQ(state, "completed");
  EXPECT_EQ(WorkEntries(), 0u);
}

TEST_F(ExportTest, AWorkerThatCanRenderReportsIt) {
  EXPECT_EQ(db().Scalar("SELECT count(*) FROM tactical_renderers WHERE seen_at > now() - interval '150 seconds'"), "1");
  EXPECT_EQ(json::parse(testing::Fetch("GET", suite_->base + "/api/config").body)["tacticalExport"], true);
}

TEST_F(ExportTest, ProgressAndOutputOfAStandInThatWritesFiles) {
  // The script is told where the service's front end is (here another folder
  // than the DIST_DIR of the environment).
  std::string dist = suite_->scripts_dir + "/dist";
  std::string served = server().web_dir;
  server().web_dir = dist;
  // Five clips unmerged make five files named -01 to -05; the stored sizes add up.
  server().render_script = StandIn(
      "if (process.env.DIST_DIR !== '" + dist + "') process.exit(8);\n"
      "const plan = JSON.parse(fs.readFileSync(dir + '/plan.json'));\n"
      "if ((fs.statSync(dir + '/plan.json').mode & 0o777) !== 0o600 || (fs.statSync(dir).mode & 0o777) !== 0o700) process.exit(5);\n"
      "if (plan.clips.some((c) => !c.replay || !c.replay.frames.length)) process.exit(6);\n"
      "for (let i = 1; i <= plan.files; i++) fs.writeFileSync(dir + '/' + String(i).padStart(2, '0') + '.mp4', Buffer.alloc(100 + i));\n"
      "console.log('60');\n");
  auto k = Kills(25);
  std::vector<std::string> five(k.begin() + 20, k.begin() + 25);
  std::string id = Create(Spec(five, {{"merged", false}}));
  std::string status = WaitStatus(id, {"ready", "failed", "retrying"}, 60s);
  server().web_dir = served;
  ASSERT_EQ(status, "ready") << JobErrors(id);
  EXPECT_EQ(Field(id, "progress"), "100");
  auto output = json::parse(Field(id, "output::text"));
  ASSERT_EQ(output.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(output[i]["name"], "forged match-0" + std::to_string(i + 1) + ".mp4");
    EXPECT_EQ(output[i]["bytes"], 101 + i);
  }
  EXPECT_EQ(Field(id, "output_bytes"), std::to_string(101 + 102 + 103 + 104 + 105));
  EXPECT_EQ(ExportKeys(id).size(), 5u);
  std::string key = output[0]["key"];
  EXPECT_EQ(key.rfind("demos/" + demo() + "/exports/" + id + "/", 0), 0u);
  EXPECT_EQ(WorkEntries(), 0u);
}

// --- The real renderer ----------------------------------------------------------

struct Probe {
  int width = 0, height = 0;
  std::string rate, codec;
  double duration = 0;
};

Probe ProbeVideo(const std::string& path) {
  auto out = Output({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                     "stream=codec_name,width,height,r_frame_rate:format=duration", "-of", "json", path});
  Probe p;
  auto j = json::parse(out, nullptr, false);
  if (!j.is_object() || j["streams"].empty()) return p;
  p.width = j["streams"][0]["width"];
  p.height = j["streams"][0]["height"];
  p.rate = j["streams"][0]["r_frame_rate"];
  p.codec = j["streams"][0]["codec_name"];
  p.duration = std::stod(j["format"]["duration"].get<std::string>());
  return p;
}

// The share of pixels of a frame at `at` seconds that are not the map's
// dark background: players, names, the HUD.
double DrawnShare(const std::string& path, double at) {
  std::string raw = Output({"ffmpeg", "-v", "error", "-ss", std::to_string(at), "-i", path, "-frames:v", "1", "-vf",
                            "scale=320:180", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  if (raw.size() != 320u * 180u * 3u) return -1;
  size_t drawn = 0;
  for (size_t i = 0; i < raw.size(); i += 3) {
    int d = std::abs(uint8_t(raw[i]) - 0x0d) + std::abs(uint8_t(raw[i + 1]) - 0x11) + std::abs(uint8_t(raw[i + 2]) - 0x17);
    if (d > 60) ++drawn;
  }
  return double(drawn) / (320.0 * 180.0);
}

TEST_F(ExportTest, TheRealRendererMakesMp4sOfThePlannedLength) {
  ASSERT_TRUE(RendererAvailable("node", SourcePath("scripts/render.mjs"), SourcePath("web/dist")))
      << "Node, Chromium, FFmpeg or the built front end missing";
  auto r2 = Kills(1, 2);
  auto r4 = Kills(1, 4);
  ASSERT_EQ(r2.size() + r4.size(), 2u);
  struct Case {
    const char* what;
    json spec;
  } cases[] = {
      {"merged, global, 1280 at 30", Spec({r2[0], r4[0]}, {{"before", 1500}, {"after", 700}})},
      {"one file per clip, follow, 1920 at 60",
       Spec({r2[0], r4[0]}, {{"merged", false}, {"view", "follow"}, {"width", 1920}, {"fps", 60}, {"before", 1200}})},
  };
  std::string dir = suite_->scripts_dir + "/videos";
  fs::create_directories(dir);
  for (const auto& c : cases) {
    std::string id = Create(c.spec);
    ASSERT_EQ(WaitStatus(id, {"ready", "failed", "retrying"}, 180s), "ready") << c.what << ": " << JobErrors(id);
    EXPECT_EQ(WorkEntries(), 0u);
    auto clips = json::parse(Field(id, "clips::text"));
    bool merged = c.spec["merged"];
    int fps = c.spec["fps"], width = c.spec["width"];
    std::vector<double> want;
    for (const auto& clip : clips) want.push_back((clip["end"].get<int64_t>() - clip["start"].get<int64_t>()) / 1000.0);
    if (merged) want = {want[0] + want[1]};
    auto list = json::parse(Call("GET", "/api/exports").body);
    ASSERT_EQ(list[0]["files"].size(), want.size()) << c.what;
    for (size_t i = 0; i < want.size(); ++i) {
      auto link = Call("GET", "/api/exports/" + id + "/files/" + std::to_string(i + 1));
      ASSERT_EQ(link.status, 200);
      auto video = testing::Fetch("GET", json::parse(link.body)["url"]);
      ASSERT_EQ(video.status, 200);
      EXPECT_EQ(video.headers["content-type"], "video/mp4");
      std::string path = dir + "/" + id + "-" + std::to_string(i + 1) + ".mp4";
      std::ofstream(path, std::ios::binary) << video.body;
      Probe p = ProbeVideo(path);
      EXPECT_EQ(p.codec, "h264") << c.what;
      EXPECT_EQ(p.width, width) << c.what;
      EXPECT_EQ(p.height, width * 9 / 16) << c.what;
      EXPECT_EQ(p.rate, std::to_string(fps) + "/1") << c.what;
      EXPECT_NEAR(p.duration, want[i], 1.0 / fps + 1e-3) << c.what << " file " << i + 1;
      double share = DrawnShare(path, want[i] / 2);
      EXPECT_GT(share, 0.002) << c.what << ": the middle frame looks blank";
      EXPECT_LT(share, 0.5) << c.what << ": the middle frame is not the map drawing";
    }
  }
}

// --- What the configuration advertises ------------------------------------------

TEST(RendererTools, AllFourMustBeFound) {
  struct Case {
    const char* what;
    const char* node;
    std::string script;
    const char* chromium;
    const char* ffmpeg;
    bool want;
    std::string dist = SourcePath("web/dist");
  } cases[] = {
      {"all present", "node", SourcePath("scripts/render.mjs"), "chromium", "ffmpeg", true},
      {"no script", "node", SourcePath("scripts/missing.mjs"), "chromium", "ffmpeg", false},
      {"script is a folder", "node", SourcePath("scripts"), "chromium", "ffmpeg", false},
      {"no node", "/nonexistent/node", SourcePath("scripts/render.mjs"), "chromium", "ffmpeg", false},
      {"no chromium", "node", SourcePath("scripts/render.mjs"), "/nonexistent/chromium", "ffmpeg", false},
      {"no ffmpeg", "node", SourcePath("scripts/render.mjs"), "chromium", "no-such-ffmpeg", false},
      {"no built front end", "node", SourcePath("scripts/render.mjs"), "chromium", "ffmpeg", false, "/nonexistent/dist"},
      {"a folder without the front end", "node", SourcePath("scripts/render.mjs"), "chromium", "ffmpeg", false,
       SourcePath("scripts")},
  };
  for (const auto& c : cases) {
    setenv("CHROMIUM_BIN", c.chromium, 1);
    setenv("FFMPEG_BIN", c.ffmpeg, 1);
    EXPECT_EQ(RendererAvailable(c.node, c.script, c.dist), c.want) << c.what;
  }
  unsetenv("CHROMIUM_BIN");
  unsetenv("FFMPEG_BIN");
}

class ExportConfigTest : public ApiFixture {};

TEST_F(ExportConfigTest, WithoutTheRendererTacticalExportIsOffNotBroken) {
  StartApi({{"RENDER_SCRIPT", "/nonexistent/render.mjs"}});
  auto cfg = testing::Fetch("GET", base_ + "/api/config");
  EXPECT_EQ(json::parse(cfg.body)["tacticalExport"], false);
  std::string me = SignedIn("carol");
  auto r = Call("POST", "/api/demos/any/exports", me,
                json{{"mode", "tactical"}, {"view", "global"}, {"fps", 30}, {"width", 1280}, {"killIds", {"1"}}}.dump());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, ErrorBody(kMsgTacticalClosed));
}

// An API process offers tactical exports by the setting and by what the
// workers report, whatever its own disk holds: here it has no renderer at all.
TEST_F(ExportConfigTest, TheWorkersReportsDecideWhetherTacticalExportIsOpen) {
  struct Case {
    const char* what;
    const char* enabled;
    const char* report;  // seen_at of a worker's row, or none
    bool want;
  } cases[] = {
      {"a worker reported just now", "true", "now()", true},
      {"the only report is old", "true", "now() - interval '10 minutes'", false},
      {"no worker reported", "true", nullptr, false},
      {"switched off", "false", "now()", false},
  };
  for (const auto& c : cases) {
    StartApi({{"RENDER_SCRIPT", "/nonexistent/render.mjs"}, {"TACTICAL_EXPORT_ENABLED", c.enabled}});
    if (c.report) db_->Exec(std::string("INSERT INTO tactical_renderers (id, seen_at) VALUES ('w1', ") + c.report + ")");
    auto cfg = testing::Fetch("GET", base_ + "/api/config");
    EXPECT_EQ(json::parse(cfg.body)["tacticalExport"], c.want) << c.what;
    std::string me = SignedIn("carol");
    auto r = Call("POST", "/api/demos/any/exports", me,
                  json{{"mode", "tactical"}, {"view", "global"}, {"fps", 30}, {"width", 1280}, {"killIds", {"1"}}}.dump());
    // Open: the request goes on to find no such demo.
    EXPECT_EQ(r.status, c.want ? 404 : 409) << c.what << ": " << r.body;
    TearDown();
    http_.reset();
    server_.reset();
    env_.clear();
  }
}

}  // namespace
}  // namespace korvane::app
