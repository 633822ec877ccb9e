// One rule for every text a request carries: a NUL (which the database client
// would cut the text at, and which a jsonb column refuses) is refused with the
// route's own 400 before anything is stored — over every route that reads
// text from a JSON body, on a local desktop site with a fake game installed
// so that each route gets as far as reading its body.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "app/api_fixture.h"
#include "app/game/fake_game.h"

namespace korvane::app {
namespace {

using testing::ErrorBody;

// The general message, expected below from login and the export routes; the other cases expect a
// message of their own.
const char* kInvalid = "请求数据无效";

// Runs the service as a local desktop site with one signed-in user, alice, who owns one ready
// demo, d1. The paths in the cases and the row counts at the end of the test depend on exactly
// this data.
class TextRuleTest : public ApiFixture {
 protected:
  void SetUp() override {
    // A skip leaves SetUp here, but TearDown still runs, so it has to cope with members that were
    // never filled.
    if (!testing::EnginesConfigured()) GTEST_SKIP() << "engines not configured; run scripts/test";
    // The practice script is found relative to the service's working folder.
    old_cwd_ = std::filesystem::current_path();
    // The working folder belongs to the whole process, so the old one is kept and put back in
    // TearDown.
    std::filesystem::current_path(testing::SourcePath("."));
    game_ = std::make_unique<testing::FakeGame>();
    // The random suffix keeps runs on the same machine out of each other's folder.
    work_ = std::filesystem::temp_directory_path() / ("korvane-text-rule-" + crypto::Token().substr(0, 12));
    StartApi({{"APP_MODE", "local"},
              {"KORVANE_DESKTOP", "true"},
              {"LOCAL_CS2_PLAYBACK", "true"},
              {"RECORDER_TOKEN", "recorder-secret"},
              {"WORK_DIR", work_.string()}});
    alice_ = SignedIn("alice");
    // The row is written straight to the database with status 'ready', so the demo routes have a
    // demo to work on without an upload or a parse.
    db_->Exec("INSERT INTO demos (id, owner, request_id, name, source, bytes, object_key, status) VALUES "
              "('d1', 'alice', 'r1', 'a.dem', 'upload', 100, 'demos/d1/original.dem', 'ready')");
  }
  // Takes things down in reverse: the base fixture first, while the fake game and the work folder
  // still exist, then the game, the working folder and the files. The error_code overload keeps a
  // failed removal from throwing.
  void TearDown() override {
    ApiFixture::TearDown();
    game_.reset();
    if (!old_cwd_.empty()) std::filesystem::current_path(old_cwd_);
    std::error_code ec;
    std::filesystem::remove_all(work_, ec);
  }

