// The game state over the real recordings: rules, teams, players, the bomb,
// the clock, and the known values of the recordings at tick 1.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "game/parser.h"
#include "demo/demo_test_util.h"

namespace korvane::game {
namespace {

using demo::testing::DemoPath;

std::unique_ptr<GameParser> Open(const std::string& file, std::unique_ptr<std::ifstream>* in) {
  *in = std::make_unique<std::ifstream>(DemoPath(file), std::ios::binary);
  return std::make_unique<GameParser>(demo::StreamSource(**in));
}

// Steps until the frame tick reaches `tick`.
void StepTo(GameParser& game, int32_t tick) {
  while (game.frame_tick() < tick) {
    Result<bool> more = game.ParseNextFrame();
    ASSERT_TRUE(more.ok()) << more.status().ToString();
    if (!*more) break;
  }
}

const Player* Partridge(const GameState& s) {
  for (const Player* p : s.playing()) {
    if (p->steam_id64() == 76561197966986733u) return p;
  }
  return nullptr;
}

TEST(GameState, RecordingsAtTick1MatchTheirKnownValues) {
  struct Case {
    const char* file;
    float x, y, z, yaw;
    int32_t team;
    const char* weapon;
    bool freeze_time;
  };
  const Case cases[] = {
      {"14065.dem", -1874.0f, -1076.0f, -415.96875f, -23.999969482421875f, 2, "C4 Explosive", true},
      {"14155.dem", 160.12274169921875f, 2369.67626953125f, -119.918701171875f, 23.999969482421875f, 3, "P2000",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::unique_ptr<std::ifstream> in;
    auto game = Open(c.file, &in);
    StepTo(*game, 1);
    const GameState& s = game->state();
    EXPECT_FALSE(s.warmup());
    EXPECT_TRUE(s.match_started());
    EXPECT_EQ(s.freeze_time(), c.freeze_time);
    const Player* p = Partridge(s);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->name(), "Partridge");
    EXPECT_EQ(p->user_id(), 0);
    EXPECT_FALSE(p->is_bot());
    EXPECT_EQ(p->controller_index(), 1);
    ASSERT_NE(p->pawn(), nullptr);
    std::optional<Vec3> pos = p->position();
    ASSERT_TRUE(pos.has_value());
    EXPECT_FLOAT_EQ(pos->x, c.x);
    EXPECT_FLOAT_EQ(pos->y, c.y);
    EXPECT_FLOAT_EQ(pos->z, c.z);
    EXPECT_FLOAT_EQ(p->yaw().value_or(-1), c.yaw);
    EXPECT_FLOAT_EQ(p->pitch().value_or(-1), 0.0f);
    EXPECT_EQ(p->health(), 100);
    EXPECT_TRUE(p->alive());
    EXPECT_EQ(p->team(), c.team);
    ASSERT_NE(p->active_weapon(), nullptr);
    EXPECT_EQ(p->active_weapon()->name(), c.weapon);
    EXPECT_EQ(p->active_weapon()->entity->index(), game->state().entity_by_handle(
        p->pawn()->Get("m_pWeaponServices.m_hActiveWeapon")->u64)->index());
    Player::Eyes eyes = p->eye_position();
    EXPECT_TRUE(eyes.found);
    EXPECT_NEAR(eyes.position.z - pos->z, 64.0f, 2.0f);  // standing eye height
    EXPECT_EQ(s.player_by_pawn_handle(p->pawn()->handle()), p);
    EXPECT_EQ(s.player_by_pawn_handle(demo::kInvalidHandle), nullptr);
  }
}

TEST(GameState, FreezeTimeEndsAtTick142In14065AndLastsThroughout14155) {
  struct Case {
    const char* file;
    int32_t freeze_end_tick;  // -1: never
  };
  for (const Case& c : {Case{"14065.dem", 142}, Case{"14155.dem", -1}}) {
    SCOPED_TRACE(c.file);
    std::unique_ptr<std::ifstream> in;
    auto game = Open(c.file, &in);
    int32_t last_frozen = -1, first_thawed = -1;
    for (;;) {
      Result<bool> more = game->ParseNextFrame();
      ASSERT_TRUE(more.ok()) << more.status().ToString();
      if (game->frame_tick() >= 1) {
        EXPECT_TRUE(game->state().match_started());
        EXPECT_FALSE(game->state().warmup());
        if (game->state().freeze_time()) last_frozen = game->frame_tick();
        else if (first_thawed < 0) first_thawed = game->frame_tick();
      }
      if (!*more) break;
    }
    EXPECT_EQ(first_thawed, c.freeze_end_tick);
    if (c.freeze_end_tick > 0) {
      EXPECT_LT(last_frozen, c.freeze_end_tick);
    }
  }
}

TEST(GameState, TeamsScoresAndRequiredProperties) {
  std::unique_ptr<std::ifstream> in;
  auto game = Open("14065.dem", &in);
  StepTo(*game, 1);
  const GameState& s = game->state();
  ASSERT_NE(s.counter_terrorists(), nullptr);
  ASSERT_NE(s.terrorists(), nullptr);
  for (const TeamState* t : {s.counter_terrorists(), s.terrorists()}) {
    Result<demo::Value> score = RequireProperty(*t->entity, "m_iScore");
    ASSERT_TRUE(score.ok());
    EXPECT_EQ(score->type, demo::ValueType::kInt32);
    EXPECT_EQ(t->score(), 0);
    EXPECT_EQ(t->entity->class_name(), "CCSTeam");
  }
  EXPECT_EQ(s.counter_terrorists()->team, 3);
  EXPECT_EQ(s.terrorists()->team, 2);
  Result<demo::Value> missing = RequireProperty(*s.terrorists()->entity, "m_iNoSuchScore");
  EXPECT_FALSE(missing.ok());
  EXPECT_NE(missing.status().ToString().find("m_iNoSuchScore"), std::string::npos);
  EXPECT_FALSE(s.terrorists()->entity->Get("m_iNoSuchScore").has_value());
  // Entities by id agree with the decoder's list.
  const demo::Entity* rules = s.rules();
  ASSERT_NE(rules, nullptr);
  EXPECT_EQ(s.entity(rules->index()), rules);
  EXPECT_EQ(rules->class_name(), "CCSGameRulesProxy");
}

TEST(GameState, PlayersInventoryAndTheCarriedBomb) {
  std::unique_ptr<std::ifstream> in;
  auto game = Open("14065.dem", &in);
  StepTo(*game, 1);
  const GameState& s = game->state();
  // Ten bots and humans play; the recorder spectates.
  EXPECT_EQ(s.playing().size(), 10u);
  EXPECT_GE(s.participants().size(), 10u);
  int t = 0, ct = 0;
  for (const Player* p : s.playing()) (p->team() == 2 ? t : ct)++;
  EXPECT_EQ(t, 5);
  EXPECT_EQ(ct, 5);
  const Player* me = Partridge(s);
  ASSERT_NE(me, nullptr);
  std::multiset<std::string> items;
  for (const Equipment* e : me->inventory()) items.insert(std::string(e->name()));
  EXPECT_EQ(items, (std::multiset<std::string>{"C4 Explosive", "Glock-18", "Knife"}));
  const Bomb* bomb = s.bomb();
  ASSERT_NE(bomb, nullptr);
  EXPECT_EQ(bomb->carrier, me);
  EXPECT_FALSE(bomb->planted);
  EXPECT_EQ(bomb->position(), me->position());
  EXPECT_TRUE(s.projectiles().empty());
  EXPECT_TRUE(s.fires().empty());
  // Everyone stands in spawn at the first tick: nobody is spotted by anyone.
  for (const Player* a : s.playing()) {
    for (const Player* b : s.playing()) EXPECT_FALSE(a->spotted_by(*b)) << a->name() << " by " << b->name();
  }
}

TEST(GameState, ClockTickRateAndProgress) {
  std::unique_ptr<std::ifstream> in;
  auto game = Open("14065.dem", &in);
  EXPECT_EQ(game->current_time_ms(), 0);
  StepTo(*game, 142);
  EXPECT_EQ(game->frame_tick(), 142);
  EXPECT_EQ(game->current_time_ms(), 2218);  // 142 ticks of 15.625 ms, truncated
  EXPECT_DOUBLE_EQ(game->tick_rate(), 64.0);
  EXPECT_GT(game->ingame_tick(), 142u);
  double progress = game->progress();
  EXPECT_GT(progress, 0.0);
  EXPECT_LT(progress, 1.0);
  ASSERT_TRUE(game->ParseToEnd().ok());
  EXPECT_DOUBLE_EQ(game->progress(), 1.0);
  Result<bool> more = game->ParseNextFrame();
  ASSERT_TRUE(more.ok());
  EXPECT_FALSE(*more);
}

TEST(GameState, DeathmatchRecordingsListTheirPlayers) {
  struct Case {
    const char* file;
    std::set<std::string> names;
  };
  const Case cases[] = {
      {"14011.dem",
       {"Adonis", "Bassey", "Dashen", "Greymouth", "Maru", "Mayer", "Miguel", "Oli", "Partridge", "Waldo"}},
      {"14090.dem",
       {"Clarence", "Colin", "Efe", "Ferris", "Greymouth", "Oli", "Partridge", "Vox", "Walt", "York"}},
      {"14150_ag2.dem",
       {"Azul", "Colin", "Dashen", "Larry", "Mayer", "Niles", "Partridge", "Rivers", "Uri", "Wesley"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::unique_ptr<std::ifstream> in;
    auto game = Open(c.file, &in);
    ASSERT_TRUE(game->ParseToEnd().ok());
    std::set<std::string> names;
    for (const Player* p : game->state().playing()) {
      names.insert(p->name());
      EXPECT_TRUE(p->team() == 2 || p->team() == 3);
      EXPECT_EQ(p->is_bot(), p->steam_id64() == 0);
    }
    EXPECT_EQ(names, c.names);
  }
}

}  // namespace
}  // namespace korvane::game

namespace korvane::game {
namespace {

// Entities of the classes the state tracks, without any properties: what
// each becomes, and that deleting it forgets it.
TEST(GameState, ProjectilesFiresAndThePlantedBombFollowTheirEntities) {
  std::istringstream empty;
  demo::DemoParser decoder(demo::StreamSource(empty));
  GameState state(decoder);
  struct Case {
    const char* cls;
    EquipmentType projectile;  // kUnknown: no projectile
    bool fire, bomb;
  };
  const Case cases[] = {
      {"CSmokeGrenadeProjectile", EquipmentType::kSmoke, false, false},
      {"CFlashbangProjectile", EquipmentType::kFlash, false, false},
      {"CHEGrenadeProjectile", EquipmentType::kHE, false, false},
      {"CDecoyProjectile", EquipmentType::kDecoy, false, false},
      {"CMolotovProjectile", EquipmentType::kMolotov, false, false},
      {"CBaseCSGrenadeProjectile", EquipmentType::kUnknown, false, false},
      {"CInferno", EquipmentType::kUnknown, true, false},
      {"CPlantedC4", EquipmentType::kUnknown, false, true},
  };
  int64_t next_id = 1;
  int32_t index = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cls);
    demo::ServerClass cls;
    cls.id = index;  // class ids are unique within a recording
    cls.name = c.cls;
    demo::Entity e(++index, 1, &cls);
    state.Apply(demo::kEntityCreated | demo::kEntityEntered, e);
    state.Settle();
    const GrenadeProjectile* g = state.projectile(e.index());
    EXPECT_EQ(g != nullptr, c.projectile != EquipmentType::kUnknown);
    if (g) {
      EXPECT_EQ(g->unique_id, next_id++);
      EXPECT_EQ(g->entity, &e);
      EXPECT_EQ(g->weapon.type, c.projectile);
      EXPECT_EQ(g->thrower, nullptr);
      state.Apply(demo::kEntityUpdated, e);  // an update keeps the id
      EXPECT_EQ(state.projectile(e.index())->unique_id, g->unique_id);
    }
    EXPECT_EQ(state.fires().count(e.index()), c.fire ? 1u : 0u);
    EXPECT_EQ(state.bomb() != nullptr, c.bomb);
    if (c.bomb) {
      EXPECT_TRUE(state.bomb()->planted);
      EXPECT_EQ(state.bomb()->carrier, nullptr);
    }
    state.Forget(e);
    state.Settle();
    EXPECT_EQ(state.projectile(e.index()), nullptr);
    EXPECT_TRUE(state.fires().empty());
    EXPECT_EQ(state.bomb(), nullptr);
  }
}

// Players keep what they read off the entities (controller, pawn, position,
// active weapon) until the state moves, and the state skips item and
// controller updates that leave what it tracks untouched and a bomb that
// lies still. Read afresh after every step and inside every handler, all of
// it must agree with what is kept (an item's type once it is known stays), over the real recordings and a forged
// full match (buys, drops, plants, deaths and a reconnect).
class FreshReadings : public GameHandler {
 public:
  explicit FreshReadings(const GameState& s) : s_(s) {}

