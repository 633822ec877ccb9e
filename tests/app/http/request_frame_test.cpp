#include <gtest/gtest.h>

#include "app/http/json_body.h"
#include "app/accounts/quota_limits.h"
#include "app/http/router.h"

namespace korvane::app {
namespace {

TEST(ParseJsonBody, OneValueOnly) {
  nlohmann::json v;
  EXPECT_EQ(ParseJsonBody("{\"a\":1}", &v), BodyError::kNone);
  EXPECT_EQ(ParseJsonBody("{\"a\":\"}{\"}\n", &v), BodyError::kNone);
  EXPECT_EQ(v["a"], "}{");
  EXPECT_EQ(ParseJsonBody("{\"a\":1}{\"a\":2}", &v), BodyError::kTrailing);
  EXPECT_EQ(ParseJsonBody("{\"a\":1} x", &v), BodyError::kTrailing);
  EXPECT_EQ(ParseJsonBody("", &v), BodyError::kInvalid);
  EXPECT_EQ(ParseJsonBody("{\"a\":", &v), BodyError::kInvalid);
  EXPECT_EQ(ParseJsonBody("{'a':1}", &v), BodyError::kInvalid);
  // The limit counts the whole body: 131073 bytes of valid JSON are refused.
  std::string big = "{\"a\":\"" + std::string(kMaxJsonBody - 8, 'x') + "\"}";
  ASSERT_EQ(big.size(), kMaxJsonBody);
  EXPECT_EQ(ParseJsonBody(big, &v), BodyError::kNone);
  EXPECT_EQ(ParseJsonBody(big + " ", &v), BodyError::kInvalid);
}

TEST(CheckFields, RefusesUnknownKeysAndWrongTypes) {
  auto fields = {JsonField{"email", JsonType::kString}, JsonField{"count", JsonType::kInt}};
  EXPECT_TRUE(CheckFields(nlohmann::json::parse(R"({"email":"a","count":3})"), fields));
  EXPECT_TRUE(CheckFields(nlohmann::json::parse(R"({"email":null})"), fields));
  EXPECT_TRUE(CheckFields(nlohmann::json::parse(R"({})"), fields));
  EXPECT_FALSE(CheckFields(nlohmann::json::parse(R"({"email":"a","extra":1})"), fields));
  EXPECT_FALSE(CheckFields(nlohmann::json::parse(R"({"email":5})"), fields));
  EXPECT_FALSE(CheckFields(nlohmann::json::parse(R"({"count":1.5})"), fields));
  EXPECT_FALSE(CheckFields(nlohmann::json::parse(R"([1])"), fields));
}

TEST(HoldsNul, FindsANulInAnyTextAtAnyDepth) {
  for (const char* yes : {R"("a\u0000")", R"(["x", ["\u0000"]])", R"({"a": {"b\u0000": 1}})", R"({"a": [{"b": "c\u0000d"}]})"}) {
    EXPECT_TRUE(HoldsNul(nlohmann::json::parse(yes))) << yes;
  }
  for (const char* no : {R"("a")", R"([1, "x", null])", R"({"a": {"b": "\u0001"}})", "0"}) {
    EXPECT_FALSE(HoldsNul(nlohmann::json::parse(no))) << no;
  }
}

TEST(EncodeJson, EscapesHtmlSensitiveCharacters) {
  nlohmann::ordered_json v;
  v["z"] = "<a href='x'>&</a>";
  v["a"] = 1;
  EXPECT_EQ(EncodeJson(v), "{\"z\":\"\\u003ca href='x'\\u003e\\u0026\\u003c/a\\u003e\",\"a\":1}\n");
  const std::pair<std::string, std::string> texts[] = {
      {"[1,2]", "[1,2]\n"},
      {"[\"a\",\"b>\"]", "[\"a\",\"b\\u003e\"]\n"},
      {"\"\xe2\x82\xac\xe2\x80\xa8\xe2\x80\xa9\"", "\"\xe2\x82\xac\\u2028\\u2029\"\n"},
      {"\"\xe2\x80\"", "\"\xe2\x80\"\n"},
      {std::string("a\0b<", 4), std::string("a\0b\\u003c\n", 10)},
  };
  for (const auto& [text, want] : texts) EXPECT_EQ(EncodeJsonText(text), want) << text;
}

TEST(Router, MatchesPatternsWithNamedSegments) {
  Router r;
  int hit = 0;
  r.Handle("GET /api/demos/{id}", [&](auto&, auto&) { hit = 1; });
  r.Handle("DELETE /api/demos/{id}", [&](auto&, auto&) { hit = 2; });
  r.Handle("GET /api/demos/{id}/rounds/{round}", [&](auto&, auto&) { hit = 3; });
  r.Handle("GET /api/recorder/local-cleanup", [&](auto&, auto&) { hit = 4; });
  r.Handle("GET /api/recorder/{id}", [&](auto&, auto&) { hit = 5; });

  auto m = r.Find("GET", "/api/demos/a%20b/rounds/3");
  ASSERT_NE(m.handler, nullptr);
  EXPECT_EQ(*m.pattern, "GET /api/demos/{id}/rounds/{round}");
  ASSERT_EQ(m.params.size(), 2u);
  EXPECT_EQ(m.params[0], (std::pair<std::string, std::string>{"id", "a b"}));
  EXPECT_EQ(m.params[1].second, "3");

  m = r.Find("HEAD", "/api/demos/x");  // GET answers HEAD
  ASSERT_NE(m.handler, nullptr);
  EXPECT_EQ(*m.pattern, "GET /api/demos/{id}");

  m = r.Find("PATCH", "/api/demos/x");  // known path, no such method
  EXPECT_EQ(m.handler, nullptr);
  EXPECT_TRUE(m.path_known);

  m = r.Find("GET", "/api/demos/");  // an empty segment matches no parameter
  EXPECT_EQ(m.handler, nullptr);

  m = r.Find("GET", "/api/recorder/local-cleanup");  // literal beats parameter
  ASSERT_NE(m.handler, nullptr);
  EXPECT_EQ(*m.pattern, "GET /api/recorder/local-cleanup");
}

TEST(QuotaLimits, EachSettingMustBeAPositiveInteger) {
  auto q = LoadQuotaLimits();
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->demos, 20);
  EXPECT_EQ(q->storage, 10737418240LL);
  EXPECT_EQ(q->active_exports, 2);
  for (const char* bad : {"0", "-1", "ten", "1.5", "99999999999999999999"}) {
    setenv("MAX_STORAGE_BYTES_PER_USER", bad, 1);
    auto r = LoadQuotaLimits();
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.status().message(), "MAX_STORAGE_BYTES_PER_USER 必须为正整数");
  }
  setenv("MAX_STORAGE_BYTES_PER_USER", "", 1);  // empty counts as unset
  EXPECT_TRUE(LoadQuotaLimits().ok());
  unsetenv("MAX_STORAGE_BYTES_PER_USER");
}

}  // namespace
}  // namespace korvane::app
