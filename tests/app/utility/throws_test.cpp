// The utility library through the real API: throws of the owner's parsed
// demos by map, kind and side, paging, and the per-item marks.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <tuple>

#include "app/api_fixture.h"
#include "app/forged_match.h"
#include "app/pipeline/parsed_demo.h"
#include "app/utility/utility_library.h"
#include "full_match.h"

namespace korvane::app {
namespace {

using nlohmann::json;

class ThrowsTest : public ApiFixture {
 protected:
  void SetUp() override {
    StartApi({});
    me_ = SignedIn("alice");
  }

  json Get(const std::string& query, int want = 200, const std::string& cookie = "") {
    auto r = Call("GET", "/api/utility/throws?" + query, cookie.empty() ? me_ : cookie);
    EXPECT_EQ(r.status, want) << query << " " << r.body;
    return json::parse(r.body, nullptr, false);
  }

  // Every page of a query, in order.
  std::vector<json> All(const std::string& query) {
    std::vector<json> out;
    int64_t offset = 0;
    for (int page = 0; page < 100; ++page) {
      json j = Get(query + "&offset=" + std::to_string(offset));
      for (auto& t : j["throws"]) out.push_back(t);
      if (!j.contains("next")) break;
      EXPECT_EQ(j["throws"].size(), 80u);
      offset = j["next"];
    }
    return out;
  }

  // A ready demo of `owner` on a map stored as a file path, with `n` grenade
  // throws in round 1: kinds in turn, T and CT in turn, the first by a player
  // missing from the stored list.
  std::string Synthetic(const std::string& owner, int n, const std::string& status = "ready") {
    std::string id = crypto::Token();
    db_->Exec("INSERT INTO demos (id, owner, request_id, name, source, bytes, object_key, status, match) VALUES ('" +
              id + "', '" + owner + "', 'r-" + id + "', 'mirage.dem', 'upload', 10, 'k', '" + status +
              "', '{\"map\": \"maps\\\\DE_Mirage.vmap_c\", \"players\": [{\"id\": \"765\", \"name\": \"Alice\"}, "
              "{\"id\": \"765\", \"name\": \"Second\"}]}')");
    db_->Exec("INSERT INTO replay_rounds VALUES ('" + id + "', 1, '{\"number\": 1, \"start\": 1000, \"end\": 90000}')");
    db_->Exec("INSERT INTO replay_events (demo_id, round, id, ms, kind, data) SELECT '" + id +
              "', 1, i::text, 5000 - i, 'grenade', jsonb_build_object('id', i::text, 'kind', 'grenade', 'round', 1, "
              "'ms', 5000 - i, 'actor', CASE WHEN i = 1 THEN '999' ELSE '765' END, 'side', CASE WHEN i % 2 = 0 THEN "
              "'CT' ELSE 'T' END, 'weapon', (ARRAY['smoke', 'flash', 'hegrenade', 'molotov', 'incendiary', "
              "'decoy'])[1 + i % 6]) FROM generate_series(1, " + std::to_string(n) + ") i");
    return id;
  }

