// The recorder protocol end to end: the reference agent claims, records with
// FFmpeg, uploads and completes, and the owner downloads MP4 that ffprobe
// reads; multi-demo exports only for agents with the playlist capability; and
// the faults — lease expiry and attempts, stale leases, cancellation during a
// recording, simultaneous claims, incomplete or wrong uploads, and the
// storage quota at completion.
//
// One forged full match is parsed once by an in-process worker; a second
// demo is a copy of its rows. Every test ends with no live recording.
#include <gtest/gtest.h>

#include <functional>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "app/api_fixture.h"
#include "app/forged_match.h"
#include "app/exports/export_spec.h"
#include "app/library/storage.h"
#include "platform/pg/pool.h"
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

const std::string kToken = "recorder-secret";

// Runs a program to its end; its exit code and standard output.
std::pair<int, std::string> RunProgram(const std::vector<std::string>& argv, std::chrono::seconds limit = 300s) {
  std::string out = fs::temp_directory_path() / ("out-" + crypto::Token().substr(0, 10));
  ProcessOptions o;
  o.argv = argv;
  o.stdout_path = out;
  auto p = Process::Start(o);
  int code = -1;
  if (p.ok()) code = p->Wait(limit).value_or(-1);
  std::string text = ReadFile(out);
  fs::remove(out);
  return {code, text};
}

class RecorderTest : public ::testing::Test {
 protected:
  struct Suite : SuiteService {
    std::string root, demo, demo2, alice;
  };
  static inline Suite* suite_ = nullptr;
  static inline bool failed_start_ = false;

  static void Start() {
    failed_start_ = true;
    auto s = std::make_unique<Suite>();
    s->root = fs::temp_directory_path() / ("recorder-test-" + crypto::Token().substr(0, 12));
    ASSERT_TRUE(s->Open({{"WORK_DIR", s->root + "/work"},
                         {"NATIVE_EXPORT_ENABLED", "true"},
                         {"RECORDER_TOKEN", kToken},
                         {"MAX_ACTIVE_EXPORTS_PER_USER", "100"},
                         {"SERVICE_MODE", ""}}));
    s->db->Exec("INSERT INTO app_users (id, email, password_hash) VALUES ('alice', 'alice@example.com', '\\x00')");
    std::string session = crypto::Token();
    s->db->Exec("INSERT INTO app_sessions VALUES ('\\x" + crypto::Fingerprint(session) +
                "', 'alice', now() + interval '30 days')");
    s->alice = "Cookie: demo_session=" + session;

    // The forged full match, parsed by the in-process worker.
    s->demo = testing::ParsedForgedMatch(*s->server, *s->db, "alice", "r1", "forged match.dem");
    ASSERT_FALSE(s->demo.empty());
    // A second demo: the same match under another id (same stored file).
    s->demo2 = crypto::Token();
    for (const char* table : {"demos", "replay_rounds", "replay_events", "replay_findings"}) {
      std::string col = std::string(table) == "demos" ? "id" : "demo_id";
      s->db->Exec(std::string("INSERT INTO ") + table + " SELECT (jsonb_populate_record(NULL::" + table +
                  ", to_jsonb(t) || jsonb_build_object('" + col + "', '" + s->demo2 + "'" +
                  (col == "id" ? ", 'name', 'second.dem', 'request_id', 'r2', 'sha256', repeat('ab', 32)" : "") + "))).* FROM " + table +
                  " t WHERE " + col + " = '" + s->demo + "'");
    }
    suite_ = s.release();
    failed_start_ = false;
  }

  static void TearDownTestSuite() {
    if (!suite_) return;
    suite_->Close();
    fs::remove_all(suite_->root);
    delete suite_;
    suite_ = nullptr;
  }

  void SetUp() override {
    if (!testing::EnginesConfigured()) GTEST_SKIP() << "engines not configured; run scripts/test";
    if (!suite_ && !failed_start_) Start();
    ASSERT_NE(suite_, nullptr) << "the shared match could not be prepared";
    server().recorder_key = kToken;
    server().quota.active_exports = 100;
    server().quota.storage = 10737418240LL;
  }

