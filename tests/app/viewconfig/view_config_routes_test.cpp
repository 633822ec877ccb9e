// The view-configuration routes on the real PostgreSQL: import with its
// refusals, the 25-per-account limit, re-import, default and delete.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/api_fixture.h"

namespace korvane::app {
namespace {

using nlohmann::json;
using testing::ErrorBody;

class ViewConfigRoutes : public ApiFixture {
 protected:
  void SetUp() override {
    StartApi({});
    if (IsSkipped()) return;
    alice_ = SignedIn("alice");
    bob_ = SignedIn("bob");
  }
  testing::HttpResult Import(const std::string& name, const std::string& content, const std::string& who = "") {
    return Call("POST", "/api/view-configs", who.empty() ? alice_ : who,
                json{{"name", name}, {"content", content}}.dump());
  }
  json List(const std::string& who) { return json::parse(Call("GET", "/api/view-configs", who).body); }
  std::string alice_, bob_;
};

TEST_F(ViewConfigRoutes, ImportRefusals) {
  const std::string bad_name = "请输入 1–96 字的 CFG 名称，文件上限为 64 KiB";
  const std::string nothing = "未找到可用的视角设置，请导入含持枪视角、准星或 HUD 设置的 CFG";
  struct Case {
    std::string name, content;
    int status;
    std::string message;
  } cases[] = {
      {"   ", "viewmodel_fov 60", 400, bad_name},
      {"\u3000\u00a0", "viewmodel_fov 60", 400, bad_name},  // blank by Unicode
      {std::string("na\0me", 5), "viewmodel_fov 60", 400, bad_name},
      {"nul", std::string("viewmodel_fov 60\0", 17), 400, bad_name},
      {std::string(97, 'n'), "viewmodel_fov 60", 400, bad_name},
      {"a/b", "viewmodel_fov 60", 400, bad_name},
      {"line\nbreak", "viewmodel_fov 60", 400, bad_name},
      {"big", "viewmodel_fov 60\n" + std::string(65536, ' '), 400, bad_name},
      {"binds", "bind mouse1 +attack\nalias q \"quit\"\nexec other", 400, nothing},
      {"range", "viewmodel_fov 200", 400, nothing},
  };
  for (const auto& c : cases) {
    auto r = Import(c.name, c.content);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, ErrorBody(c.message)) << c.name;
  }
  EXPECT_EQ(List(alice_), json::array());
}

TEST_F(ViewConfigRoutes, NamesAreTrimmedByUnicode) {
  // An ideographic space from a Chinese input method and a no-break space.
  auto r = Import("\u3000战队 配置\u00a0", "viewmodel_fov 60");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(json::parse(r.body)["name"], "战队 配置");
  EXPECT_EQ(List(alice_)[0]["name"], "战队 配置");
}

TEST_F(ViewConfigRoutes, ImportReimportDefaultAndList) {
  auto first = Import("  Main  ", "viewmodel_fov 68\nbind x quit\ncl_crosshairdot true");
  ASSERT_EQ(first.status, 201) << first.body;
  json a = json::parse(first.body);
  EXPECT_EQ(a["name"], "Main");
  EXPECT_EQ(a["default"], true);
  EXPECT_EQ(a["count"], 2);
  EXPECT_EQ(a["skipped"], 1);
  EXPECT_EQ(a["commands"], (json{"viewmodel_fov 68", "cl_crosshairdot 1"}));
  EXPECT_EQ(a["dropped"], (json{"bind x quit"}));
  EXPECT_EQ(db_->Scalar("SELECT commands::text FROM view_configs WHERE id = '" + a["id"].get<std::string>() + "'"),
            R"(["viewmodel_fov 68", "cl_crosshairdot 1"])");

  auto second = Import("Second", "cl_crosshairsize 2");
  json b = json::parse(second.body);
  EXPECT_EQ(b["default"], false);
  EXPECT_FALSE(b.contains("skipped"));

  // Re-importing a name keeps its id and default flag and replaces the commands.
  json again = json::parse(Import("Main", "viewmodel_fov 54").body);
  EXPECT_EQ(again["id"], a["id"]);
  EXPECT_EQ(again["default"], true);
  EXPECT_EQ(again["count"], 1);

  json list = List(alice_);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (json{{"id", a["id"]}, {"name", "Main"}, {"default", true}, {"count", 1}}));
  EXPECT_EQ(list[1]["id"], b["id"]);
  EXPECT_EQ(List(bob_), json::array());

  // Moving the default; another account's id and an unknown id are not found.
  std::string b_id = b["id"];
  EXPECT_EQ(Call("PUT", "/api/view-configs/" + b_id + "/default", alice_).status, 204);
  list = List(alice_);
  EXPECT_EQ(list[0]["id"], b_id);
  EXPECT_EQ(list[1]["default"], false);
  EXPECT_EQ(Call("PUT", "/api/view-configs/" + b_id + "/default", bob_).status, 404);
  auto unknown = Call("PUT", "/api/view-configs/nope/default", alice_);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, ErrorBody("找不到该资源"));
  EXPECT_EQ(List(alice_)[0]["id"], b_id);  // the failed change kept the default

  // Deleting the default promotes nothing.
  EXPECT_EQ(Call("DELETE", "/api/view-configs/" + b_id, bob_).status, 404);
  EXPECT_EQ(Call("DELETE", "/api/view-configs/" + b_id, alice_).status, 204);
  EXPECT_EQ(Call("DELETE", "/api/view-configs/" + b_id, alice_).status, 404);
  list = List(alice_);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["default"], false);
}

TEST_F(ViewConfigRoutes, Rename) {
  std::string a = json::parse(Import("Main", "viewmodel_fov 60").body)["id"];
  std::string b = json::parse(Import("Second", "viewmodel_fov 61").body)["id"];
  auto rename = [&](const std::string& id, const std::string& name, const std::string& who) {
    return Call("PUT", "/api/view-configs/" + id + "/name", who, json{{"name", name}}.dump());
  };
  EXPECT_EQ(rename(a, "  Tournament  ", alice_).status, 204);
  EXPECT_EQ(rename(a, "Tournament", alice_).status, 204);  // its own name again
  auto taken = rename(b, "Tournament", alice_);
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.body, ErrorBody("已有同名的视角 CFG"));
  auto bad = rename(b, "a/b", alice_);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, ErrorBody("请输入 1–96 字的 CFG 名称"));
  EXPECT_EQ(rename(a, "Mine", bob_).status, 404);
  json list = List(alice_);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (json{{"id", a}, {"name", "Tournament"}, {"default", true}, {"count", 1}}));
  EXPECT_EQ(list[1]["name"], "Second");
}

TEST_F(ViewConfigRoutes, TwentyFivePerAccount) {
  for (int i = 0; i < 25; ++i) ASSERT_EQ(Import("cfg " + std::to_string(i), "viewmodel_fov 60").status, 201);
  auto refused = Import("one more", "viewmodel_fov 60");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, ErrorBody("每个账号可保存 25 份视角 CFG"));
  EXPECT_EQ(Import("cfg 7", "viewmodel_fov 61").status, 201);
  EXPECT_EQ(Import("one more", "viewmodel_fov 60", bob_).status, 201);
  EXPECT_EQ(db_->Scalar("SELECT count(*) FROM view_configs WHERE owner = 'alice'"), "25");
}

}  // namespace
}  // namespace korvane::app
