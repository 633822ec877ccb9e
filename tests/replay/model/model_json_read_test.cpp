// Readers on old, minimal and wrongly typed replay JSON.
#include <string>

#include <gtest/gtest.h>

#include "replay/model/json.h"

namespace korvane::replay {
namespace {

TEST(ModelJsonReadTest, MatchWithoutLaterKeysReadsThemAsAbsent) {
  const char* old_match =
      R"({"schema":1,"parser":"p","map":"de_dust2","tickRate":64,"players":null,)"
      R"("rounds":[{"number":1,"start":0,"live":0,"end":5}],"coverage":{},"warnings":[],)"
      R"("bounds":{"minX":0,"maxX":0,"minY":0,"maxY":0}})";
  Result<Match> m = FromJson<Match>(old_match);
  ASSERT_TRUE(m.ok()) << m.status().ToString();
  Match expected{1, 0, 0, "p", "de_dust2", "", "", 64, {}, {Round{1, 0, 0, 5, 0, 0, "", 0}}, {}, {}, {}, {}};
  EXPECT_TRUE(*m == expected);
  EXPECT_EQ(m->visual_version, 0);
  EXPECT_FALSE(m->rounds[0].economy.has_value());
  EXPECT_FALSE(m->performance.has_value());
}

TEST(ModelJsonReadTest, FramesAndEventsWithoutLaterKeysReadThemAsAbsent) {
  Result<Frame> f = FromJson<Frame>(
      R"({"ms":5,"tick":1,"players":[{"id":"bot-1","side":"T","alive":true,"hp":100,"visual":{"scoped":true}}]})");
  ASSERT_TRUE(f.ok()) << f.status().ToString();
  ASSERT_EQ(f->players.size(), 1u);
  ASSERT_TRUE(f->players[0].visual.has_value());
  EXPECT_FALSE(f->players[0].visual->motion.has_value());
  EXPECT_EQ(f->players[0].visual->scoped, true);
  const State& st = f->players[0];
  EXPECT_TRUE(!st.money && !st.armor && !st.helmet && !st.kit && st.items.empty());

  Result<Event> e = FromJson<Event>(R"({"id":"3","kind":"c4_defuse_begin","round":1,"ms":9,"tick":2})");
  ASSERT_TRUE(e.ok()) << e.status().ToString();
  EXPECT_FALSE(e->defuse_timing.has_value());
  EXPECT_TRUE(e->assister.empty());
}

TEST(ModelJsonReadTest, MissingNullAndUnknownKeysLeaveZeroValues) {
  const char* texts[] = {
      "{}",
      R"({"players":null,"rounds":null,"coverage":null,"warnings":null,"bounds":null,"performance":null})",
      R"({"later":{"nested":[1,"x"]},"schema":null})",
  };
  for (const char* text : texts) {
    Result<Match> m = FromJson<Match>(text);
    ASSERT_TRUE(m.ok()) << text << ": " << m.status().ToString();
    EXPECT_TRUE(*m == Match{}) << text;
  }
}

template <typename T>
Status Parse(std::string_view text) {
  T record;
  return ParseJson(text, &record);
}

TEST(ModelJsonReadTest, WrongTypesAreRefusedWithTheirPath) {
  struct Case {
    Status (*parse)(std::string_view);
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {Parse<Match>, R"({"schema":1)", "malformed JSON"},
      {Parse<Match>, "[]", "expected object"},
      {Parse<Match>, R"({"schema":"1"})", "schema: expected integer"},
      {Parse<Match>, R"({"tickRate":"64"})", "tickRate: expected number"},
      {Parse<Match>, R"({"players":{}})", "players: expected array"},
      {Parse<Match>, R"({"rounds":[{"number":1.0}]})", "rounds[0].number: expected integer"},
      {Parse<Match>, R"({"rounds":[{"number":2},{"end":1e3}]})", "rounds[1].end: expected integer"},
      {Parse<Match>, R"({"coverage":{"score":3}})", "coverage.score: expected text"},
      {Parse<Match>, R"({"warnings":["a",null]})", "warnings[1]: expected text"},
      {Parse<Match>, R"({"performance":{"players":[{"kills":true}]}})",
       "performance.players[0].kills: expected integer"},
      {Parse<Round>, R"({"number":4294967296})", "number: expected integer in range"},
      {Parse<Round>, R"({"start":9223372036854775808})", "start: expected integer in range"},
      {Parse<RoundData>, R"({"frames":[{"players":[{"alive":1}]}]})",
       "frames[0].players[0].alive: expected boolean"},
      {Parse<RoundData>, R"({"trails":[{"points":[{"x":"1"}]}]})", "trails[0].points[0].x: expected number"},
      {Parse<Frame>, R"({"players":[{"visual":{"weaponId":-1}}]})",
       "players[0].visual.weaponId: expected integer in range"},
      {Parse<Event>, R"({"position":[1,2,3]})", "position: expected object"},
      {Parse<Highlight>, R"({"window":{"outcome":1}})", "window.outcome: expected text"},
      {Parse<Advice>, R"({"points":[{"ms":"5"}]})", "points[0].ms: expected integer"},
  };
  for (const Case& c : cases) {
    Status s = c.parse(c.text);
    EXPECT_EQ(s.code(), Status::Code::kInvalidArgument) << c.text;
    EXPECT_EQ(s.message(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace korvane::replay