  // Every export this test made ends, so the next test starts with no lease.
  void TearDown() override {
    if (!suite_) return;
    db().Exec("UPDATE exports SET status = 'cancelled', fingerprint = 'cancelled:' || id, lease_until = NULL "
              "WHERE status NOT IN ('ready', 'failed', 'cancelled')");
  }

  Server& server() { return *suite_->server; }
  testing::TempDatabase& db() { return *suite_->db; }
  const std::string& demo() { return suite_->demo; }

  testing::HttpResult User(const std::string& method, const std::string& path, const std::string& body = "") {
    return testing::Fetch(method, suite_->base + path,
                          {suite_->alice, "X-Demo-Request: 1", "Content-Type: application/json"}, body);
  }
  testing::HttpResult Recorder(const std::string& method, const std::string& path, const std::string& body = "",
                               const std::string& lease = "", std::vector<std::string> headers = {}) {
    headers.push_back("Authorization: Bearer " + kToken);
    headers.push_back("Content-Type: application/json");
    if (!lease.empty()) headers.push_back("X-Recorder-Lease: " + lease);
    return testing::Fetch(method, suite_->base + path, headers, body);
  }

  std::vector<std::string> Kills(size_t n) {
    std::string list = db().Scalar(
        "SELECT string_agg(id, ',' ORDER BY ms) FROM (SELECT id, ms FROM replay_events WHERE demo_id = '" + demo() +
        "' AND kind = 'kill' AND coalesce(data->>'side', '') <> '' AND data->>'side' <> coalesce(data->>'targetSide', "
        "'') ORDER BY ms LIMIT " + std::to_string(n) + ") k");
    std::vector<std::string> ids;
    std::stringstream in(list);
    for (std::string id; std::getline(in, id, ',');) ids.push_back(id);
    return ids;
  }

  json Native(json extra = json::object()) {
    json s = {{"mode", "native"}, {"view", "pov"}, {"fps", 30}, {"width", 1280}, {"merged", false},
              {"before", 500},    {"after", 500},  {"killIds", Kills(1)}};
    s.update(extra);
    return s;
  }

  // Creates the export and waits until the dispatch job hands it to recorders.
  std::string Create(const json& spec) {
    auto r = User("POST", "/api/demos/" + demo() + "/exports", spec.dump());
    EXPECT_EQ(r.status, 202) << r.body;
    if (r.status != 202) return "";
    std::string id = json::parse(r.body)["id"];
    EXPECT_EQ(WaitStatus(id, "waiting_recorder"), "waiting_recorder");
    return id;
  }
  std::string Field(const std::string& id, const std::string& column) {
    return db().Scalar("SELECT " + column + " FROM exports WHERE id = '" + id + "'");
  }
  std::string WaitStatus(const std::string& id, const std::string& want, std::chrono::seconds limit = 30s) {
    auto until = std::chrono::steady_clock::now() + limit;
    std::string status;
    while (std::chrono::steady_clock::now() < until && (status = Field(id, "status")) != want) {
      std::this_thread::sleep_for(50ms);
    }
    return status;
  }
  // A claim by an agent with every capability; the claim object or null.
  json Claim(std::vector<std::string> headers = {"X-Recorder-View-Config: 1", "X-Recorder-Native-Options: 1",
                                                 "X-Recorder-Playlist: 1"}) {
    auto r = Recorder("POST", "/api/recorder/claim", "", "", headers);
    EXPECT_TRUE(r.status == 200 || r.status == 204) << r.status << " " << r.body;
    return r.status == 200 ? json::parse(r.body) : json();
  }
  void EndLease(const std::string& id) {
    db().Exec("UPDATE exports SET lease_until = now() - interval '1 second' WHERE id = '" + id + "'");
  }

