// Reading published replays through the API: windows, merging, findings.
#include <gtest/gtest.h>

#include <zlib.h>

#include <functional>
#include <tuple>

#include <nlohmann/json.hpp>

#include "app/api_fixture.h"
#include "app/http/json_body.h"
#include "app/pipeline/replay_read.h"
#include "app/pipeline/round_answer.h"
#include "app/library/storage.h"
#include "replay/model/json.h"

namespace korvane::app {
namespace {

using nlohmann::json;

// Compresses in a single call. Adding 16 to the window bits makes zlib write a gzip header and
// trailer instead of its own, which is what the stored segments use.
std::string Gzip(const std::string& text) {
  // Zeroing the struct leaves the allocator hooks null, which tells zlib to use its defaults.
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound is asked after deflateInit2, so it allows for the gzip wrapper. With that much
  // room one Z_FINISH call completes the stream, and the string is then cut to the bytes written.
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The whole gzip stream `gz` inflated; fails the test on anything but one
// complete member.
std::string Gunzip(const std::string& gz) {
  z_stream z{};
  // With 16 added, inflate accepts the gzip format alone; a zlib or raw deflate stream is a data
  // error.
  inflateInit2(&z, 16 + MAX_WBITS);
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  int zr = Z_OK;
  // Runs until inflate reports something other than progress. Truncated input ends with
  // Z_BUF_ERROR once nothing is left to read, so the loop cannot spin, and the check below then
  // fails.
  while (zr == Z_OK) {
    // The buffer doubles when full, from 1 MiB to 2 and then 4. The output pointer is set again on
    // each pass because resize may move the string's memory.
    if (z.total_out == out.size()) out.resize(out.size() * 2);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + z.total_out);
    z.avail_out = static_cast<uInt>(out.size() - z.total_out);
    zr = inflate(&z, Z_NO_FLUSH);
  }
  EXPECT_EQ(zr, Z_STREAM_END);
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the gzip member";
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

// Ticks run at 64 a second and integer division rounds down: 3600 ms gives 230400 / 1000, so tick
// 230.
replay::Frame FrameAt(int64_t ms) {
  replay::Frame f;
  f.ms = ms;
  f.tick = ms * 64 / 1000;
  return f;
}

// The round is fixed at 1; a caller that needs another round must overwrite it.
replay::Event EventAt(const std::string& id, int64_t ms) {
  replay::Event e;
  e.id = id;
  e.kind = "shot";
  e.round = 1;
  e.ms = ms;
  e.actor = "76561197966986733";
  return e;
}

// Nothing is parsed here: Publish and PublishRound write rows straight into Postgres and gzip
// segments into the object store, and the tests read them back over HTTP. A test calls StartApi
// first, then Publish, which signs alice in and creates the demo, and then PublishRound for
// further rounds of that demo.
class ReplayReadTest : public ApiFixture {
 protected:
  // The demo's id, its own in every test: tests that run at the same time
  // share the one bucket, and each one's clean-up removes all under its
  // demos' prefixes.
  const std::string demo_ = "d1-" + crypto::Token().substr(0, 12);

  // The size passed to Put is that of the compressed bytes. Callers upload before they write the
  // row that names the key, so a row never points to an object that is not there yet.
  void PutSegment(const std::string& key, const replay::Segment& seg) {
    std::string gz = Gzip(replay::ToJson(seg));
    objstore::StringReader body(gz);
    ASSERT_TRUE(
        server_->s3->Put(Context::Background(), key, "application/gzip", body, static_cast<int64_t>(gz.size())).ok());
  }

  void Publish() {
    me_ = SignedIn("alice");
    replay::Match match;
    match.map = "de_dust2";
    // Review version 4 is one behind the 5 that the findings test later sets to reach the ready
    // state, so a freshly published demo counts as stale.
    db_->Exec("INSERT INTO demos (id, owner, request_id, name, source, bytes, object_key, status, match, "
              "review_version) VALUES ('" + demo_ + "', 'alice', 'r1', 'a.dem', 'upload', 1, 'k', 'ready', '" +
              replay::ToJson(match) + "', 4)");
    replay::Round round;
    round.number = 1;
    round.start = 0;
    round.live = 15000;
    round.end = 60000;
    round.winner = "CT";
    db_->Exec("INSERT INTO replay_rounds VALUES ('" + demo_ + "', 1, '" + replay::ToJson(round) + "')");
    // Two 30-second segments sharing one frame at the border, a trail cut by
    // the border and a smoke that both segments carry.
    replay::UtilityEffect smoke{"smoke", 20000, 38000, {1, 2, 3}, "T", false};
    replay::Segment a, b;
    // The step is 3600 ms, so the loop gives nine frames, 0 to 28800, and the border frame is
    // added by hand as the tenth.
    for (int64_t ms = 0; ms <= 30000; ms += 90 * 40) a.frames.push_back(FrameAt(ms));
    a.frames.push_back(FrameAt(30000));
    // Nine frames, 30000 to 58800, the first of them at the same time as the last one of the other
    // segment.
    for (int64_t ms = 30000; ms <= 60000; ms += 90 * 40) b.frames.push_back(FrameAt(ms));
    // Both halves carry the id 1-7 and the point at 30000, so a correct merge yields one trail
    // with three points, not two trails or four points.
    a.trails.push_back({"1-7", "smoke", {{29000, {0, 0, 0}}, {30000, {1, 1, 1}}}, 0});
    b.trails.push_back({"1-7", "smoke", {{30000, {1, 1, 1}}, {31000, {2, 2, 2}}}, 31000});
    a.effects.push_back(smoke);
    b.effects.push_back(smoke);
    std::string run = crypto::Token();
    int index = 0;
    for (const auto* seg : {&a, &b}) {
      // The random run part gives each publication its own keys, as in
      // demos/<id>/replay/<run>/1/30000.json.gz.
      std::string key = "demos/" + demo_ + "/replay/" + run + "/1/" + std::to_string(index * 30000) + ".json.gz";
      PutSegment(key, *seg);
      db_->Exec("INSERT INTO replay_segments VALUES ('" + demo_ + "', 1, " + std::to_string(index * 30000) + ", " +
                std::to_string((index + 1) * 30000) + ", '" + key + "')");
      ++index;
    }
    // Events 10 and 9 share a time, and both insertion order and text order would put 10 first.
    // Comparing the ids as numbers is what yields 9, 10, 11.
    for (auto [id, ms] : std::vector<std::pair<std::string, int64_t>>{{"10", 5000}, {"9", 5000}, {"11", 40000}}) {
      db_->Exec("INSERT INTO replay_events VALUES ('" + demo_ + "', 1, '" + id + "', " + std::to_string(ms) +
                ", 'shot', '" + replay::ToJson(EventAt(id, ms)) + "')");
    }
  }
  // Drops the status code, so tests that use it for refusals look at the error text instead.
  json Get(const std::string& path) { return json::parse(Call("GET", path, me_).body); }

  // Stores round `number` with one segment per frame list (keyed at
  // start + 30000 * index); each frame carries a player whose weapon text
  // needs escaping in answers.
  void PublishRound(int number, int64_t start, int64_t end, const std::vector<std::vector<int64_t>>& segments) {
    replay::Round round;
    round.number = number;
    round.start = start;
    round.end = end;
    db_->Exec("INSERT INTO replay_rounds VALUES ('" + demo_ + "', " + std::to_string(number) + ", '" +
              replay::ToJson(round) + "')");
    std::string run = crypto::Token();
    for (size_t i = 0; i < segments.size(); ++i) {
      replay::Segment seg;
      for (int64_t ms : segments[i]) {
        // The weapon text holds characters that the answer has to escape, and dividing by 7 gives
        // coordinates with long fractions, so the byte comparison covers number formatting as
        // well.
        replay::Frame f = FrameAt(ms);
        replay::State st;
        st.id = "76561197966986733";
        st.weapon = "<knife> & \u2028 " + std::to_string(ms);
        st.position = replay::Point{1.5, -2.25, ms / 7.0};
        f.players.push_back(st);
        seg.frames.push_back(f);
      }
      // The window follows from the segment's index and not from its frames: round 4 starts at
      // 200000, so its segments begin at 200000, 230000 and 260000 whatever frames they hold.
      int64_t from = start + 30000 * static_cast<int64_t>(i);
      seg.trails.push_back({"t" + std::to_string(number), "flashbang", {{from, {0, 0, 0}}, {from + 500, {1, 1, 1}}}, 0});
      std::string key =
          "demos/" + demo_ + "/replay/" + run + "/" + std::to_string(number) + "/" + std::to_string(from) + ".json.gz";
      PutSegment(key, seg);
      // The row's end is capped at the round's end, so the last window cannot reach past it.
      db_->Exec("INSERT INTO replay_segments VALUES ('" + demo_ + "', " + std::to_string(number) + ", " +
                std::to_string(from) + ", " + std::to_string(std::min(from + 30000, end)) + ", '" + key + "')");
    }
  }

  std::string me_;
};

TEST_F(ReplayReadTest, WindowsMergeSegmentsOnce) {
  StartApi({});
  Publish();
  auto whole = Get("/api/demos/" + demo_ + "/rounds/1");
  EXPECT_EQ(whole["number"], 1);
  EXPECT_EQ(whole["winner"], "CT");
  ASSERT_EQ(whole["frames"].size(), 18u);  // 10 + 9, the border frame once
  // Strictly rising times show that the border frame was not sent twice.
  for (size_t i = 1; i < whole["frames"].size(); ++i) {
    EXPECT_LT(whole["frames"][i - 1]["ms"], whole["frames"][i]["ms"]);
  }
  ASSERT_EQ(whole["trails"].size(), 1u);
  EXPECT_EQ(whole["trails"][0]["points"].size(), 3u);
  EXPECT_EQ(whole["effects"].size(), 1u);
  std::vector<std::string> ids;
  for (auto& e : whole["events"]) ids.push_back(e["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"9", "10", "11"}));  // by ms, then id as a number

  // Frames come by whole segments, while events and effects are cut to the window: the two events
  // at 5000 stay, the one at 40000 goes, and the smoke from 20000 to 38000 is left out.
  auto window = Get("/api/demos/" + demo_ + "/rounds/1?from=4000&to=9000");
  EXPECT_EQ(window["frames"].size(), 10u);  // the whole first segment
  EXPECT_EQ(window["events"].size(), 2u);
  EXPECT_EQ(window["effects"].size(), 0u);  // the smoke starts later

  // In turn: a missing end, a missing start, a negative start, an empty interval and a start that
  // is not a number. All get the same message.
  for (const char* q : {"?from=5", "?to=5", "?from=-1&to=5", "?from=5&to=5", "?from=a&to=9"}) {
    EXPECT_EQ(Get(std::string("/api/demos/" + demo_ + "/rounds/1") + q)["error"], "时间区间无效") << q;
  }
  // The interval is well formed but lies beyond the round's end at 60000, so it gets a message of
  // its own.
  EXPECT_EQ(Get("/api/demos/" + demo_ + "/rounds/1?from=70000&to=80000")["error"], "时间区间超出所选回合");
  EXPECT_EQ(Get("/api/demos/" + demo_ + "/rounds/x")["error"], "无效的回合");
  EXPECT_EQ(Get("/api/demos/" + demo_ + "/rounds/2")["error"], "找不到该资源");
  EXPECT_EQ(Get("/api/demos/" + demo_ + "/rounds/1?eventsOnly=1").size(), 3u);
  // This round has a header but no events or segments. The raw body is compared to show that the
  // list comes back as an empty array, not null.
  db_->Exec("INSERT INTO replay_rounds VALUES ('" + demo_ + "', 2, '{\"number\":2,\"start\":60000,\"end\":70000}')");
  EXPECT_EQ(Call("GET", "/api/demos/" + demo_ + "/rounds/2?eventsOnly=1", me_).body, "[]\n");
  EXPECT_EQ(Get("/api/demos/" + demo_ + "/match")["map"], "de_dust2");
  // The match and round routes word their refusal of an unfinished demo differently.
  db_->Exec("UPDATE demos SET status = 'parsing' WHERE id = '" + demo_ + "'");
  EXPECT_EQ(Get("/api/demos/" + demo_ + "/match")["error"], "解析完成后可以打开比赛");
  EXPECT_EQ(Get("/api/demos/" + demo_ + "/rounds/1")["error"], "解析尚未完成");
}

// Walks one demo through stale, updating, failed and ready by editing its review version and the
// state of its queued job. The stored findings stay untouched throughout, so what differs between
// the answers comes from the review state.
TEST_F(ReplayReadTest, FindingsFollowTheReviewState) {
  StartApi({});
  Publish();
  replay::Highlight h;
  h.id = "h1";
  h.round = 1;
  h.type = "multikill";
  h.kills.push_back(EventAt("9", 5000));
  db_->Exec("INSERT INTO replay_findings VALUES ('" + demo_ + "', 1, 'highlight', 'h1', 5000, '" + replay::ToJson(h) +
            "')");
  replay::Advice advice;
  advice.id = "a1";
  advice.round = 1;
  advice.title = "t";
  db_->Exec("INSERT INTO replay_findings VALUES ('" + demo_ + "', 1, 'advice', 'a1', 5000, '" + replay::ToJson(advice) +
            "')");

  // While the review is stale the stored advice is held back, but highlights are still sent.
  auto stale = Get("/api/demos/" + demo_ + "/findings");
  EXPECT_EQ(stale["reviewStatus"], "stale");
  EXPECT_EQ(stale["advice"], json::array());
  EXPECT_EQ(stale["highlights"].size(), 1u);
  EXPECT_TRUE(stale["performance"].is_null());

  // Asking twice must leave a single job in the queue.
  EXPECT_EQ(Call("POST", "/api/demos/" + demo_ + "/refresh-review", me_).status, 204);
  EXPECT_EQ(Call("POST", "/api/demos/" + demo_ + "/refresh-review", me_).status, 204);
  EXPECT_EQ(db_->Scalar("SELECT count(*) FROM queue_jobs WHERE kind = 'refresh_review'"), "1");
  EXPECT_EQ(Get("/api/demos/" + demo_ + "/findings")["reviewStatus"], "updating");
  // A discarded job has used up its attempts, and the demo then reports failed instead of
  // updating.
  db_->Exec("UPDATE queue_jobs SET state = 'discarded' WHERE kind = 'refresh_review'");
  EXPECT_EQ(Get("/api/demos/" + demo_ + "/findings")["reviewStatus"], "failed");

  // The current version outranks the discarded job, whose row is still there: the state becomes
  // ready and the held-back advice appears.
  db_->Exec("UPDATE demos SET review_version = 5 WHERE id = '" + demo_ + "'");
  auto ready = Get("/api/demos/" + demo_ + "/findings");
  EXPECT_EQ(ready["reviewStatus"], "ready");
  ASSERT_EQ(ready["advice"].size(), 1u);
  EXPECT_EQ(ready["advice"][0]["id"], "a1");
  // An up-to-date demo accepts the request but queues nothing; the one row counted is the
  // discarded job.
  EXPECT_EQ(Call("POST", "/api/demos/" + demo_ + "/refresh-review", me_).status, 204);
  EXPECT_EQ(db_->Scalar("SELECT count(*) FROM queue_jobs WHERE kind = 'refresh_review'"), "1");
}

}  // namespace
}  // namespace korvane::app

namespace korvane::app {
namespace {

// The round route's answer is the JSON of LoadRound's merge, byte for byte:
// plain or gzip-compressed, before its segments are cached and after.
TEST_F(ReplayReadTest, RoundAnswersAreTheMergedJsonPlainOrCompressedCachedOrNot) {
  StartApi({});
  Publish();
  std::vector<int64_t> many, overlap, few, tail, shuffled;
  // The step of 900 gives 35 frames, the last at 130600.
  for (int64_t ms = 100000; ms <= 130900; ms += 900) many.push_back(ms);
  // The frames at 128200, 129100 and 130000 fall before 130600 but equal no frame of the first
  // list, so dropping exact duplicates would not be enough to keep the times in order.
  for (int64_t ms = 128200; ms <= 160000; ms += 900) overlap.push_back(ms);  // its first 3 frames are not later than the last before
  PublishRound(3, 100000, 160000, {many, overlap});
  // Segments of fewer frames than kept as separate pieces, overlapping by one
  // and by all but one.
  PublishRound(4, 200000, 290000, {{200000, 229000, 230500}, {230500, 231000}, {230500, 231000, 262000}});
  // Frames out of time order inside a segment.
  PublishRound(5, 300000, 330000, {{300000, 302000, 301000, 303000}});
  // A stored header without its start (read as 0).
  PublishRound(6, 0, 30000, {{0, 1000, 2000}});
  db_->Exec("UPDATE replay_rounds SET meta = meta - 'start' WHERE demo_id = '" + demo_ + "' AND number = 6");

  // A query is either empty or has exactly the from and to form, because the sscanf below reads no
  // other.
  struct Case {
    int round;
    const char* query;
  } cases[] = {
      {1, ""},                        // the fixture's round: the whole of it
      {1, "?from=4000&to=9000"},      // inside one segment
      {1, "?from=25000&to=35000"},    // across the seam
      {3, ""},
      {3, "?from=125000&to=135000"},
      {3, "?from=131000&to=159000"},  // part of the second segment only
      {4, ""},
      {4, "?from=231000&to=262000"},
      {5, ""},
      {6, ""},
      {6, "?from=500&to=1500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.round) + c.query);
    std::string path = "/api/demos/" + demo_ + "/rounds/" + std::to_string(c.round) + c.query;
    // Zero for both bounds asks LoadRound for the whole round, matching a request without a query.
    int64_t from = 0, to = 0;
    if (*c.query) sscanf(c.query, "?from=%ld&to=%ld", &from, &to);
    auto merged = LoadRound(*server_, Context::Background(), demo_, c.round, from, to);
    ASSERT_TRUE(merged.ok()) << merged.status().ToString();
    // Built once for each case, so both passes and both encodings are held to the same bytes.
    std::string want = EncodeJsonText(replay::ToJson(*merged));
    for (int pass = 0; pass < 2; ++pass) {  // the first reads the store, the second the cache
      auto plain = Call("GET", path, me_);
      EXPECT_EQ(plain.status, 200);
      EXPECT_EQ(plain.body, want) << "pass " << pass;
      // Vary is needed on the plain answer too; otherwise a shared HTTP cache could hand one
      // encoding to a client that asked for the other.
      EXPECT_EQ(plain.headers["vary"], "Accept-Encoding");
      EXPECT_EQ(plain.headers.count("content-encoding"), 0u);
      // The client lists br as well and gives gzip a lower weight, yet gzip is what comes back.
      auto packed = Call("GET", path, me_, "", {"Accept-Encoding: br, gzip;q=0.8"});
      EXPECT_EQ(packed.status, 200);
      EXPECT_EQ(packed.headers["content-encoding"], "gzip");
      EXPECT_EQ(packed.headers["vary"], "Accept-Encoding");
      EXPECT_LT(packed.body.size(), want.size());
      EXPECT_EQ(Gunzip(packed.body), want) << "pass " << pass;
    }
  }
  // The answer escapes what the records hold, in the frames too.
  EXPECT_NE(Call("GET", "/api/demos/" + demo_ + "/rounds/3", me_).body.find("\\u003cknife\\u003e \\u0026 \\u2028"),
            std::string::npos);
  // Errors stay plain JSON.
  auto refused = Call("GET", "/api/demos/" + demo_ + "/rounds/3?from=5", me_, "", {"Accept-Encoding: gzip"});
  // The client accepts gzip here, and the error must still arrive uncompressed.
  EXPECT_EQ(refused.headers.count("content-encoding"), 0u);
  EXPECT_EQ(json::parse(refused.body)["error"], "时间区间无效");
}

// A window's answer is kept and sent again only while the rows it was made of
// stay as they were: an amended, removed or added event, a changed round
// header or a segment published anew shows on the next request, compressed
// or not.
TEST_F(ReplayReadTest, KeptWindowAnswersFollowTheRowsTheyWereMadeOf) {
  StartApi({});
  Publish();
  // Writes 31 frames, one a second, in place of the ten from Publish, under a new key. The upload
  // comes before the update so that the row always names an existing object.
  auto republish_first_segment = [&] {
    replay::Segment seg;
    for (int64_t ms = 0; ms <= 30000; ms += 1000) seg.frames.push_back(FrameAt(ms));
    std::string key = "demos/" + demo_ + "/replay/" + crypto::Token() + "/1/0.json.gz";
    PutSegment(key, seg);
    db_->Exec("UPDATE replay_segments SET object_key = '" + key + "' WHERE demo_id = '" + demo_ +
              "' AND round = 1 AND from_ms = 0");
  };
  // The changes are applied in this order and add up; each is checked before the next one is made.
  struct Change {
    const char* what;
    std::function<void()> apply;
  } changes[] = {
      {"an event amended",
       [&] {
         // Event 10 is at 5000, inside the small window from 4000 to 35000, so its new actor must
         // show there.
         db_->Exec(
             "UPDATE replay_events SET data = jsonb_set(data, '{actor}', '\"76561190000000001\"') "
             "WHERE demo_id = '" +
             demo_ + "' AND id = '10'");
       }},
      {"the round header changed",
       [&] {
         // No round number is given, so every round of the demo gets the new winner and both
         // windows under test change.
         db_->Exec("UPDATE replay_rounds SET meta = jsonb_set(meta, '{winner}', '\"T\"') WHERE demo_id = '" + demo_ +
                   "'");
       }},
      {"a segment published anew", republish_first_segment},
      {"an event removed",
       [&] { db_->Exec("DELETE FROM replay_events WHERE demo_id = '" + demo_ + "' AND id = '9'"); }},
      {"an event added",
       [&] {
         // Time 130000 in round 3 falls inside the large window, while the small one in round 1 is
         // not touched. The round is set by hand because EventAt fills in 1.
         replay::Event e = EventAt("99", 130000);
         e.round = 3;
         db_->Exec("INSERT INTO replay_events VALUES ('" + demo_ + "', 3, '99', 130000, 'shot', '" + replay::ToJson(e) +
                   "')");
       }},
  };
  // A small window, and one of many frames whose answers are large enough to
  // be kept in memory files.
  std::vector<int64_t> dense, denser;
  // One frame every 10 ms makes 3001 in each of the two segments, which share the frame at 130000.
  // The large window spans that seam.
  for (int64_t ms = 100000; ms <= 130000; ms += 10) dense.push_back(ms);
  for (int64_t ms = 130000; ms <= 160000; ms += 10) denser.push_back(ms);
  PublishRound(3, 100000, 160000, {dense, denser});
  const std::string path = "/api/demos/" + demo_ + "/rounds/1?from=4000&to=35000";
  const std::string big = "/api/demos/" + demo_ + "/rounds/3?from=125000&to=135000";
  // Compares both windows with a fresh LoadRound merge, so an answer kept from before a change
  // would differ. The second pass repeats the requests, when an answer may be kept from the first.
  auto check = [&](const std::string& when) {
    for (auto [p, round, from, to] : {std::tuple(path, 1, 4000, 35000), std::tuple(big, 3, 125000, 135000)}) {
      auto merged = LoadRound(*server_, Context::Background(), demo_, round, from, to);
      ASSERT_TRUE(merged.ok()) << merged.status().ToString();
      std::string want = EncodeJsonText(replay::ToJson(*merged));
      for (int pass = 0; pass < 2; ++pass) {
        EXPECT_EQ(Call("GET", p, me_).body, want) << when << ", round " << round << ", pass " << pass;
        std::string packed = Call("GET", p, me_, "", {"Accept-Encoding: gzip"}).body;
        if (round == 3) {
          // Makes sure the large window really is large: its compressed answer must exceed 65536
          // bytes.
          EXPECT_GT(packed.size(), 64u << 10);
        }
        EXPECT_EQ(Gunzip(packed), want) << when << ", round " << round << ", pass " << pass;
      }
    }
  };
  // Runs before the first change so that answers made from the old rows already exist when the
  // rows change.
  check("first");
  std::string before = Call("GET", path, me_).body, big_before = Call("GET", big, me_).body;
  for (const auto& c : changes) {
    c.apply();
    check(c.what);
  }
  // Guards the test itself: if the changes had not reached the answers, the checks above would
  // have passed without proving anything.
  EXPECT_NE(Call("GET", path, me_).body, before);
  EXPECT_NE(Call("GET", big, me_).body, big_before);
}

// The round window checks the session and the demo in the statement that
// reads the window and keeps neither: each request sees the latest logout,
// expiry or deletion, also once the window's segments are cached.
TEST_F(ReplayReadTest, RoundWindowsCheckSessionAndDemoOnEveryRequest) {
  StartApi({});
  Publish();
  const std::string path = "/api/demos/" + demo_ + "/rounds/1?from=4000&to=9000";
  const std::string prefix = "Cookie: demo_session=";
  // Three sessions of alice are open at once, so one can expire and one can end while the third
  // stays valid.
  std::string expired = SignedIn("alice"), ended = SignedIn("alice"), bob = SignedIn("bob");
  // Each cookie works first, so a later refusal comes from the change to its session. These
  // requests also bring the window's segments into the cache.
  for (const auto& cookie : {me_, expired, ended}) ASSERT_EQ(Call("GET", path, cookie).status, 200);
  // SignedIn returns the whole header line, so the prefix is cut off to get the token. The table
  // holds the token's fingerprint in place of the token, and the \x before the hex digits makes it
  // a bytea literal.
  auto digest = [&](const std::string& cookie) { return crypto::Fingerprint(cookie.substr(prefix.size())); };
  // Moving the expiry into the past avoids waiting for a real one.
  db_->Exec("UPDATE app_sessions SET expires_at = now() - interval '1 second' WHERE token_hash = '\\x" +
            digest(expired) + "'");
  db_->Exec("DELETE FROM app_sessions WHERE token_hash = '\\x" + digest(ended) + "'");
  // A missing or malformed cookie is told to log in, while a well-formed token without a live
  // session is told that its login has expired. Bob's session is valid, but the demo is not his,
  // so he gets 404.
  struct Case {
    std::string cookie;
    long status;
    const char* error;
  } cases[] = {
      {"Cookie: other=1", 401, "请先登录"},
      {prefix + "short", 401, "请先登录"},
      {expired, 401, "登录已过期"},
      {ended, 401, "登录已过期"},
      {bob, 404, "找不到该资源"},
  };
  for (const auto& c : cases) {
    for (const std::string& p : {path, std::string("/api/demos/" + demo_ + "/rounds/1")}) {
      auto r = Call("GET", p, c.cookie, "", {"Accept-Encoding: gzip"});
      EXPECT_EQ(r.status, c.status) << c.cookie << " " << p;
      EXPECT_EQ(json::parse(r.body)["error"], c.error) << c.cookie << " " << p;
    }
  }
  // Alice's remaining session still works, so the refusals above were not caused by the demo. Once
  // it is deleted, the same cookie and the same cached window give 404.
  EXPECT_EQ(Call("GET", path, me_).status, 200);
  db_->Exec("UPDATE demos SET deleted = true WHERE id = '" + demo_ + "'");
  auto gone = Call("GET", path, me_);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(json::parse(gone.body)["error"], "找不到该资源");
}

TEST(AcceptsGzip, ReadsTheCodingsAndTheirWeights) {
  // Names are matched whole and without regard to case, so GZip counts and gzipx does not, and
  // x-gzip is taken as gzip. A weight of zero refuses however it is written, 0 or 0.000, while
  // 0.001 still accepts. An empty header means no compression.
  struct Case {
    const char* header;
    bool gzip;
  } cases[] = {
      {"", false},
      {"gzip", true},
      {"gzip, deflate, br, zstd", true},
      {"GZip", true},
      {"x-gzip", true},
      {"deflate, br", false},
      {"identity", false},
      {"br;q=1.0, gzip; q=0.5", true},
      {"gzip;q=0", false},
      {"gzip; q=0.000, deflate", false},
      {"gzip;q=0.001", true},
      {"gzipx", false},
  };
  for (const auto& c : cases) EXPECT_EQ(AcceptsGzip(c.header), c.gzip) << c.header;
}

}  // namespace
}  // namespace korvane::app