  std::filesystem::path old_cwd_, work_;
  std::unique_ptr<testing::FakeGame> game_;
  std::string alice_;
};

// The bodies are chosen so that a length check alone would not always catch them. The first
// password decodes to 12 bytes, and to 10 if cut at the NUL; both lie within 10–72, so only a
// check for the NUL itself can refuse it.
TEST_F(TextRuleTest, ANulInAnyTextIsRefusedWithTheRoutesOwn400) {
  const std::string bad_file = "请选择 8 字节至 2 GiB 的 .dem 文件，并检查来源文字";
  const std::string bad_cfg = "请输入 1–96 字的 CFG 名称，文件上限为 64 KiB";
  const std::string recorder = "Authorization: Bearer recorder-secret";
  struct Case {
    const char* method;
    std::string path, body;
    std::string message;
    bool signed_in = true;
    std::string header = "";
  } cases[] = {
      {"POST", "/api/auth/register", R"({"email":"new@example.com","password":"0123456789\u0000x"})",
       "请输入有效邮箱及 10–72 字节的密码", false},
      {"POST", "/api/auth/register", R"({"email":"new\u0000@example.com","password":"0123456789"})",
       "请输入有效邮箱及 10–72 字节的密码", false},
      {"POST", "/api/auth/register", R"({"email":"new@example.com","password":"0123456789","inviteCode":"a\u0000"})",
       "请输入有效的公测邀请码", false},
      {"POST", "/api/auth/login", R"({"email":"alice@example.com","password":"x\u0000"})", kInvalid, false},
      {"POST", "/api/auth/password", R"({"currentPassword":"0123456789\u0000","newPassword":"abcdefghijk"})",
       "新密码须为 10–72 字节，并与旧密码不同"},
      {"POST", "/api/demos", R"({"name":"a.dem","source":"s","bytes":100,"requestId":"request-\u0000-000001"})",
       bad_file},
      {"POST", "/api/demos/d1/exports",
       R"({"mode":"tactical","view":"global","fps":30,"width":1280,"killIds":["k\u0000"]})", kInvalid},
      {"POST", "/api/demos/d1/exports/preview",
       R"({"mode":"tactical","view":"global","fps":30,"width":1280,"selections":[{"id":"k","perspective":"killer\u0000"}]})",
       kInvalid},
      {"POST", "/api/demos/d1/exports", R"({"mode":"native","view":"pov","recording":{"radar\u0000":"all"}})",
       kInvalid},
      {"POST", "/api/view-configs", R"({"name":"main","content":"viewmodel_fov 60\u0000"})", bad_cfg},
      {"PUT", "/api/utility/preferences", R"({"key":"a\u0000","flagged":true})", "教学编号无效"},
      {"POST", "/api/desktop/demos/scan", R"({"source":"steam\u0000"})", "请选择已知的 Demo 来源，最多保留 10 个自定义目录"},
      {"POST", "/api/desktop/demos/scan", R"({"folders":[{"source":"steam","folder":"C:\\demos\u0000"}]})",
       "请填写盘符开头的本机目录"},
      {"POST", "/api/desktop/demos/import", R"({"id":"abc\u0000.def"})", "请重新扫描后选择要导入的 Demo"},
      {"POST", "/api/practice", R"({"map":"de_dust2\u0000"})", "本机 CS2 未安装所选地图", false},
      {"POST", "/api/practice/throw", R"({"map":"de_dust2","source":"official","id":"smoke\u0000"})", "无效的道具点位",
       false},
      {"POST", "/api/practice/recording", R"({"map":"de_dust2\u0000"})", "本机 CS2 未安装所选地图"},
      {"POST", "/api/demos/d1/play-in-cs2", R"({"round":1,"ms":0,"player":"7656\u0000"})", "所选选手不在名单中"},
      {"POST", "/api/recorder/e1/progress", R"({"progress":5,"error":"\u0000crashed","permanent":true})",
       "进度或错误信息无效", false, recorder},
  };
  for (const auto& c : cases) {
    std::vector<std::string> headers = {"X-Demo-Request: 1", "Content-Type: application/json"};
    // alice_ is a complete header line, not a bare token, so it goes in as it is.
    if (c.signed_in) headers.push_back(alice_);
    if (!c.header.empty()) headers.push_back(c.header);
    auto r = testing::Fetch(c.method, base_ + c.path, headers, c.body);
    // The status alone would not tell which check refused the request; comparing the whole body as
    // well ties the 400 to the expected message.
    EXPECT_EQ(r.status, 400) << c.path << " " << c.body << " " << r.body;
    EXPECT_EQ(r.body, ErrorBody(c.message)) << c.path << " " << c.body;
  }
  // Nothing of it was stored.
  EXPECT_EQ(db_->Scalar("SELECT count(*) FROM app_users"), "1");
  // The one demo is d1 from SetUp. In the same way the single user counted above is alice, so none
  // of the three refused registrations left an account.
  EXPECT_EQ(db_->Scalar("SELECT count(*) FROM demos"), "1");
  EXPECT_EQ(db_->Scalar("SELECT count(*) FROM exports"), "0");
  EXPECT_EQ(db_->Scalar("SELECT count(*) FROM view_configs"), "0");
  EXPECT_EQ(db_->Scalar("SELECT count(*) FROM utility_library_preferences"), "0");
}

}  // namespace
}  // namespace korvane::app