  std::pair<int, std::string> Agent(std::vector<std::string> flags) {
    std::vector<std::string> argv = {"node", SourcePath("tools/recorder/recorder.mjs"), "--base", suite_->base,
                                     "--work", suite_->root + "/agent", "--once"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    return RunProgram(argv);
  }

  Status PutObject(const std::string& key, const std::string& type, const std::string& bytes) {
    objstore::StringReader body(bytes);
    return server().s3->Put(Context::Background(), key, type, body, static_cast<int64_t>(bytes.size()));
  }
  std::string Prefix(const std::string& id, const std::string& lease) {
    return "demos/" + demo() + "/exports/" + id + "/native-" + crypto::HexEncode(crypto::Sha256(lease)).substr(0, 24) +
           "/";
  }
  int64_t ObjectsUnder(const std::string& prefix) {
    int64_t n = 0;
    EXPECT_TRUE(server().s3->store().ForEachObject(Context::Background(), prefix, [&](const objstore::ListedObject&) {
      ++n;
      return Status::OK();
    }).ok());
    return n;
  }
};

TEST_F(RecorderTest, AgentRecordsTwoKillsAndAClutchAndTheOwnerDownloadsMp4) {
  auto kills = Kills(2);
  // A clutch highlight of round 5, stored as the review job stores one.
  auto round = json::parse(db().Scalar("SELECT meta::text FROM replay_rounds WHERE demo_id = '" + demo() +
                                       "' AND number = 5"));
  int64_t start = round["start"].get<int64_t>() + 20000;
  std::string clutch = "clutch-recorder-test";
  json h = {{"id", clutch}, {"player", "76561190000000001"}, {"round", 5}, {"type", "clutch"}, {"label", "1v2"},
            {"window", {{"start", start}, {"end", start + 6000}, {"startTick", 4000}, {"opponents", 2},
                        {"outcome", "won"}}}};
  db().Exec("INSERT INTO replay_findings (demo_id, round, kind, id, ms, data) VALUES ('" + demo() +
            "', 5, 'highlight', '" + clutch + "', " + std::to_string(start) + ", '" + h.dump() + "')");
  json selections = json::array();
  for (const auto& k : kills) selections.push_back({{"id", k}, {"perspective", "killer"}});
  selections.push_back({{"id", clutch}, {"perspective", "killer"}});
  std::string id = Create(Native({{"killIds", nullptr}, {"selections", selections}}));
  ASSERT_FALSE(id.empty());
  size_t clips = json::parse(Field(id, "clips")).size();
  ASSERT_GE(clips, 2u);
  EXPECT_EQ(json::parse(Field(id, "clips")).back()["round"], 5);  // the clutch, last as selected

  auto [code, out] = Agent({});
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, "done\n");
  EXPECT_EQ(Field(id, "status"), "ready");
  EXPECT_EQ(Field(id, "progress"), "100");
  EXPECT_EQ(Field(id, "lease_token_hash IS NULL"), "t");
  json listed = json::parse(User("GET", "/api/exports").body);
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed[0]["recorder"]["hlae"], "none");
  EXPECT_EQ(listed[0]["files"].size(), clips);

  // Each file is an MP4 of about its clip's length.
  json clip_list = json::parse(Field(id, "clips"));
  for (size_t i = 1; i <= clips; ++i) {
    auto url = User("GET", "/api/exports/" + id + "/files/" + std::to_string(i) + "?preview=1");
    ASSERT_EQ(url.status, 200) << url.body;
    auto video = testing::Fetch("GET", json::parse(url.body)["url"].get<std::string>(), {}, "");
    ASSERT_EQ(video.status, 200);
    std::string file = suite_->root + "/download.mp4";
    std::ofstream(file, std::ios::binary) << video.body;
    auto [probe, duration] = RunProgram({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file});
    EXPECT_EQ(probe, 0);
    double want = (clip_list[i - 1]["end"].get<double>() - clip_list[i - 1]["start"].get<double>()) / 1000;
    EXPECT_NEAR(std::atof(duration.c_str()), want, 0.2) << "file " << i;
  }
}

