// Game events: what the real recordings hold (rounds, shots, hits, kills),
// and how each named game event becomes its typed event.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "game/event_translator.h"
#include "game/parser.h"
#include "demo/demo_test_util.h"

namespace korvane::game {
namespace {

using demo::testing::DemoPath;

std::string Name(const Player* p) { return p ? p->name() : "-"; }

// Writes every event as one line of text, with the clock at that moment.
class Recorder : public GameHandler {
 public:
  explicit Recorder(const GameParser* game = nullptr) : game_(game) {}
  std::vector<std::string> lines;
  int fires = 0, fires_resolved = 0, warnings = 0;
  std::string header_map;

  void OnFileHeader(const demo::FileHeader& h) override { header_map = h.map_name; }
  void OnParserWarning(const ParserWarning& w) override {
    ++warnings;
    Add("warning " + std::to_string(static_cast<int>(w.type)) + " " + w.message);
  }
  void OnRoundStart(const RoundStart& e) override { Add("round_start " + std::to_string(e.time_limit)); }
  void OnRoundFreezeEnd(const RoundFreezeEnd&) override { Add("freeze_end"); }
  void OnRoundEnd(const RoundEnd& e) override {
    Add("round_end " + std::to_string(e.winner) + " " + std::to_string(e.reason) + " " + std::string(e.message));
  }
  void OnRoundOfficiallyEnded(const RoundOfficiallyEnded&) override { Add("official_end"); }
  void OnWeaponFire(const WeaponFire& e) override {
    ++fires;
    if (e.shooter && e.weapon.type != EquipmentType::kUnknown && e.weapon.entity) ++fires_resolved;
  }
  void OnPlayerHurt(const PlayerHurt& e) override {
    Add("hurt " + Name(e.player) + " by " + Name(e.attacker) + " " + std::string(e.weapon.name()) + " hp " +
        std::to_string(e.health) + " dmg " + std::to_string(e.health_damage) + " taken " +
        std::to_string(e.health_damage_taken) + " group " + std::to_string(e.hit_group));
  }
  void OnKill(const Kill& e) override {
    // "seen": the killer is spotted by the victim, as in any duel.
    bool seen = e.killer && e.victim && e.killer->spotted_by(*e.victim);
    Add("kill " + Name(e.victim) + " by " + Name(e.killer) + " " + std::string(e.weapon.name()) +
        (e.headshot ? " headshot" : "") + " assist " + Name(e.assister) + (seen ? " seen" : ""));
  }
  void OnPlayerFlashed(const PlayerFlashed& e) override {
    Add("flashed " + Name(e.player) + " by " + Name(e.attacker) + " " + std::to_string(e.duration_seconds));
  }
  void OnSmokeStart(const GrenadeEvent& e) override { Grenade("smoke_start", e); }
  void OnSmokeExpired(const GrenadeEvent& e) override { Grenade("smoke_expired", e); }
  void OnHeExplode(const GrenadeEvent& e) override { Grenade("he", e); }
  void OnFlashExplode(const GrenadeEvent& e) override { Grenade("flash", e); }
  void OnBombPickup(const BombEvent& e) override { Bomb("pickup", e); }
  void OnBombDropped(const BombEvent& e) override { Bomb("dropped", e); }
  void OnBombPlantBegin(const BombEvent& e) override { Bomb("plant_begin", e); }
  void OnBombPlantAborted(const BombEvent& e) override { Bomb("plant_abort", e); }
  void OnBombPlanted(const BombEvent& e) override { Bomb("planted", e); }
  void OnBombDefuseStart(const BombEvent& e) override { Bomb("defuse_begin", e); }
  void OnBombDefuseAborted(const BombEvent& e) override { Bomb("defuse_abort", e); }
  void OnBombDefused(const BombEvent& e) override { Bomb("defused", e); }
  void OnBombExploded(const BombEvent& e) override { Bomb("exploded", e); }

