// Decodes the real demos end to end and checks what the recordings are known
// to contain: header values, events, and the player's state at tick 1.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "demo/demo_parser.h"
#include "demo/demo_test_util.h"

namespace korvane::demo {
namespace {

using testing::DemoPath;
using testing::ReadPlayer;

struct KnownDemo {
  const char* file;
  const char* map;
  int32_t patch;
  int32_t build;
  int32_t ticks;
  // Legacy game events besides server_cvar and hltv_versioninfo. (Bullets
  // travel as their own message, not as a "fire_bullets" game event.)
  std::set<std::string> events;
};

const std::vector<KnownDemo>& Demos() {
  static const std::vector<KnownDemo> demos = {
      {"14011.dem", "cs_italy", 14011, 10072, 391,
       {"item_equip", "item_pickup", "other_death", "player_footstep", "player_hurt", "player_jump",
        "player_spawn", "weapon_fire", "weapon_zoom"}},
      {"14065.dem", "de_nuke", 14065, 10231, 185,
       {"cs_round_final_beep", "cs_round_start_beep", "round_announce_match_start", "round_freeze_end"}},
      {"14090.dem", "cs_italy", 14090, 10498, 572,
       {"begin_new_match", "cs_pre_restart", "item_equip", "item_pickup", "player_connect",
        "player_death", "player_hurt", "player_spawn", "player_team", "weapon_fire", "weapon_zoom"}},
      {"14132.dem", "de_ancient", 14132, 10679, 125, {}},
      {"14150_ag2.dem", "de_train", 14150, 10750, 154,
       {"item_equip", "item_pickup", "player_hurt", "player_spawn", "weapon_fire", "weapon_zoom"}},
      {"14155.dem", "de_dust2", 14155, 10772, 161, {}},
      {"14160.dem", "de_dust2", 14160, 10772, 156, {}},
  };
  return demos;
}

// Records events and checks every reported property path against its class.
class Recorder : public DemoHandler {
 public:
  explicit Recorder(const DemoParser& parser) : parser_(parser) {}
  void OnGameEvent(const GameEvent& e) override {
    if (e.name != "server_cvar" && e.name != "hltv_versioninfo") events.insert(std::string(e.name));
    if (e.name == "round_freeze_end") freeze_end_tick = parser_.frame_tick();
  }
  void OnEntity(uint8_t ops, const Entity& e, std::span<const FieldPath> changed) override {
    if (ops & kEntityCreated) ++created;
    if (ops & kEntityUpdated) ++updated;
    if (ops & kEntityDeleted) ++deleted;
    for (const FieldPath& fp : changed) {
      if (e.server_class().serializer->NameOf(fp).empty()) {
        ++unnamed_paths;
        std::string p;
        for (int i = 0; i <= fp.last; ++i) p += " " + std::to_string(fp.indexes[static_cast<size_t>(i)]);
        ADD_FAILURE() << "unnamed path in " << e.class_name() << ":" << p;
      }
    }
  }
  const DemoParser& parser_;
  std::set<std::string> events;
  int32_t freeze_end_tick = -1;
  int created = 0, updated = 0, deleted = 0, unnamed_paths = 0;
};

TEST(DemoDecoder, EveryDemoDecodesToTheEndWithItsKnownContent) {
  for (const KnownDemo& d : Demos()) {
    SCOPED_TRACE(d.file);
    std::ifstream in(DemoPath(d.file), std::ios::binary);
    ASSERT_TRUE(in) << "missing demo " << DemoPath(d.file);
    DemoParser parser(StreamSource(in));
    Recorder rec(parser);
    parser.AddHandler(&rec);
    Status s = parser.ParseToEnd();
    ASSERT_TRUE(s.ok()) << s.ToString();
    EXPECT_TRUE(parser.finished());
    EXPECT_DOUBLE_EQ(parser.progress(), 1.0);
    EXPECT_EQ(parser.header().map_name, d.map);
    EXPECT_EQ(parser.header().patch_version, d.patch);
    EXPECT_EQ(parser.header().build_num, d.build);
    EXPECT_EQ(parser.header().server_name, "Partridge");
    EXPECT_EQ(parser.file_info().playback_ticks, d.ticks);
    EXPECT_DOUBLE_EQ(parser.tick_rate(), 64.0);
    EXPECT_EQ(rec.events, d.events);
    EXPECT_GT(rec.created, 100);
    EXPECT_GT(rec.updated, 100);
    EXPECT_EQ(rec.unnamed_paths, 0);
    ASSERT_EQ(parser.players().count(0), 1u);
    EXPECT_EQ(parser.players().at(0).name, "Partridge");
    EXPECT_EQ(parser.players().at(0).xuid, 76561197966986733u);
  }
}

TEST(DemoDecoder, FreezeTimeEndsAtTick142In14065) {
  std::ifstream in(DemoPath("14065.dem"), std::ios::binary);
  DemoParser parser(StreamSource(in));
  Recorder rec(parser);
  parser.AddHandler(&rec);
  ASSERT_TRUE(parser.ParseToEnd().ok());
  EXPECT_EQ(rec.freeze_end_tick, 142);
}

// Steps to the first frame of `tick` and returns the player of slot 0.
testing::PlayerState PlayerAt(const std::string& file, int32_t tick) {
  std::ifstream in(DemoPath(file), std::ios::binary);
  DemoParser parser(StreamSource(in));
  while (parser.frame_tick() < tick) {
    Result<bool> more = parser.ParseNextFrame();
    EXPECT_TRUE(more.ok()) << more.status().ToString();
    if (!more.ok() || !*more) break;
  }
  std::optional<testing::PlayerState> s = ReadPlayer(parser, 1);
  EXPECT_TRUE(s.has_value());
  return s.value_or(testing::PlayerState{});
}

TEST(DemoDecoder, PlayerAtTick1MatchesKnownValues) {
  struct Case {
    const char* file;
    float x, y, z, yaw;
    uint32_t team;
    const char* weapon_class;
    uint32_t weapon_item;
  };
  const Case cases[] = {
      // C4 (item 49) on T; P2000 (item 32) on CT.
      {"14065.dem", -1874.0f, -1076.0f, -415.96875f, -23.999969482421875f, 2, "CC4", 49},
      {"14155.dem", 160.12274169921875f, 2369.67626953125f, -119.918701171875f, 23.999969482421875f, 3,
       "CWeaponHKP2000", 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    testing::PlayerState s = PlayerAt(c.file, 1);
    EXPECT_FLOAT_EQ(s.x, c.x);
    EXPECT_FLOAT_EQ(s.y, c.y);
    EXPECT_FLOAT_EQ(s.z, c.z);
    EXPECT_FLOAT_EQ(s.yaw, c.yaw);
    EXPECT_FLOAT_EQ(s.pitch, 0.0f);
    EXPECT_EQ(s.health, 100);
    EXPECT_EQ(s.team, c.team);
    EXPECT_EQ(s.weapon_class, c.weapon_class);
    EXPECT_EQ(s.weapon_item, c.weapon_item);
  }
}

TEST(DemoDecoder, PropertiesHaveTheirDeclaredTypes) {
  std::ifstream in(DemoPath("14155.dem"), std::ios::binary);
  DemoParser parser(StreamSource(in));
  ASSERT_TRUE(parser.ParseToEnd().ok());
  struct Case {
    const char* class_name;
    const char* property;
    ValueType type;
  };
  const Case cases[] = {
      {"CCSTeam", "m_iScore", ValueType::kInt32},
      {"CCSPlayerController", "m_hPlayerPawn", ValueType::kUInt64},
      {"CCSPlayerController", "m_iszPlayerName", ValueType::kString},
      {"CCSPlayerPawn", "CBodyComponent.m_hModel", ValueType::kUInt64},
      {"CCSPlayerPawn", "m_pCameraServices.m_iFOV", ValueType::kUInt32},
      {"CCSPlayerPawn", "m_pMovementServices.m_flDuckAmount", ValueType::kFloat},
      {"CCSPlayerPawn", "m_angEyeAngles", ValueType::kFloatArray},
      {"CCSPlayerPawn", "m_iHealth", ValueType::kInt32},
      {"CCSPlayerPawn", "m_bIsScoped", ValueType::kBool},
      {"CWeaponHKP2000", "m_iItemDefinitionIndex", ValueType::kUInt32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.class_name) + " " + c.property);
    const Entity* found = nullptr;
    for (const auto& e : parser.entities().entities()) {
      if (e && e->class_name() == c.class_name && e->Get(c.property)) found = e.get();
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->Get(c.property)->type, c.type);
    EXPECT_FALSE(found->Get(std::string(c.property) + "_no_such_field").has_value());
  }
}

TEST(DemoDecoder, DottedNamesResolveThroughNestedFields) {
  std::ifstream in(DemoPath("14160.dem"), std::ios::binary);
  DemoParser parser(StreamSource(in));
  ASSERT_TRUE(parser.ParseToEnd().ok());
  auto find_class = [&](const std::string& name) -> const ServerClass* {
    for (const ServerClass& c : parser.entities().classes()) {
      if (c.name == name) return &c;
    }
    return nullptr;
  };
  struct Case {
    const char* class_name;
    const char* property;
  };
  const Case cases[] = {
      {"CInferno", "m_bFireIsBurning.0007"},
      {"CInferno", "m_firePositions.0063"},
      {"CAK47", "m_Attributes.0003.m_iRawValue32"},
      {"CAK47", "m_Attributes.0000.m_iAttributeDefinitionIndex"},
      {"CCSPlayerPawn", "m_Attributes.0023.m_iRawValue32"},
      {"CPlantedC4", "m_hBombDefuser"},
      {"CCSPlayerPawn", "m_pWeaponServices.m_hMyWeapons.0002"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.class_name) + " " + c.property);
    const ServerClass* cls = find_class(c.class_name);
    ASSERT_NE(cls, nullptr);
    std::optional<FieldPath> fp = cls->Resolve(c.property);
    ASSERT_TRUE(fp.has_value());
    EXPECT_EQ(cls->serializer->NameOf(*fp), c.property);
    EXPECT_FALSE(cls->Resolve(std::string(c.property) + ".0001").has_value());
  }
  EXPECT_FALSE(find_class("CPlantedC4")->Resolve("m_hBombDefuser.m_iHealth").has_value());
}

}  // namespace
}  // namespace korvane::demo