TEST_F(RecorderTest, MultiDemoExportsOnlyForPlaylistAgents) {
  json sources = json::array({{{"demoId", demo()}, {"killIds", Kills(1)}},
                              {{"demoId", suite_->demo2}, {"killIds", Kills(1)}}});
  std::string id = Create(Native({{"merged", true}, {"killIds", nullptr}, {"sources", sources}}));
  ASSERT_FALSE(id.empty());
  for (int i = 0; i < 3; ++i) {
    auto [code, out] = Agent({"--view-config", "--native-options"});
    EXPECT_EQ(out, "idle\n");
  }
  EXPECT_EQ(Field(id, "status"), "waiting_recorder");
  auto [code, out] = Agent({"--playlist"});
  EXPECT_EQ(out, "done\n");
  EXPECT_EQ(Field(id, "status"), "ready");
  EXPECT_EQ(Field(id, "jsonb_array_length(output)"), "1");
  EXPECT_EQ(json::parse(Field(id, "output"))[0]["name"], "forged match-多Demo合集-01.mp4");
}

TEST_F(RecorderTest, CapabilityFiltersAndBusyAgents) {
  // One export at a time is waiting, so each row shows what the claim offers.
  struct Case {
    const char* name;
    json extra;
    std::vector<std::string> cannot, can;
  } cases[] = {
      {"120 fps", {{"fps", 120}}, {"X-Recorder-View-Config: 1", "X-Recorder-Playlist: 1"}, {"X-Recorder-Native-Options: 1"}},
      {"2560 wide", {{"width", 2560}}, {"X-Recorder-Native-Options: 0"}, {"X-Recorder-Native-Options: 1"}},
      {"recording options", {{"recording", {{"xray", true}}}}, {}, {"X-Recorder-Native-Options: 1"}},
      {"first person needs the playlist too",
       {{"recording", {{"xray", false}, {"firstPerson", "observer"}}}},
       {"X-Recorder-Native-Options: 1"},
       {"X-Recorder-Native-Options: 1", "X-Recorder-Playlist: 1"}},
  };
  for (const auto& c : cases) {
    std::string id = Create(Native(c.extra));
    EXPECT_TRUE(Claim(c.cannot).is_null()) << c.name;
    EXPECT_TRUE(Claim({"X-Recorder-Busy: 1", "X-Recorder-Native-Options: 1", "X-Recorder-Playlist: 1"}).is_null())
        << c.name;
    EXPECT_EQ(Field(id, "status"), "waiting_recorder") << c.name;
    json claim = Claim(c.can);
    EXPECT_EQ(claim.value("id", ""), id) << c.name;
    ASSERT_EQ(User("POST", "/api/exports/" + id + "/cancel").status, 204);
    db().Exec("UPDATE exports SET status = 'cancelled', lease_until = NULL WHERE id = '" + id + "'");
  }
  auto status = json::parse(User("GET", "/api/recording-status").body);
  EXPECT_EQ(status, (json{{"configured", true}, {"online", true}, {"viewConfigs", true}, {"nativeOptions", true},
                          {"busy", false}}));
  // A busy agent refreshes presence but changes nothing.
  db().Exec("DELETE FROM recorder_presence");
  EXPECT_TRUE(Claim({"X-Recorder-Busy: 1"}).is_null());
  status = json::parse(User("GET", "/api/recording-status").body);
  EXPECT_EQ(status["busy"], true);
  EXPECT_EQ(status["viewConfigs"], false);
  server().recorder_key.clear();
  EXPECT_EQ(json::parse(User("GET", "/api/recording-status").body)["configured"], false);
  EXPECT_EQ(Recorder("POST", "/api/recorder/claim").status, 401);
  EXPECT_EQ(json::parse(User("GET", "/api/config").body)["nativeExport"], false);
}

TEST_F(RecorderTest, TokenIsCheckedOnEveryRoute) {
  const char* routes[][2] = {{"POST", "/api/recorder/claim"},       {"POST", "/api/recorder/x/progress"},
                             {"POST", "/api/recorder/x/upload"},    {"POST", "/api/recorder/x/source"},
                             {"POST", "/api/recorder/x/complete"},  {"POST", "/api/recorder/x/cancel-ack"},
                             {"GET", "/api/recorder/local-cleanup"}, {"POST", "/api/recorder/x/local-cleanup"}};
  const std::vector<std::string> wrong[] = {{}, {"Authorization: Bearer recorder-secreT"},
                                            {"Authorization: recorder-secret"},
                                            {"Authorization: Bearer  recorder-secret"}};
  for (const auto& r : routes) {
    for (const auto& headers : wrong) {
      auto res = testing::Fetch(r[0], suite_->base + r[1], headers, "{}");
      EXPECT_EQ(res.status, 401) << r[1];
      EXPECT_EQ(res.body, ErrorBody("录制端授权无效")) << r[1];
    }
  }
}