  std::string me_;
};

TEST_F(ThrowsTest, FiltersAreChecked) {
  struct {
    std::string query;
    const char* error;
  } cases[] = {
      {"map=De_dust2", kMsgBadThrowFilter},          {"map=de-dust2", kMsgBadThrowFilter},
      {"map=", kMsgBadThrowFilter},                  {"kind=smoke", kMsgBadThrowFilter},
      {"map=d", kMsgBadThrowFilter},                 {"map=de_dust2&kind=grenade", kMsgBadThrowFilter},
      {"map=de_dust2&side=ct", kMsgBadThrowFilter},  {"map=de_dust2&offset=-1", kMsgBadThrowOffset},
      {"map=de_dust2&offset=x", kMsgBadThrowOffset}, {"map=de_dust2&offset=", kMsgBadThrowOffset},
      {"map=de_dust2&offset=1.5", kMsgBadThrowOffset},
  };
  for (const auto& c : cases) EXPECT_EQ(Get(c.query, 400)["error"], c.error) << c.query;
  EXPECT_EQ(Get("map=de_dust2&kind=fire&side=CT&offset=0"), (json{{"throws", json::array()}}));
}

TEST_F(ThrowsTest, PagesKindsSidesAndOwners) {
  std::string id = Synthetic("alice", 81);
  Synthetic("alice", 5, "parsing");
  std::string bob = SignedIn("bob");
  Synthetic("bob", 3);

  json first = Get("map=de_mirage");
  ASSERT_EQ(first["throws"].size(), 80u);
  EXPECT_EQ(first["next"], 80);
  json last = Get("map=de_mirage&offset=80");
  ASSERT_EQ(last["throws"].size(), 1u);
  EXPECT_FALSE(last.contains("next"));
  // Time order: the throw numbered 81 comes first, number 1 last.
  EXPECT_EQ(first["throws"][0]["id"], "81");
  json one = last["throws"][0];
  EXPECT_EQ(one["id"], "1");
  EXPECT_EQ(one["demoId"], id);
  EXPECT_EQ(one["demoName"], "mirage.dem");
  EXPECT_EQ(one["playerName"], "999");  // not in the stored players: the actor's id
  EXPECT_EQ(one["roundStart"], 1000);
  EXPECT_EQ(one["roundEnd"], 90000);
  EXPECT_EQ(first["throws"][0]["playerName"], "Alice");  // the first matching entry

  db_->Exec("DELETE FROM replay_events WHERE demo_id = '" + id + "' AND id = '81'");
  json exact = Get("map=de_mirage");
  EXPECT_EQ(exact["throws"].size(), 80u);
  EXPECT_FALSE(exact.contains("next"));

  std::map<std::string, int> by_weapon;
  for (const auto& t : All("map=de_mirage")) by_weapon[t["weapon"]]++;
  EXPECT_EQ(All("map=de_mirage&kind=fire").size(), static_cast<size_t>(by_weapon["molotov"] + by_weapon["incendiary"]));
  for (const auto& t : All("map=de_mirage&kind=molotov")) EXPECT_EQ(t["weapon"], "molotov");
  EXPECT_EQ(All("map=de_mirage&kind=molotov").size(), static_cast<size_t>(by_weapon["molotov"]));
  for (const auto& t : All("map=de_mirage&side=CT")) EXPECT_EQ(t["side"], "CT");
  EXPECT_EQ(All("map=de_mirage&side=CT").size() + All("map=de_mirage&side=T").size(), 80u);
  EXPECT_EQ(Get("map=de_mirage", 200, bob)["throws"].size(), 3u);
  db_->Exec("UPDATE demos SET deleted = true WHERE id = '" + id + "'");
  EXPECT_TRUE(Get("map=de_mirage")["throws"].empty());
}

TEST_F(ThrowsTest, TheForgedMatchListsEveryScriptedGrenadeOnItsSide) {
  const std::string& bytes = testing::ForgedFullMatch();
  ASSERT_GT(bytes.size(), 1000000u);
  std::string id = testing::ParsedDemo(*server_, *db_, "alice", bytes, "forged.dem");

  auto script = forge::FullMatchScript(7);
  std::vector<int> team;
  for (const auto& p : script.players) team.push_back(p.team);
  std::map<std::tuple<std::string, std::string, std::string>, int> want;
  // The forge writes an incendiary as the molotov projectile it shares a class
  // with, but cannot set m_bIsIncGrenade (the template demo's send tables lack
  // it), so the replay records the CT fire grenades as molotovs.
  const std::map<std::string, std::string> weapon = {{"smoke", "smoke"},        {"flash", "flash"},
                                                     {"he", "hegrenade"},       {"molotov", "molotov"},
                                                     {"incendiary", "molotov"}, {"decoy", "decoy"}};
  for (const auto& a : script.actions) {
    if (a.type == "swap") {
      for (int& t : team) t = t == 2 ? 3 : 2;
    } else if (a.type == "grenade") {
      want[{weapon.at(a.grenade), team[static_cast<size_t>(a.player)] == 2 ? "T" : "CT",
            script.players[static_cast<size_t>(a.player)].name}]++;
    }
  }
  ASSERT_FALSE(want.empty());
  std::map<std::tuple<std::string, std::string, std::string>, int> got;
  for (const auto& t : All("map=de_dust2")) {
    EXPECT_EQ(t["demoId"], id);
    EXPECT_LE(t["roundStart"].get<int64_t>(), t["ms"].get<int64_t>());
    got[{t["weapon"], t["side"], t["playerName"]}]++;
  }
  EXPECT_EQ(got, want);
  // Filters split the same list.
  size_t split = 0;
  for (const char* kind : {"smoke", "flash", "hegrenade", "fire", "decoy"}) {
    for (const char* side : {"T", "CT"}) split += All(std::string("map=de_dust2&kind=") + kind + "&side=" + side).size();
  }
  size_t total = 0;
  for (const auto& [k, n] : want) total += static_cast<size_t>(n);
  EXPECT_EQ(split, total);

  // Marks on library items beside the list.
  auto put = [&](const json& body) { return Call("PUT", "/api/utility/preferences", me_, body.dump()); };
  EXPECT_EQ(put({{"key", "official:mirage_window_smoke"}, {"flagged", true}, {"hidden", false}}).status, 204);
  EXPECT_EQ(put({{"key", "pro:a-1"}, {"flagged", false}, {"hidden", true}}).status, 204);
  auto marks = Call("GET", "/api/utility/preferences", me_);
  EXPECT_EQ(marks.headers["cache-control"], "private, no-store");
  EXPECT_EQ(json::parse(marks.body), (json{{"official:mirage_window_smoke", {{"flagged", true}, {"hidden", false}}},
                                          {"pro:a-1", {{"flagged", false}, {"hidden", true}}}}));
}

TEST_F(ThrowsTest, MarksAreKeptPerOwnerOnlyWhileSet) {
  auto put = [&](const std::string& cookie, const json& body) {
    return Call("PUT", "/api/utility/preferences", cookie, body.dump());
  };
  auto marks = [&](const std::string& cookie) {
    return json::parse(Call("GET", "/api/utility/preferences", cookie).body);
  };
  std::string bob = SignedIn("bob");
  for (const char* bad : {"", "official:", "local:abc", "official:a b", "official:a/b"}) {
    auto r = put(me_, {{"key", bad}, {"flagged", true}, {"hidden", false}});
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(json::parse(r.body)["error"], kMsgBadUtilityItem) << bad;
  }
  EXPECT_EQ(put(me_, {{"key", "community:x"}, {"flagged", false}, {"hidden", false}}).status, 204);  // no row: fine
  EXPECT_EQ(put(me_, {{"key", "community:x"}, {"flagged", true}, {"hidden", true}}).status, 204);
  EXPECT_EQ(put(me_, {{"key", "community:x"}, {"flagged", false}, {"hidden", true}}).status, 204);
  EXPECT_EQ(marks(me_), (json{{"community:x", {{"flagged", false}, {"hidden", true}}}}));
  EXPECT_EQ(marks(bob), json::object());
  EXPECT_EQ(put(bob, {{"key", "community:x"}, {"flagged", false}, {"hidden", false}}).status, 204);
  EXPECT_EQ(marks(me_).size(), 1u);
  EXPECT_EQ(put(me_, {{"key", "community:x"}, {"flagged", false}, {"hidden", false}}).status, 204);
  EXPECT_EQ(marks(me_), json::object());
  EXPECT_EQ(db_->Scalar("SELECT count(*) FROM utility_library_preferences"), "0");
}

}  // namespace
}  // namespace korvane::app
