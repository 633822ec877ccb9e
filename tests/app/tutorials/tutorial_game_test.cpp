// A tutorial take end to end on the fake game: the take starts the practice
// session through (fake) Steam, the real window probe of this system finds
// the game, FFmpeg records the host's capture input, and the take is
// previewed, published, listed and discarded; a game that exits mid-take
// ends it with the player's message.
#include <nlohmann/json.hpp>
#include <thread>

#include "app/game/fake_game.h"
#include "app/tutorials/tutorial_fixture.h"

namespace korvane::app {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The fake game's host with a small test picture: the take's FFmpeg must
// deliver its first frame within 15 seconds also on a busy test machine.
class SmallPictureHost final : public host::HostSystem {
 public:
  explicit SmallPictureHost(host::HostSystem& inner) : inner_(inner) { host::SetHostSystemForTesting(this); }
  ~SmallPictureHost() override { host::SetHostSystemForTesting(&inner_); }
  Result<bool> ImageRunning(const Context& ctx, std::string_view image) override {
    return inner_.ImageRunning(ctx, image);
  }
  host::WindowProbeResult ProbePracticeWindow(const Context& ctx, const host::WindowProbeRequest& r) override {
    return inner_.ProbePracticeWindow(ctx, r);
  }
  Status RaiseWindow(uint64_t handle) override { return inner_.RaiseWindow(handle); }
  Result<std::vector<std::string>> CaptureInput(const host::CaptureTarget& target) override {
    auto full = inner_.CaptureInput(target);  // asked all the same: the fake may refuse
    if (!full.ok()) return full;
    return std::vector<std::string>{"-re", "-f", "lavfi", "-i", "testsrc=size=320x180:rate=30"};
  }

 private:
  host::HostSystem& inner_;
};

class TutorialOnTheGame : public TutorialApi {
 protected:
  void SetUp() override {
    if (!testing::EnginesConfigured()) GTEST_SKIP() << "engines not configured; run scripts/test";
    game_ = std::make_unique<testing::FakeGame>();
    host_ = std::make_unique<testing::FakeHost>(*game_);
    small_ = std::make_unique<SmallPictureHost>(*host_);
    StartTutorials();
    if (IsSkipped()) return;
    me_ = Player("ivy", &me_id_);
  }
  void TearDown() override {
    TutorialApi::TearDown();
    small_.reset();
    host_.reset();
    game_.reset();
  }
  json Take() { return json::parse(Call("GET", "/api/practice/recording", me_).body); }
  json WaitTake(const std::string& phase, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    json st;
    while (std::chrono::steady_clock::now() < end) {
      st = Take();
      if (st["phase"] == phase) return st;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "phase " << phase << " not reached: " << st.dump();
    return st;
  }

  std::unique_ptr<testing::FakeGame> game_;
  std::unique_ptr<testing::FakeHost> host_;
  std::unique_ptr<SmallPictureHost> small_;
  std::string me_, me_id_;
};

TEST_F(TutorialOnTheGame, RecordPublishListDiscardThenTheGameExits) {
  auto started = Call("POST", "/api/practice/recording", me_, json{{"map", "de_mirage"}}.dump());
  ASSERT_EQ(started.status, 202) << started.body;
  std::string id = json::parse(started.body)["id"];
  ASSERT_TRUE(game_->WaitGames(1, 20s));
  WaitTake("recording", 60s);
  json practice = json::parse(Call("GET", "/api/practice", me_).body);
  EXPECT_EQ(practice["active"]["map"], "de_mirage");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Call("POST", "/api/practice/recording/" + id + "/stop", me_).status, 202);
  WaitTake("ready", 20s);
  auto preview = Call("GET", "/api/practice/recording/" + id + "/video", me_);
  ASSERT_EQ(preview.status, 200);
  EXPECT_GE(preview.body.size(), 1024u);

  json meta{{"map", "de_mirage"}, {"kind", "molotov"}, {"title", "香蕉道火"}, {"target", "香蕉道"},
            {"instructions", "蹲在车后，对准电线杆顶端扔出。"}, {"requestId", "11112222-3333-4444-5555-666677778888"},
            {"recordingId", id}};
  auto published = Publish(me_, FormBody({{"metadata", meta.dump()}}));
  ASSERT_EQ(published.status, 201) << published.body;
  json list = json::parse(testing::Fetch("GET", base_ + "/api/utility/tutorials?map=de_mirage").body);
  ASSERT_EQ(list["items"].size(), 1u);
  EXPECT_EQ(list["items"][0]["title"], "香蕉道火");
  auto video = testing::Fetch("GET", base_ + "/api/utility/tutorials/" + list["items"][0]["id"].get<std::string>() + "/video");
  ASSERT_EQ(video.status, 307);
  EXPECT_TRUE(testing::Fetch("GET", video.headers["location"]).body == preview.body);
  EXPECT_EQ(Call("DELETE", "/api/practice/recording/" + id, me_).status, 204);

  // A second take in the same session; the game exits while it records.
  auto second = Call("POST", "/api/practice/recording", me_, json{{"map", "de_mirage"}}.dump());
  ASSERT_EQ(second.status, 202) << second.body;
  std::string second_id = json::parse(second.body)["id"];
  WaitTake("recording", 60s);
  EXPECT_EQ(game_->Games().size(), 1u);
  game_->KillGames();
  EXPECT_TRUE(game_->WaitGames(0, 5s));
  // The practice watcher ends the session after two missed process checks
  // (a few seconds); the bound is generous for a loaded machine.
  json failed = WaitTake("error", 90s);
  EXPECT_EQ(failed["message"], "游戏已退出，未完成这段录制");
  EXPECT_EQ(Call("GET", "/api/practice/recording/" + second_id + "/video", me_).status, 404);
  EXPECT_EQ(Call("DELETE", "/api/practice/recording/" + second_id, me_).status, 204);
  EXPECT_TRUE(WorkFiles().empty()) << ::testing::PrintToString(WorkFiles());
}

}  // namespace
}  // namespace korvane::app