TEST_F(RecorderTest, LeaseExpiryAttemptsAndStaleLeases) {
  std::string id = Create(Native());
  json first = Claim();
  ASSERT_EQ(first.value("id", ""), id);
  EXPECT_EQ(first.count("demoUrl"), 1u);
  EXPECT_TRUE(Claim().is_null());  // one recording at a time
  // Progress renews the lease; blank errors (white space by Unicode) are no errors.
  for (const char* blank : {R"({"progress": 40, "error": "  "})", R"({"progress": 40, "error": "\u3000\u00a0\t"})"}) {
    EXPECT_EQ(Recorder("POST", "/api/recorder/" + id + "/progress", blank, first["lease"].get<std::string>()).status,
              204) << blank;
    EXPECT_EQ(Field(id, "status"), "recording") << blank;
    EXPECT_EQ(Field(id, "error"), "") << blank;
  }
  EXPECT_EQ(Recorder("POST", "/api/recorder/" + id + "/progress", R"({"progress": 10})", first["lease"].get<std::string>()).status, 204);
  EXPECT_EQ(Field(id, "progress"), "40");
  // A NUL would cut the text in the database: "\u0000x" marked permanent
  // must not count as no error, nor "x\u0000" be stored as "x".
  struct Bad {
    const char* body;
  } bad[] = {{R"({"progress": 100})"},
             {R"({"progress": -1})"},
             {R"({"progress": 5, "error": "\u0000crashed", "permanent": true})"},
             {R"({"progress": 5, "error": "crashed\u0000"})"},
             {nullptr}};
  std::string long_error = json{{"progress", 1}, {"error", std::string(451, 'e')}}.dump();
  for (const auto& b : bad) {
    auto r = Recorder("POST", "/api/recorder/" + id + "/progress", b.body ? b.body : long_error, first["lease"].get<std::string>());
    EXPECT_EQ(r.body, ErrorBody("进度或错误信息无效"));
    EXPECT_EQ(Field(id, "status"), "recording");
    EXPECT_EQ(Field(id, "progress"), "40");
  }

  // The agent goes silent; the next claim is attempt 2 under a new lease.
  EndLease(id);
  json second = Claim();
  ASSERT_EQ(second.value("id", ""), id);
  EXPECT_EQ(Field(id, "attempts"), "2");
  std::string stale = first["lease"];
  // The first attempt's uploads are removed once its signed URLs have run out.
  EXPECT_EQ(db().Scalar("SELECT count(*) FROM queue_jobs WHERE kind = 'remove_cancelled_native_export' AND "
                        "args->>'prefix' = '" + Prefix(id, stale) + "' AND scheduled_at > now() + interval '5 minutes'"),
            "1");
  const std::pair<std::string, std::string> calls[] = {
      {"progress", R"({"progress": 50})"}, {"upload", R"({"file": 1})"},
      {"source", json{{"demoId", demo()}}.dump()}, {"complete", R"({"cs2": "a", "hlae": "b", "ffmpeg": "c"})"},
      {"cancel-ack", ""}};
  for (const auto& [route, body] : calls) {
    auto r = Recorder("POST", "/api/recorder/" + id + "/" + route, body, stale);
    EXPECT_EQ(r.status, 401) << route;
    EXPECT_EQ(r.body, ErrorBody("录制端授权无效")) << route;
  }
  EXPECT_EQ(Field(id, "status"), "recording");

  // An error report ends attempt 2 and gives the export back; attempt 3 times out.
  EXPECT_EQ(Recorder("POST", "/api/recorder/" + id + "/progress", R"({"progress": 3, "error": "game crashed"})",
                     second["lease"].get<std::string>()).status, 204);
  EXPECT_EQ(Field(id, "status"), "waiting_recorder");
  EXPECT_EQ(Field(id, "error"), "game crashed");
  json third = Claim();
  ASSERT_EQ(third.value("id", ""), id);
  EndLease(id);
  EXPECT_TRUE(Claim().is_null());
  EXPECT_EQ(Field(id, "status"), "failed");
  EXPECT_EQ(Field(id, "error"), "录制端超时，已达到重试上限");

  // A permanent error fails at once.
  std::string other = Create(Native({{"before", 600}}));
  json claim = Claim();
  ASSERT_EQ(claim.value("id", ""), other);
  EXPECT_EQ(Recorder("POST", "/api/recorder/" + other + "/progress",
                     R"({"progress": 3, "error": "no such map", "permanent": true})", claim["lease"].get<std::string>()).status, 204);
  EXPECT_EQ(Field(other, "status"), "failed");
}