  // The pawn as the entities name it now.
  const demo::Entity* Pawn(const Player& p) const {
    const demo::Entity* c = p.connected() ? s_.entity(p.controller_index()) : nullptr;
    if (!c || c->class_name() != "CCSPlayerController") return nullptr;
    static const demo::PropertyKey kPawn("m_hPlayerPawn");
    std::optional<demo::Value> h = c->Get(kPawn);
    const demo::Entity* pawn = h && h->is(demo::ValueType::kUInt64) ? s_.entity_by_handle(h->u64) : nullptr;
    return pawn && pawn->class_name() == "CCSPlayerPawn" ? pawn : nullptr;
  }

  void CheckPlayers() {
    for (const Player* p : s_.participants()) {
      const demo::Entity* pawn = Pawn(*p);
      ASSERT_EQ(p->pawn(), pawn) << p->name();
      ++players;
      if (!pawn) continue;
      ASSERT_EQ(p->position(), EntityPosition(*pawn)) << p->name();
      static const demo::PropertyKey kActive("m_pWeaponServices.m_hActiveWeapon");
      ASSERT_EQ(p->active_weapon(), s_.equipment_by_handle(HandleProperty(*pawn, kActive))) << p->name();
    }
  }

  void CheckItemsAndBomb() {
    for (const auto& [index, kept] : s_.items()) {
      const demo::Entity* e = kept.entity;
      ++items;
      // A type is settled once known; an unknown one follows every update.
      if (kept.type != EquipmentType::kUnknown) continue;
      EquipmentType type = EquipmentType::kUnknown;
      static const demo::PropertyKey kDefinition("m_iItemDefinitionIndex");
      if (std::optional<int64_t> def = IntProperty(*e, kDefinition); def && *def > 0) {
        type = EquipmentFromItemIndex(static_cast<uint32_t>(*def));
      }
      if (type == EquipmentType::kUnknown) type = EquipmentFromClassName(e->class_name());
      ASSERT_EQ(type, EquipmentType::kUnknown) << e->class_name() << " " << e->index();
    }
    const Bomb* bomb = s_.bomb();
    if (bomb && !bomb->carrier) {
      if (std::optional<Vec3> at = EntityPosition(*bomb->entity)) {
        ASSERT_EQ(bomb->last_on_ground, at);
        ++grounded;
      }
    }
  }

