// Publishing and listing tutorials on the real PostgreSQL and store: the
// idempotent request id (also raced), the refusals, the size limit, uploads
// cut short, paging and the signed video redirect.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "app/tutorials/tutorial_fixture.h"

namespace korvane::app {
namespace {

using nlohmann::json;
using testing::ErrorBody;

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

std::string NewRequestId() {
  std::string t = crypto::Token();
  return t.substr(0, 8) + "-" + t.substr(8, 4) + "-" + t.substr(12, 4) + "-" + t.substr(16, 4) + "-" + t.substr(20, 12);
}

json Meta(const std::string& request_id, const std::string& title = "A 点烟", const std::string& map = "de_mirage") {
  return json{{"map", map},          {"kind", "smoke"},       {"title", title},
              {"target", "A 点包点"}, {"instructions", "站在箱子边，瞄准天线后跳投。"}, {"requestId", request_id}};
}

std::string Body(const json& meta, const std::string& video) {
  return FormBody({{"metadata", meta.dump()}, {"video", video, "clip.mp4"}});
}

class TutorialLibrary : public TutorialApi {
 protected:
  void SetUp() override {
    StartTutorials();
    if (IsSkipped()) return;
    ASSERT_FALSE(SmallMp4().empty()) << "ffmpeg could not make the test video";
  }
  int64_t Rows(const std::string& owner) {
    return std::stoll(db_->Scalar("SELECT count(*) FROM utility_tutorials WHERE owner = '" + owner + "'"));
  }
};

TEST_F(TutorialLibrary, PublishOnceListAndPlay) {
  std::string owner;
  std::string alice = Player("alice", &owner);
  std::string rid = NewRequestId();
  json meta = Meta(rid, "  A 点烟  ");
  meta.erase("requestId");
  meta["REQUESTID"] = rid;  // keys match without regard to case
  auto first = Publish(alice, Body(meta, SmallMp4()));
  ASSERT_EQ(first.status, 201) << first.body;
  json made = json::parse(first.body);
  EXPECT_EQ(made["title"], "A 点烟");
  EXPECT_EQ(made["map"], "de_mirage");
  EXPECT_EQ(made["kind"], "smoke");
  std::string id = made["id"];

  auto again = Publish(alice, Body(Meta(rid, "another title"), SmallMp4()));
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, (json{{"id", id}}.dump() + "\n"));
  EXPECT_EQ(Rows(owner), 1);
  EXPECT_EQ(db_->Scalar("SELECT bytes FROM utility_tutorials"), std::to_string(SmallMp4().size()));
  EXPECT_EQ(StoredKeys(owner), std::vector<std::string>{"utility-tutorials/" + owner + "/" + rid + "/video.mp4"});

  json list = json::parse(testing::Fetch("GET", base_ + "/api/utility/tutorials?map=de_mirage").body);
  ASSERT_EQ(list["items"].size(), 1u);
  EXPECT_EQ(list["items"][0], made);
  EXPECT_FALSE(list.contains("next"));

