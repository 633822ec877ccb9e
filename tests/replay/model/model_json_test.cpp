// Replay records through their JSON and back, and the exact text of a few.
#include "replay/model/json.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "replay/model/model_test_records.h"

namespace korvane::replay {
namespace {

using testing::DecidedRound;
using testing::FullState;
using testing::KillEvent;

// Each record reads back equal, and writing it again gives the same text.
template <typename T>
void ExpectRoundTrips(const std::vector<T>& table) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    const std::string text = ToJson(table[i]);
    Result<T> back = FromJson<T>(text);
    ASSERT_TRUE(back.ok()) << back.status().ToString() << "\n" << text;
    EXPECT_TRUE(*back == table[i]) << text;
    EXPECT_EQ(ToJson(*back), text);
  }
}

TEST(ModelJsonTest, FramesRoundTrip) {
  Frame full{104567, 6700, {FullState(), State{"bot-3", "T", {}, {}, {}, {}, false, 0, "", {}}},
             Bomb{Point{0.5, -0.5, 0}, "planted", ""}, Score{12, 11}, {Point{1, 2, 3}, Point{-4, 5, 6}}};
  Frame no_motion = full;
  no_motion.players[0].visual->motion.reset();
  ExpectRoundTrips<Frame>({
      Frame{},
      Frame{1, 2, {}, Bomb{{}, "carried", "bot-3"}, {}, {}},
      Frame{1, 2, {State{"1", "CT", {}, {}, 0.0, 0.0, true, 100, "", Visual{}}}, {}, Score{}, {}},
      Frame{1, 2, {State{"1", "CT", {}, {}, {}, {}, true, 1, "", Visual{.motion = Motion{}}}}, {}, {}, {}},
      no_motion,
      full,
  });
}

TEST(ModelJsonTest, EventsTrailsAndEffectsRoundTrip) {
  Event defuse{"9", "c4_defuse_begin", 4, 5000, 320, "bot-1", "", "CT", "", "c4", false, 0, {}, 0, {}, Point{},
               {}, DefuseTiming{6512, 5000}};
  Event shot{"10", "shot", 4, 5100, 326, "bot-1", "", "CT", "", "awp", false, 0, 0.0, 0, {}, {}, {}, {}};
  Event flash{"11", "flash", 4, 5200, 333, "bot-1", "bot-2", "CT", "T", "flash", false, 0, 249.3, 1840,
              {}, {}, {}, {}};
  Event damage{"12", "damage", 4, 5300, 340, "bot-1", "bot-2", "CT", "T", "hegrenade", true, 57, {}, 0,
               {}, {}, {}, {}};
  ExpectRoundTrips<Event>({Event{}, KillEvent(), defuse, shot, flash, damage});
  ExpectRoundTrips<Trail>({
      Trail{},
      Trail{"7-215", "molotov", {{100, Point{1, 2, 3}}, {164, Point{1.25, 2.5, -3}}}, 0},
      Trail{"7-216", "smoke", {{100, Point{}}, {200, Point{1e-9, 0.1, 1e22}}}, 2100},
  });
  ExpectRoundTrips<UtilityEffect>({
      UtilityEffect{},
      UtilityEffect{"smoke", 1000, 19000, Point{1, 2, 3}, "T", false},
      UtilityEffect{"smoke", 1000, 21000, Point{1, 2, 3}, "", true},
  });
}

TEST(ModelJsonTest, RoundsSegmentsAndRoundDataRoundTrip) {
  ExpectRoundTrips<Round>({Round{}, Round{1, 0, 0, 1, 0, 0, "", 0}, DecidedRound()});
  Segment segment{{Frame{1, 2, {FullState()}, {}, {}, {}}, Frame{91, 8, {}, {}, {}, {}}},
                  {Trail{"3-1", "flash", {{1, {}}, {2, {}}}, 0}},
                  {UtilityEffect{"flash", 5, 5, Point{}, "CT", false}}};
  ExpectRoundTrips<Segment>({Segment{}, segment});
  ExpectRoundTrips<RoundData>({
      RoundData{},
      RoundData{DecidedRound(), segment, {KillEvent()}},
      RoundData{Round{2, 1, 1, 2, 0, 0, "", 0}, Segment{{Frame{}}, {}, {}}, {}},
  });
}

TEST(ModelJsonTest, MatchesRoundTrip) {
  Match full{kReplaySchema, 1, 4, "korvane-demo 1", "maps/de_inferno.bsp", "build 10 / patch 2", "faceit",
             63.99999999999999, {Player{"76561198000000001", "名字 \"x\"", "CT"}, Player{"bot-2", "", "T"}},
             {DecidedRound(), Round{4, 300000, 300000, 301000, 0, 0, "", 0}},
             {{"score", "3 条观测"}, {"position", "10/12 个存活快照"}},
             {"1: bad packet", "最后一回合缺少结束事件，比分仅覆盖已结束回合"},
             Bounds{-2500.5, 1800.25, -1e-7, 3e21}, MatchPerformance{2, 1, 1, {PlayerPerformance{}}}};
  Match no_performance = full;
  no_performance.performance.reset();
  ExpectRoundTrips<Match>({Match{}, no_performance, full});
}