  void OnWeaponFire(const WeaponFire&) override { CheckPlayers(); }
  void OnKill(const Kill&) override { CheckPlayers(); }
  void OnBombDropped(const BombEvent&) override { CheckPlayers(); }
  void OnBombPlanted(const BombEvent&) override { CheckPlayers(); }
  void OnGrenadeProjectileThrow(const GrenadeProjectileThrow&) override { CheckPlayers(); }

  size_t players = 0, items = 0, grounded = 0;

 private:
  const GameState& s_;
};

TEST(GameState, KeptReadingsAgreeWithFreshOnesAfterEveryStep) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("korvane_kept_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string forged = (dir / "full.dem").string();
  ASSERT_EQ(std::system(("'" + std::string(KORVANE_BINARY_DIR) + "/korvane-forge' --full-match 1 '" +
                         DemoPath("14160.dem") + "' '" + forged + "' >/dev/null")
                            .c_str()),
            0);
  size_t grounded = 0;
  for (const std::string& file : {DemoPath("14065.dem"), DemoPath("14150_ag2.dem"), DemoPath("14155.dem"), forged}) {
    SCOPED_TRACE(file);
    std::ifstream in(file, std::ios::binary);
    GameParser game(demo::StreamSource(in));
    FreshReadings fresh(game.state());
    game.AddHandler(&fresh);
    for (size_t step = 0;; ++step) {
      Result<bool> more = game.ParseNextFrame();
      ASSERT_TRUE(more.ok()) << more.status().ToString();
      fresh.CheckPlayers();
      if (step % 8 == 0) fresh.CheckItemsAndBomb();
      if (::testing::Test::HasFatalFailure() || !*more) break;
    }
    EXPECT_GT(fresh.players, 1000u);
    EXPECT_GT(fresh.items, 100u);
    grounded += fresh.grounded;
  }
  EXPECT_GT(grounded, 100u);  // dropped and planted bombs were seen
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvane::game