// What the last attempt of a failed export uploaded is removed (once its
// signed URLs have run out), however it failed: a permanent error, or the
// third lease ending, found by the next claim or by the owner's list.
TEST_F(RecorderTest, AFailedExportKeepsNoUploads) {
  struct Case {
    const char* what;
    std::function<void(const std::string& id, const std::string& lease)> fail;
  } cases[] = {
      {"permanent error",
       [&](const std::string& id, const std::string& lease) {
         EXPECT_EQ(Recorder("POST", "/api/recorder/" + id + "/progress",
                            R"({"progress": 3, "error": "no such map", "permanent": true})", lease).status, 204);
       }},
      {"third lease over, next claim",
       [&](const std::string& id, const std::string&) {
         db().Exec("UPDATE exports SET attempts = 3 WHERE id = '" + id + "'");
         EndLease(id);
         EXPECT_TRUE(Claim().is_null());
       }},
      {"third lease over, owner's list",
       [&](const std::string& id, const std::string&) {
         db().Exec("UPDATE exports SET attempts = 3 WHERE id = '" + id + "'");
         EndLease(id);
         EXPECT_EQ(User("GET", "/api/exports").status, 200);
       }},
  };
  int n = 700;
  for (const auto& c : cases) {
    std::string id = Create(Native({{"before", n++}}));
    json claim = Claim();
    ASSERT_EQ(claim.value("id", ""), id) << c.what;
    std::string lease = claim["lease"];
    c.fail(id, lease);
    EXPECT_EQ(Field(id, "status"), "failed") << c.what;
    EXPECT_EQ(db().Scalar("SELECT max_attempts || '|' || (scheduled_at > now() + interval '5 minutes') FROM queue_jobs "
                          "WHERE kind = 'remove_cancelled_native_export' AND args->>'prefix' = '" + Prefix(id, lease) + "'"),
              "4|true")
        << c.what;
  }
}

TEST_F(RecorderTest, CancelWhileRecording) {
  std::string id = Create(Native({{"before", 700}}));
  json claim = Claim();
  ASSERT_EQ(claim.value("id", ""), id);
  std::string lease = claim["lease"];
  auto url = Recorder("POST", "/api/recorder/" + id + "/upload", R"({"file": 1})", lease);
  ASSERT_EQ(url.status, 200) << url.body;
  ASSERT_TRUE(PutObject(Prefix(id, lease) + "01.mp4", "video/mp4", std::string(64, 'v')).ok());

  ASSERT_EQ(User("POST", "/api/exports/" + id + "/cancel").status, 204);
  EXPECT_EQ(Field(id, "status"), "cancelling");
  for (const auto& [route, body] : std::vector<std::pair<std::string, std::string>>{
           {"progress", R"({"progress": 50})"}, {"upload", R"({"file": 1})"},
           {"complete", R"({"cs2": "a", "hlae": "b", "ffmpeg": "c"})"}}) {
    auto r = Recorder("POST", "/api/recorder/" + id + "/" + route, body, lease);
    EXPECT_EQ(r.status, 410) << route;
    EXPECT_EQ(r.body, ErrorBody("录制任务已取消")) << route;
  }
  EXPECT_EQ(Recorder("POST", "/api/recorder/" + id + "/cancel-ack", "", lease).status, 204);
  EXPECT_EQ(Field(id, "status"), "cancelled");
  EXPECT_EQ(Recorder("POST", "/api/recorder/" + id + "/cancel-ack", "", lease).status, 401);

  // The uploaded object goes with the clean-up job (made due now).
  db().Exec("UPDATE queue_jobs SET scheduled_at = now() WHERE kind = 'remove_cancelled_native_export' AND "
            "args->>'prefix' = '" + Prefix(id, lease) + "'");
  auto until = std::chrono::steady_clock::now() + 30s;
  while (ObjectsUnder(Prefix(id, lease)) != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ObjectsUnder(Prefix(id, lease)), 0);

  // Without an acknowledgement the end of the lease cancels it.
  std::string other = Create(Native({{"before", 800}}));
  json again = Claim();
  ASSERT_EQ(again.value("id", ""), other);
  ASSERT_EQ(User("POST", "/api/exports/" + other + "/cancel").status, 204);
  EndLease(other);
  Claim();
  EXPECT_EQ(Field(other, "status"), "cancelled");

  // The reference agent acknowledges a cancel it meets mid-recording.
  std::string third = Create(Native({{"before", 900}, {"killIds", Kills(6)}}));
  std::thread cancel([&] {
    WaitStatus(third, "recording");
    User("POST", "/api/exports/" + third + "/cancel");
  });
  auto [code, out] = Agent({});
  cancel.join();
  EXPECT_EQ(out, "cancelled\n");
  EXPECT_EQ(code, 3);
  EXPECT_EQ(Field(third, "status"), "cancelled");
}