  auto video = testing::Fetch("GET", base_ + "/api/utility/tutorials/" + id + "/video");
  ASSERT_EQ(video.status, 307);
  EXPECT_EQ(video.headers["cache-control"], "no-store");
  auto stored = testing::Fetch("GET", video.headers["location"]);
  EXPECT_EQ(stored.status, 200);
  EXPECT_TRUE(stored.body == SmallMp4());
  EXPECT_EQ(testing::Fetch("GET", base_ + "/api/utility/tutorials/nope/video").body, ErrorBody("找不到该资源"));
  EXPECT_TRUE(WorkFiles().empty());
}

// A publish copies up to 64 MiB to the store: it has a limit of its own, as
// long as the upload itself may take, not the common one.
TEST_F(TutorialLibrary, PublishingHasItsOwnLimitNotTheCommonOne) {
  std::string owner;
  std::string alice = Player("alice", &owner);
  testing::NoCommonRouteTime none;
  EXPECT_EQ(testing::Fetch("GET", base_ + "/api/utility/tutorials?map=de_mirage").status, 500);
  auto made = Publish(alice, Body(Meta(NewRequestId()), SmallMp4()));
  EXPECT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(Rows(owner), 1);
}

TEST_F(TutorialLibrary, RacingDuplicatesGetOneId) {
  std::string owner;
  std::string bob = Player("bob", &owner);
  std::string body = Body(Meta(NewRequestId()), SmallMp4());
  std::vector<testing::HttpResult> results(4);
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back([&] { r = Publish(bob, body); });
  for (auto& t : threads) t.join();
  std::set<std::string> ids;
  int created = 0;
  for (const auto& r : results) {
    ASSERT_TRUE(r.status == 201 || r.status == 200) << r.status << r.body;
    created += r.status == 201;
    ids.insert(json::parse(r.body)["id"].get<std::string>());
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(Rows(owner), 1);
}

TEST_F(TutorialLibrary, Refusals) {
  const std::string mp4 = SmallMp4();
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(600, 'p');
  std::string text_file(600, 'x');
  std::string rid = NewRequestId();
  auto with = [&](const std::string& key, const json& value) {
    json m = Meta(rid);
    m[key] = value;
    return m;
  };
  std::string cut = Body(Meta(rid), mp4);
  cut.resize(cut.size() - 200);  // the form ends inside the video
  struct Case {
    std::string label, body;
    int status;
    std::string message;
    std::string content_type = "";
  } cases[] = {
      {"json body", Meta(rid).dump(), 400, "请选择一段 MP4 或录制一段教学", "application/json"},
      {"video first", FormBody({{"video", mp4, "a.mp4"}, {"metadata", Meta(rid).dump()}}), 400, "教学信息无效"},
      {"metadata too long", Body(with("instructions", std::string(9000, 'i')), mp4), 400, "教学信息无效"},
      {"not json", FormBody({{"metadata", "{map:"}, {"video", mp4, "a.mp4"}}), 400, "教学信息无效"},
      {"number title", Body(with("title", 5), mp4), 400, "教学信息无效"},
      {"bad map", Body(with("map", "De_Mirage"), mp4), 400, "教学信息无效"},
      {"bad request id", Body(with("requestId", "x"), mp4), 400, "教学信息无效"},
      {"kind", Body(with("kind", "grenade"), mp4), 400, "请选择投掷物类型"},
      {"81 characters", Body(with("title", Repeat("烟", 81)), mp4), 400, "请填写标题和落点，说明最多 1600 字"},
      {"blank target", Body(with("target", " \u3000 "), mp4), 400, "请填写标题和落点，说明最多 1600 字"},
      {"41 target", Body(with("target", std::string(41, 't')), mp4), 400, "请填写标题和落点，说明最多 1600 字"},
      {"1601 instructions", Body(with("instructions", std::string(1601, 'i')), mp4), 400,
       "请填写标题和落点，说明最多 1600 字"},
      // A NUL would end the stored text ("a\0b" kept as "a").
      {"nul title", Body(with("title", std::string("a\0b", 3)), mp4), 400, "请填写标题和落点，说明最多 1600 字"},
      {"nul target", Body(with("target", std::string("\0", 1)), mp4), 400, "请填写标题和落点，说明最多 1600 字"},
      {"nul instructions", Body(with("instructions", std::string("x\0", 2)), mp4), 400,
       "请填写标题和落点，说明最多 1600 字"},
      {"nul recording", Body(with("recordingId", std::string("\0", 1)), mp4), 400, "教学信息无效"},
      {"no video part", FormBody({{"metadata", Meta(rid).dump()}}), 400, "请选择 MP4 视频文件"},
      {"other part", FormBody({{"metadata", Meta(rid).dump()}, {"file", mp4, "a.mp4"}}), 400, "请选择 MP4 视频文件"},
      {"cut short", cut, 400, "视频超过 64 MB，或者上传未完成"},
      {"31 bytes", Body(Meta(rid), mp4.substr(0, 31)), 400, "请选择不超过 64 MB 的 MP4 视频"},
      {"png", Body(Meta(rid), png), 400, "文件不是有效的 MP4 视频"},
      {"text", Body(Meta(rid), text_file), 400, "文件不是有效的 MP4 视频"},
      {"no take", Body(with("recordingId", "abc"), mp4), 409, "没有找到此地图已录制的教学视频"},
  };
  for (const auto& c : cases) {
    std::string owner;
    std::string who = Player("carol", &owner);  // a fresh account: each has 8 publishes an hour
    auto r = c.content_type.empty()
                 ? Publish(who, c.body)
                 : testing::Fetch("POST", base_ + "/api/utility/tutorials",
                                  {who, "X-Demo-Request: 1", "Content-Type: " + c.content_type}, c.body);
    EXPECT_EQ(r.status, c.status) << c.label;
    EXPECT_EQ(r.body, ErrorBody(c.message)) << c.label;
    EXPECT_TRUE(StoredKeys(owner).empty()) << c.label;
  }
  EXPECT_EQ(db_->Scalar("SELECT count(*) FROM utility_tutorials"), "0");
  EXPECT_TRUE(WorkFiles().empty());

  auto ok = Publish(Player("dave"), Body(with("title", Repeat("烟", 80)), mp4));
  EXPECT_EQ(ok.status, 201) << ok.body;
}

TEST_F(TutorialLibrary, SixtyFourMebibytesAndNotOneMore) {
  std::string video = SmallMp4();
  video.resize(kTutorialVideoLimit, '\0');
  std::string owner;
  std::string erin = Player("erin", &owner);
  auto fits = Publish(erin, Body(Meta(NewRequestId()), video));
  EXPECT_EQ(fits.status, 201) << fits.body;
  video.push_back('\0');
  auto over = Publish(erin, Body(Meta(NewRequestId()), video));
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, ErrorBody("视频超过 64 MB，或者上传未完成"));
  EXPECT_EQ(Rows(owner), 1);
  EXPECT_EQ(StoredKeys(owner).size(), 1u);
  EXPECT_TRUE(WorkFiles().empty());
}

// The server spools large bodies within a budget shared by all requests
// (1 GiB: sixteen 64 MiB uploads at once fill it). An upload that finds the
// budget taken is told the service is busy, not that its video is too large.
class TutorialSpoolBudget : public TutorialApi {
 protected:
  void SetUp() override {
    http_options_.max_spooled_bytes = 4 << 20;
    StartTutorials();
    if (IsSkipped()) return;
    ASSERT_FALSE(SmallMp4().empty()) << "ffmpeg could not make the test video";
  }
};

TEST_F(TutorialSpoolBudget, AnUploadThatFindsTheBufferFullIsToldTheServiceIsBusy) {
  std::string owner;
  std::string erin = Player("erin", &owner);
  std::string video = SmallMp4();
  video.resize(8 << 20, '\0');
  auto busy = Publish(erin, Body(Meta(NewRequestId()), video));
  EXPECT_EQ(busy.status, 503) << busy.body;
  EXPECT_EQ(busy.body, ErrorBody("服务繁忙，请稍后再试"));
  EXPECT_EQ(busy.headers["retry-after"], "5");
  EXPECT_TRUE(StoredKeys(owner).empty());
  EXPECT_TRUE(WorkFiles().empty());
  // Within the budget the same kind of upload goes through.
  video.resize(2 << 20);
  auto fits = Publish(erin, Body(Meta(NewRequestId()), video));
  EXPECT_EQ(fits.status, 201) << fits.body;
}

TEST_F(TutorialLibrary, UploadAbortedMidStreamLeavesNothing) {
  std::string owner;
  std::string frank = Player("frank", &owner);
  std::string rid = NewRequestId();
  std::string video = SmallMp4();
  video.resize(4 << 20, 'v');
  std::string body = Body(Meta(rid), video);
  std::string head = "POST /api/utility/tutorials HTTP/1.1\r\nHost: 127.0.0.1\r\n" + frank +
                     "\r\nX-Demo-Request: 1\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(http_->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string sent = head + body.substr(0, body.size() / 2);
  ASSERT_EQ(::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(Rows(owner), 0);
  EXPECT_TRUE(StoredKeys(owner).empty());
  EXPECT_TRUE(WorkFiles().empty());
  // Nothing of the broken attempt stands in the way of the same request.
  EXPECT_EQ(Publish(frank, body).status, 201);
}

class TutorialQuota : public TutorialLibrary {
 protected:
  void SetUp() override { StartTutorials({{"MAX_STORAGE_BYTES_PER_USER", std::to_string(SmallMp4().size() + 100)}}); }
};

TEST_F(TutorialQuota, AVideoMustFitTheAccountsStorage) {
  std::string owner;
  std::string hank = Player("hank", &owner);
  ASSERT_EQ(Publish(hank, Body(Meta(NewRequestId()), SmallMp4())).status, 201);
  auto full = Publish(hank, Body(Meta(NewRequestId()), SmallMp4()));
  EXPECT_EQ(full.status, 409);
  EXPECT_EQ(full.body, ErrorBody("账户存储空间不足，请删除不再需要的文件后再试"));
  EXPECT_EQ(Rows(owner), 1);
  EXPECT_EQ(StoredKeys(owner).size(), 1u);
}

TEST_F(TutorialLibrary, ListingPagesAndRefusals) {
  std::string owner;
  Player("gina", &owner);
  db_->Exec("INSERT INTO utility_tutorials (id, owner, request_id, map, kind, title, target, instructions, "
            "object_key, created_at) SELECT 't' || lpad(i::text, 3, '0'), '" + owner + "', 'r' || i, "
            "CASE WHEN i = 0 THEN 'de_nuke' ELSE 'de_inferno' END, 'flash', 'title ' || i, 'target', '', 'k' || i, "
            "timestamptz '2026-01-01' + i * interval '1 minute' FROM generate_series(0, 151) AS i");
  json first = json::parse(testing::Fetch("GET", base_ + "/api/utility/tutorials?map=de_inferno").body);
  ASSERT_EQ(first["items"].size(), 150u);
  EXPECT_EQ(first["next"], 150);
  EXPECT_EQ(first["items"][0]["id"], "t151");  // newest first
  EXPECT_EQ(first["items"][149]["id"], "t002");
  json second = json::parse(testing::Fetch("GET", base_ + "/api/utility/tutorials?map=de_inferno&offset=150").body);
  ASSERT_EQ(second["items"].size(), 1u);
  EXPECT_EQ(second["items"][0]["id"], "t001");
  EXPECT_FALSE(second.contains("next"));

  struct Case {
    std::string query;
    int status;
    std::string message;
  } cases[] = {
      {"map=de_inferno&offset=-1", 400, "页码无效"},
      {"map=de_inferno&offset=1000001", 400, "页码无效"},
      {"map=de_inferno&offset=1000000", 200, ""},
      {"map=de_inferno&offset=abc", 200, ""},
      {"map=De_inferno", 400, "地图无效"},
      {"map=d", 400, "地图无效"},
      {"", 400, "地图无效"},
  };
  for (const auto& c : cases) {
    auto r = testing::Fetch("GET", base_ + "/api/utility/tutorials?" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    if (c.status != 200) {
      EXPECT_EQ(r.body, ErrorBody(c.message)) << c.query;
    }
  }
  EXPECT_EQ(json::parse(testing::Fetch("GET", base_ + "/api/utility/tutorials?map=de_inferno&offset=abc").body)["next"],
            150);
}

}  // namespace
}  // namespace korvane::app