TEST(ModelJsonTest, FindingsRoundTrip) {
  Highlight multikill{"h1", "bot-1", 3, "multikill", "三杀", {KillEvent(), KillEvent()}, {"3 kills in 4 s"}, {}};
  Highlight clutch{"h2", "bot-1", 3, "clutch", "1v2", {}, {}, ClutchWindow{1000, 9000, 64, 2, "won"}};
  ExpectRoundTrips<Highlight>({Highlight{}, multikill, clutch});
  ExpectRoundTrips<Clip>({
      Clip{},
      Clip{"", "bot-1", 3, 1000, 9000, 64, 576, {"12", "15"}, ""},
      Clip{"abc", "bot-1", 3, 1000, 9000, 64, 576, {}, "victim"},
  });
  Advice advice{"a1", "bot-1", 3, 5000, "trade", "negative", true, "t", "e", "c", "a", {"12"},
                {AdvicePoint{"12", 5000, "here", "bot-2"}, AdvicePoint{"13", 5100, "there", ""}}, "n"};
  ExpectRoundTrips<Advice>({Advice{}, advice});
}

TEST(ModelJsonTest, HighlightAnchorIsWindowStartThenFirstKill) {
  Highlight h;
  EXPECT_EQ(h.AnchorMS(), 0);
  h.kills = {KillEvent()};
  EXPECT_EQ(h.AnchorMS(), KillEvent().ms);
  h.window = ClutchWindow{1000, 9000, 64, 2, "won"};
  EXPECT_EQ(h.AnchorMS(), 1000);
}

RoundData PinnedRoundData() {
  State alive{"76561198000000001", "CT", Point{-1.5, 2, 3.25}, {}, 90.0, -12.5, true, 100, "m4a1", {}};
  // A position that is not finite is never written.
  State dead{"bot-3", "T", Point{std::numeric_limits<double>::quiet_NaN(), 0, 0}, {}, {}, {}, false, 0, "", {}};
  Frame empty{90000, 5760, {}, {}, {}, {}};
  Frame busy{105090, 6725, {alive, dead}, Bomb{{}, "carried", "bot-3"}, Score{1, 1}, {Point{10, 20, 0.5}}};
  Trail trail{"2-15", "smoke", {{105100, Point{1, 2, 3}}, {105200, Point{1.5, 2.5, 3.5}}}, 0};
  Event grenade;
  grenade.id = "15";
  grenade.kind = "grenade";
  grenade.round = 2;
  grenade.ms = 105100;
  grenade.tick = 6726;
  grenade.actor = "76561198000000001";
  grenade.side = "CT";
  grenade.weapon = "smoke";
  grenade.position = Point{1, 2, 3};
  return RoundData{Round{2, 90000, 105000, 180500, 1, 1, "", 0}, Segment{{empty, busy}, {trail}, {}}, {grenade}};
}