TEST_F(RecorderTest, SimultaneousClaimsNeverShareAnExport) {
  std::string a = Create(Native({{"before", 1000}}));
  std::string b = Create(Native({{"before", 1100}}));
  for (int round = 0; round < 15; ++round) {
    db().Exec("UPDATE exports SET status = 'waiting_recorder', lease_until = NULL, attempts = 0 WHERE id IN ('" + a +
              "', '" + b + "')");
    std::atomic<int> got{0};
    std::vector<std::thread> agents;
    for (int i = 0; i < 4; ++i) {
      agents.emplace_back([&] {
        auto r = Recorder("POST", "/api/recorder/claim");
        if (r.status == 200) ++got;
      });
    }
    for (auto& t : agents) t.join();
    EXPECT_EQ(got.load(), 1) << "round " << round;
    EXPECT_EQ(db().Scalar("SELECT count(*) FROM exports WHERE status = 'recording'"), "1");
    EXPECT_EQ(db().Scalar("SELECT sum(attempts) FROM exports WHERE id IN ('" + a + "', '" + b + "')"), "1");
  }
  // The older one goes first.
  db().Exec("UPDATE exports SET status = 'waiting_recorder', lease_until = NULL WHERE id IN ('" + a + "', '" + b + "')");
  EXPECT_EQ(Claim().value("id", ""), a);
}