 private:
  void Add(const std::string& s) {
    lines.push_back(game_ ? std::to_string(game_->frame_tick()) + " " + std::to_string(game_->current_time_ms()) +
                                " " + s
                          : s);
  }
  void Grenade(const std::string& kind, const GrenadeEvent& e) {
    std::ostringstream o;
    o << kind << " " << static_cast<int>(e.grenade) << " entity " << e.entity_id << " at " << e.position.x << ","
      << e.position.y << "," << e.position.z << " by " << Name(e.thrower);
    Add(o.str());
  }
  void Bomb(const std::string& kind, const BombEvent& e) {
    Add("bomb " + kind + " " + Name(e.player) + " site " + std::to_string(e.site));
  }
  const GameParser* game_;
};

Recorder ParseAll(const std::string& file) {
  std::ifstream in(DemoPath(file), std::ios::binary);
  GameParser game(demo::StreamSource(in));
  Recorder rec(&game);
  game.AddHandler(&rec);
  Status s = game.ParseToEnd();
  EXPECT_TRUE(s.ok()) << s.ToString();
  return rec;
}

TEST(GameEvents, RecordingsDeliverTheirRoundShotHitAndKillEvents) {
  struct Case {
    const char* file;
    const char* map;
    int fires;
    std::vector<std::string> lines;  // every event but shots, in order
  };
  const Case cases[] = {
      {"14065.dem", "de_nuke", 0, {"142 2218 freeze_end"}},
      {"14132.dem", "de_ancient", 0, {}},
      {"14155.dem", "de_dust2", 0, {}},
      {"14160.dem", "de_dust2", 0, {}},
      {"14090.dem", "cs_italy", 42,
       {"344 5375 hurt Partridge by Ferris Galil AR hp 72 dmg 28 taken 28 group 3",
        "349 5453 hurt Partridge by Ferris Galil AR hp 44 dmg 28 taken 28 group 3",
        "353 5515 hurt Ferris by Partridge P2000 hp 37 dmg 63 taken 63 group 1",
        "357 5578 hurt Partridge by Ferris Galil AR hp 16 dmg 28 taken 28 group 3",
        "363 5671 hurt Ferris by Partridge P2000 hp 22 dmg 15 taken 15 group 2",
        "363 5671 hurt Partridge by Ferris Galil AR hp 0 dmg 22 taken 16 group 5",
        "363 5671 kill Partridge by Ferris Galil AR assist - seen",
        "438 6843 hurt Vox by Walt AK-47 hp 74 dmg 26 taken 26 group 7",
        "445 6953 hurt Vox by Walt AK-47 hp 40 dmg 34 taken 34 group 3",
        "458 7156 hurt Vox by Walt AK-47 hp 14 dmg 26 taken 26 group 7",
        "464 7250 hurt Vox by Walt AK-47 hp 0 dmg 26 taken 14 group 7",
        "464 7250 kill Vox by Walt AK-47 assist - seen",
        "549 8578 hurt Greymouth by Ferris Galil AR hp 79 dmg 21 taken 21 group 7",
        "551 8609 hurt Oli by Efe P2000 hp 81 dmg 19 taken 19 group 3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Recorder rec = ParseAll(c.file);
    EXPECT_EQ(rec.header_map, c.map);
    EXPECT_EQ(rec.fires, c.fires);
    EXPECT_EQ(rec.fires_resolved, c.fires);  // every shot has its shooter and the weapon entity
    EXPECT_EQ(rec.lines, c.lines);
  }
}

TEST(GameEvents, DeathmatchShotsAndHitsResolveWithoutWarnings) {
  struct Case {
    const char* file;
    int fires;
    size_t hurts;
  };
  for (const Case& c : {Case{"14011.dem", 15, 3}, Case{"14150_ag2.dem", 22, 7}}) {
    SCOPED_TRACE(c.file);
    Recorder rec = ParseAll(c.file);
    EXPECT_EQ(rec.warnings, 0);
    EXPECT_EQ(rec.fires, c.fires);
    EXPECT_EQ(rec.fires_resolved, c.fires);
    EXPECT_EQ(rec.lines.size(), c.hurts);
    for (const std::string& l : rec.lines) {
      EXPECT_EQ(l.find(" - "), std::string::npos) << l;  // both players known
    }
  }
}

// Named game events as the game writes them, translated without any
// entities: players are unknown, every other field comes from the keys.
TEST(GameEvents, EachNamedEventBecomesItsTypedEvent) {
  struct Key {
    const char* name;
    demo::Value value;
  };
  struct Case {
    const char* event;
    std::vector<Key> keys;
    const char* line;
  };
  const Case cases[] = {
      {"round_start", {{"timelimit", demo::Value::Int32(115)}, {"objective", demo::Value::String("BOMB TARGET")}},
       "round_start 115"},
      {"round_freeze_end", {}, "freeze_end"},
      {"round_end", {{"winner", demo::Value::Int32(3)}, {"reason", demo::Value::Int32(8)}, {"message", demo::Value::String("#CT_Win")}},
       "round_end 3 8 #CT_Win"},
      {"round_officially_ended", {}, "official_end"},
      {"player_death", {{"weapon", demo::Value::String("awp")}, {"headshot", demo::Value::Bool(true)}},
       "kill - by - AWP headshot assist -"},
      {"player_hurt",
       {{"weapon", demo::Value::String("hegrenade")}, {"health", demo::Value::Int32(40)}, {"dmg_health", demo::Value::Int32(60)},
        {"hitgroup", demo::Value::Int32(0)}},
       "hurt - by - High Explosive Grenade hp 40 dmg 60 taken 60 group 0"},
      {"player_blind", {{"blind_duration", demo::Value::Float(2.5f)}}, "flashed - by - 2.500000"},
      {"smokegrenade_detonate",
       {{"entityid", demo::Value::Int32(321)}, {"x", demo::Value::Float(1.5f)}, {"y", demo::Value::Float(-2)}, {"z", demo::Value::Float(3)}},
       "smoke_start 505 entity 321 at 1.5,-2,3 by -"},
      {"smokegrenade_expired", {{"entityid", demo::Value::Int32(321)}}, "smoke_expired 505 entity 321 at 0,0,0 by -"},
      {"hegrenade_detonate", {{"entityid", demo::Value::Int32(12)}}, "he 506 entity 12 at 0,0,0 by -"},
      {"flashbang_detonate", {{"entityid", demo::Value::Int32(13)}, {"x", demo::Value::Float(7)}},
       "flash 504 entity 13 at 7,0,0 by -"},
      {"bomb_pickup", {}, "bomb pickup - site -1"},
      {"bomb_dropped", {}, "bomb dropped - site -1"},
      {"bomb_beginplant", {{"site", demo::Value::Int32(77)}}, "bomb plant_begin - site 77"},
      {"bomb_abortplant", {}, "bomb plant_abort - site -1"},
      {"bomb_planted", {{"site", demo::Value::Int32(77)}}, "bomb planted - site 77"},
      {"bomb_begindefuse", {}, "bomb defuse_begin - site -1"},
      {"bomb_abortdefuse", {}, "bomb defuse_abort - site -1"},
      {"bomb_defused", {}, "bomb defused - site -1"},
      {"bomb_exploded", {}, "bomb exploded - site -1"},
      {"player_footstep", {}, nullptr},
  };
  std::istringstream empty;
  demo::DemoParser decoder(demo::StreamSource(empty));
  GameState state(decoder);
  Recorder rec;
  std::vector<GameHandler*> handlers = {&rec};
  GameEventTranslator translator(state, handlers);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    rec.lines.clear();
    demo::GameEvent e;
    e.name = c.event;
    for (const Key& k : c.keys) e.keys.push_back({k.name, k.value});
    translator.Translate(e);
    translator.Flush();
    if (c.line) {
      EXPECT_EQ(rec.lines, std::vector<std::string>{c.line});
    } else {
      EXPECT_TRUE(rec.lines.empty());
    }
  }
  // A slot without a player and a weapon of no known type are warned about.
  rec.lines.clear();
  demo::GameEvent e;
  e.name = "player_death";
  e.keys = {{"userid", demo::Value::Int32(4)}, {"weapon", demo::Value::String("raygun")}};
  translator.Translate(e);
  translator.Flush();
  EXPECT_EQ(rec.lines, (std::vector<std::string>{"warning 1 player_death names player slot 4 without a player",
                                                 "warning 2 player_death names unknown weapon \"raygun\"",
                                                 "kill - by -  assist -"}));
}

}  // namespace
}  // namespace korvane::game