TEST(ModelJsonTest, TextIsPinned) {
  Match match{kReplaySchema, 1, 0, "korvane-demo 1", "de_mirage", "", "", 64, {},
              {Round{1, 1000, 16000, 90000, 1, 0, "CT", 89000}},
              {{"score", "12 条观测"}, {"gameVersion", "未观测到"}}, {}, Bounds{}, {}};
  struct Case {
    const char* name;
    std::string actual;
    std::string expected;
  };
  const Case cases[] = {
      {"match", ToJson(match),
       R"({"schema":1,"rosterVersion":1,"parser":"korvane-demo 1","map":"de_mirage","tickRate":64,)"
       R"("players":null,"rounds":[{"number":1,"start":1000,"live":16000,"end":90000,"ct":1,"t":0,)"
       R"("winner":"CT","resolvedAt":89000}],"coverage":{"gameVersion":"未观测到","score":"12 条观测"},)"
       R"("warnings":[],"bounds":{"minX":0,"maxX":0,"minY":0,"maxY":0}})"},
      {"round data", ToJson(PinnedRoundData()),
       R"({"number":2,"start":90000,"live":105000,"end":180500,"ct":1,"t":1,"frames":[)"
       R"({"ms":90000,"tick":5760,"players":[]},)"
       R"({"ms":105090,"tick":6725,"players":[{"id":"76561198000000001","side":"CT",)"
       R"("position":{"x":-1.5,"y":2,"z":3.25},"yaw":90,"pitch":-12.5,"alive":true,"hp":100,"weapon":"m4a1"},)"
       R"({"id":"bot-3","side":"T","alive":false,"hp":0}],"bomb":{"status":"carried","carrier":"bot-3"},)"
       R"("score":{"ct":1,"t":1},"fires":[{"x":10,"y":20,"z":0.5}]}],)"
       R"("trails":[{"id":"2-15","weapon":"smoke","points":[{"ms":105100,"x":1,"y":2,"z":3},)"
       R"({"ms":105200,"x":1.5,"y":2.5,"z":3.5}]}],)"
       R"("events":[{"id":"15","kind":"grenade","round":2,"ms":105100,"tick":6726,)"
       R"("actor":"76561198000000001","side":"CT","weapon":"smoke","position":{"x":1,"y":2,"z":3}}]})"},
      {"visual", ToJson(*FullState().visual),
       R"({"playerModel":"1234","weaponModel":"5678","weaponId":7,"weaponPaint":44,"gloveId":5030,)"
       R"("glovePaint":10006,"scoped":true,"leftHand":false,"reloading":true,"reloadMs":104500,"viewFov":68,)"
       R"("cameraFov":90,"viewOffset":{"x":2.5,"y":-1,"z":-1.5},"crouch":0.25,"motion":{"grounded":true,)"
       R"("walking":false,"velocity":{"x":120,"y":-3,"z":0},"travel":35.5,"airborneMs":104000,"landMs":103650}})"},
      {"kill", ToJson(KillEvent()),
       R"({"id":"215","kind":"kill","round":7,"ms":612345,"tick":39190,"actor":"76561198000000001",)"
       R"("target":"bot-12","side":"CT","targetSide":"T","weapon":"ssg 08","headshot":true,)"
       R"("utility":["flash","smoke"],"position":{"x":1,"y":2,"z":3},"witnesses":["bot-11","bot-13"]})"},
      {"effect", ToJson(UtilityEffect{"smoke", 1, 20001, Point{}, "", true}),
       R"({"kind":"smoke","start":1,"end":20001,"position":{"x":0,"y":0,"z":0},"estimatedEnd":true})"},
      {"clip", ToJson(Clip{"", "bot-1", 3, 1000, 9000, 64, 576, {}, ""}),
       R"({"player":"bot-1","round":3,"start":1000,"end":9000,"startTick":64,"endTick":576,"killIds":[]})"},
      {"highlight", ToJson(Highlight{"h", "bot-1", 3, "clutch", "1v2", {}, {}, ClutchWindow{1, 2, 3, 2, "won"}}),
       R"({"id":"h","player":"bot-1","round":3,"type":"clutch","label":"1v2","kills":[],"evidence":[],)"
       R"("window":{"start":1,"end":2,"startTick":3,"opponents":2,"outcome":"won"}})"},
      {"advice", ToJson(Advice{"a", "bot-1", 3, 5, "spray", "review", false, "t", "e", "c", "x", {}, {}, ""}),
       R"({"id":"a","player":"bot-1","round":3,"ms":5,"kind":"spray","verdict":"review","title":"t",)"
       R"("evidence":"e","confidence":"c","action":"x","eventIds":[]})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.actual, c.expected) << c.name;
  }
}

// Money, equipment and the round's economy come after every earlier key,
// which keep their exact text; without them the text is the earlier one.
TEST(ModelJsonTest, MoneyEquipmentAndEconomyFollowTheEarlierKeys) {
  State plain{"bot-3", "T", Point{1, 2, 3}, {}, {}, {}, true, 87, "ak-47", {}};
  const std::string before = R"({"id":"bot-3","side":"T","position":{"x":1,"y":2,"z":3},"alive":true,"hp":87,)"
                             R"("weapon":"ak-47"})";
  EXPECT_EQ(ToJson(plain), before);
  State equipped = plain;
  equipped.money = 3450;
  equipped.armor = 0;
  equipped.helmet = false;
  equipped.kit = true;
  equipped.items = {"ak-47", "glock-18", "flash", "flash", "knife"};
  EXPECT_EQ(ToJson(equipped), before.substr(0, before.size() - 1) +
                                  R"(,"money":3450,"armor":0,"helmet":false,"kit":true,)"
                                  R"("items":["ak-47","glock-18","flash","flash","knife"]})");
  State money_only = plain;
  money_only.money = 0;
  EXPECT_EQ(ToJson(money_only), before.substr(0, before.size() - 1) + R"(,"money":0})");
  ExpectRoundTrips(std::vector<State>{equipped, money_only});

  Round round = DecidedRound();
  const std::string header = ToJson(round);
  round.economy = RoundEconomy{{4100, 20500, "full", {"1", "2"}}, {650, 1000, "eco", {}}};
  EXPECT_EQ(ToJson(round), header.substr(0, header.size() - 1) +
                               R"(,"economy":{"ct":{"money":4100,"equipment":20500,"buy":"full","players":["1","2"]},)"
                               R"("t":{"money":650,"equipment":1000,"buy":"eco","players":[]}}})");
  ExpectRoundTrips(std::vector<Round>{round});
  RoundData data{round, Segment{}, {}};
  EXPECT_EQ(ToJson(data).find(R"("resolvedAt":299000,"economy":{"ct")"), ToJson(data).find(R"("resolvedAt")"));

  Event kill = KillEvent();
  const std::string kill_text = ToJson(kill);
  kill.assister = "bot-14";
  EXPECT_EQ(ToJson(kill), kill_text.substr(0, kill_text.size() - 1) + R"(,"assister":"bot-14"})");
}

}  // namespace
}  // namespace korvane::replay