TEST_F(RecorderTest, CompletionChecksTheStoreAndTheQuota) {
  std::string id = Create(Native({{"before", 1200}}));
  json claim = Claim();
  ASSERT_EQ(claim.value("id", ""), id);
  std::string lease = claim["lease"];
  std::string key = Prefix(id, lease) + "01.mp4";
  const std::string done = R"({"cs2": "1.0", "hlae": "2.0", "ffmpeg": "6.1"})";
  EXPECT_EQ(Recorder("POST", "/api/recorder/" + id + "/upload", R"({"file": 2})", lease).body,
            ErrorBody("无效文件编号"));
  EXPECT_EQ(Recorder("POST", "/api/recorder/" + id + "/source", json{{"demoId", demo() + std::string("\0", 1)}}.dump(),
                     lease).body,
            ErrorBody("请求数据无效"));
  // Blank by Unicode, or holding a NUL (which would reach a jsonb column), a version is no version.
  for (const char* versions : {R"({"cs2": " ", "hlae": "2", "ffmpeg": "3"})", R"({"cs2": "1", "hlae": "\u3000", "ffmpeg": "3"})",
                               R"({"cs2": "1", "hlae": "2", "ffmpeg": "6.1\u0000"})", R"({"cs2": "\u0000", "hlae": "2", "ffmpeg": "3"})"}) {
    auto refused = Recorder("POST", "/api/recorder/" + id + "/complete", versions, lease);
    EXPECT_EQ(refused.status, 400) << versions;
    EXPECT_EQ(refused.body, ErrorBody("需要记录 CS2、HLAE 和 FFmpeg 版本")) << versions;
  }
  struct Upload {
    const char* name;
    std::string type;
    size_t bytes;
    std::string message;
  } uploads[] = {{"nothing uploaded", "", 0, "录制结果尚未完整上传"},
                 {"31 bytes", "video/mp4", 31, "录制结果尚未完整上传"},
                 {"wrong type", "video/webm", 64, "录制结果必须是 MP4"}};
  for (const auto& u : uploads) {
    if (!u.type.empty()) {
      ASSERT_TRUE(PutObject(key, u.type, std::string(u.bytes, 'v')).ok());
    }
    auto r = Recorder("POST", "/api/recorder/" + id + "/complete", done, lease);
    EXPECT_EQ(r.status, 400) << u.name;
    EXPECT_EQ(r.body, ErrorBody(u.message)) << u.name;
    EXPECT_EQ(Field(id, "status"), "recording") << u.name;
  }

  // Over the owner's storage: refused and nothing kept.
  ASSERT_TRUE(PutObject(key, "video/mp4", std::string(4096, 'v')).ok());
  server().quota.storage = 1;
  auto r = Recorder("POST", "/api/recorder/" + id + "/complete", done, lease);
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(Field(id, "status"), "recording");
  EXPECT_EQ(Field(id, "output::text"), "[]");
  EXPECT_EQ(ObjectsUnder(Prefix(id, lease)), 0);

  // With room, the same upload completes.
  server().quota.storage = 10737418240LL;
  ASSERT_TRUE(PutObject(key, "video/mp4", std::string(4096, 'v')).ok());
  EXPECT_EQ(Recorder("POST", "/api/recorder/" + id + "/complete", done, lease).status, 204);
  EXPECT_EQ(Field(id, "status"), "ready");
  EXPECT_EQ(Field(id, "output_bytes"), "4096");
  EXPECT_EQ(Field(id, "recorder_meta->>'ffmpeg'"), "6.1");

  // Deleting it lists it once for the agent's local clean-up.
  EXPECT_EQ(User("DELETE", "/api/exports/" + id).status, 204);
  EXPECT_EQ(Recorder("GET", "/api/recorder/local-cleanup").body, json::array({id}).dump() + "\n");
  EXPECT_EQ(Recorder("POST", "/api/recorder/" + id + "/local-cleanup").status, 204);
  EXPECT_EQ(Recorder("POST", "/api/recorder/" + id + "/local-cleanup").status, 204);
  EXPECT_EQ(Recorder("GET", "/api/recorder/local-cleanup").body, "[]\n");
}

TEST_F(RecorderTest, ViewConfigSnapshotTravelsWithTheClaim) {
  auto imported = User("POST", "/api/view-configs",
                       json{{"name", "mine"}, {"content", "viewmodel_fov 60; bind x quit\ncl_crosshairsize 3"}}.dump());
  ASSERT_EQ(imported.status, 201) << imported.body;
  std::string id = Create(Native({{"before", 1300}}));
  EXPECT_TRUE(Claim({"X-Recorder-Native-Options: 1", "X-Recorder-Playlist: 1"}).is_null());
  json claim = Claim();
  ASSERT_EQ(claim.value("id", ""), id);
  EXPECT_EQ(claim["spec"]["viewConfig"]["commands"], json::array({"viewmodel_fov 60", "cl_crosshairsize 3"}));
  EXPECT_FALSE(claim["spec"].contains("viewConfigId"));
  std::string cfg = json::parse(imported.body)["id"];
  EXPECT_EQ(User("DELETE", "/api/view-configs/" + cfg).status, 204);
  auto gone = User("POST", "/api/demos/" + demo() + "/exports", Native({{"viewConfigId", cfg}}).dump());
  EXPECT_EQ(gone.body, ErrorBody("所选视角 CFG 已不存在，请重新选择"));
}

}  // namespace
}  // namespace korvane::app
