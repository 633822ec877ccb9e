// The readers to 4.4 on their own: motion, visual detail, the
// property readers, roster names, defuse timing, fire patches, view angles,
// weapon naming and coverage.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

#include "replay/parse/defuse_timing.h"
#include "replay/parse/motion.h"
#include "replay/parse/frames.h"
#include "replay/parse/names.h"
#include "replay/parse/run.h"
#include "replay/parse/roster.h"
#include "replay/parse/visual.h"

namespace korvane::replay {
namespace {

using demo::Value;

// Properties from a map, for readers that take a PropertySource.
class FakeProps : public PropertySource {
 public:
  FakeProps& Set(const std::string& name, Value v) {
    props_[name] = v;
    return *this;
  }
  std::optional<Value> Get(std::string_view name) const override {
    auto it = props_.find(std::string(name));
    if (it == props_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, Value> props_;
};

Value Floats(std::initializer_list<float> fs) {
  Value v;
  v.type = demo::ValueType::kFloatArray;
  v.count = 0;
  for (float f : fs) v.floats[v.count++] = f;
  return v;
}

// --- motion ---

MotionHistory Step(const MotionHistory* prev, std::int64_t ms, Point p, std::optional<bool> grounded = true) {
  return NextMotion(prev, ms, p, std::nullopt, grounded);
}

TEST(ParseMotion, ContinuousSamplesGiveVelocityAndAccumulateTravel) {
  MotionHistory a = Step(nullptr, 1000, {0, 0, 0});
  EXPECT_FALSE(a.motion.velocity);
  EXPECT_EQ(a.motion.travel, 0);
  MotionHistory b = Step(&a, 1100, {30, 40, 5});
  ASSERT_TRUE(b.motion.velocity);
  EXPECT_EQ(*b.motion.velocity, (Point{300, 400, 50}));
  EXPECT_DOUBLE_EQ(b.motion.travel, 50);  // horizontal only
  MotionHistory c = Step(&b, 1150, {30.5, 40, 5});
  EXPECT_EQ(*c.motion.velocity, (Point{10, 0, 0}));
  EXPECT_DOUBLE_EQ(c.motion.travel, 50.5);
  // Halves round away from zero.
  MotionHistory d = Step(&c, 1400, {30.5 - 0.125, 40 + 0.125, 5});  // -0.5 and 0.5 per second
  EXPECT_EQ(*d.motion.velocity, (Point{-1, 1, 0}));
}

TEST(ParseMotion, GapsJumpsAndSameMomentBreakContinuity) {
  MotionHistory a = Step(nullptr, 1000, {0, 0, 0});
  MotionHistory b = Step(&a, 1100, {10, 0, 0});
  // 500 ms later: not continuous; travel restarts.
  MotionHistory gap = Step(&b, 1600, {20, 0, 0});
  EXPECT_FALSE(gap.motion.velocity);
  EXPECT_EQ(gap.motion.travel, 0);
  // 450 ms is still continuous, 451 is not.
  EXPECT_TRUE(Step(&b, 1550, {20, 0, 0}).motion.velocity);
  EXPECT_FALSE(Step(&b, 1551, {20, 0, 0}).motion.velocity);
  // A jump of more than 180 units (x, y and z) breaks it; exactly 180 does not.
  EXPECT_FALSE(Step(&b, 1200, {10, 100, 151}).motion.velocity);
  EXPECT_TRUE(Step(&b, 1200, {10, 0, 180}).motion.velocity);
  // The same moment (0 ms) or an unknown position is not continuous.
  EXPECT_FALSE(Step(&b, 1100, {11, 0, 0}).motion.velocity);
  EXPECT_FALSE(NextMotion(&b, 1200, std::nullopt, std::nullopt, true).motion.velocity);
  MotionHistory no_pos = NextMotion(&b, 1200, std::nullopt, std::nullopt, true);
  EXPECT_FALSE(Step(&no_pos, 1300, {10, 0, 0}).motion.velocity);
}

TEST(ParseMotion, AirborneAndLanding) {
  MotionHistory a = Step(nullptr, 1000, {0, 0, 0}, true);
  EXPECT_FALSE(a.motion.airborne_ms);
  MotionHistory up = Step(&a, 1100, {0, 0, 20}, false);
  EXPECT_EQ(up.motion.airborne_ms, 1100);
  MotionHistory still_up = Step(&up, 1200, {0, 0, 30}, false);
  EXPECT_EQ(still_up.motion.airborne_ms, 1100);  // the phase began at 1100
  MotionHistory land = Step(&still_up, 1300, {0, 0, 0}, true);
  EXPECT_FALSE(land.motion.airborne_ms);
  EXPECT_EQ(land.motion.land_ms, 1300);
  MotionHistory after = Step(&land, 1400, {0, 0, 0}, true);
  EXPECT_EQ(after.motion.land_ms, 1300);
  MotionHistory later = Step(&after, 1649, {0, 0, 0}, true);
  EXPECT_EQ(later.motion.land_ms, 1300);  // 349 ms after landing
  MotionHistory gone = Step(&later, 1650, {0, 0, 0}, true);
  EXPECT_FALSE(gone.motion.land_ms);  // 350 ms: dropped
  // An airborne player after a gap starts a new phase.
  MotionHistory gap = Step(&still_up, 1700, {0, 0, 30}, false);
  EXPECT_EQ(gap.motion.airborne_ms, 1700);
  // Landing across a gap is no landing.
  EXPECT_FALSE(Step(&still_up, 1700, {0, 0, 0}, true).motion.land_ms);
  // Without the grounded flag neither is known.
  MotionHistory unknown = Step(&up, 1200, {0, 0, 0}, std::nullopt);
  EXPECT_FALSE(unknown.motion.airborne_ms);
  EXPECT_FALSE(unknown.motion.land_ms);
  EXPECT_FALSE(unknown.motion.grounded);
}

TEST(ParseMotion, FlagsComeFromThePawn) {
  FakeProps pawn;
  pawn.Set("m_fFlags", Value::UInt32(65665)).Set("m_bIsWalking", Value::Bool(true));
  MotionHistory h = ObserveMotion(pawn, Point{1, 2, 3}, 5000, nullptr);
  EXPECT_EQ(h.motion.grounded, true);
  EXPECT_EQ(h.motion.walking, true);
  EXPECT_EQ(h.ms, 5000);
  FakeProps air;
  air.Set("m_fFlags", Value::Int32(2)).Set("m_bIsWalking", Value::UInt32(1));  // walking of the wrong type
  MotionHistory a = ObserveMotion(air, Point{1, 2, 3}, 5000, nullptr);
  EXPECT_EQ(a.motion.grounded, false);
  EXPECT_FALSE(a.motion.walking);
  EXPECT_EQ(a.motion.airborne_ms, 5000);
  FakeProps none;
  none.Set("m_fFlags", Value::Float(1));
  EXPECT_FALSE(ObserveMotion(none, Point{}, 1, nullptr).motion.grounded);
  EXPECT_TRUE(MotionEmpty(ObserveMotion(none, Point{}, 1, nullptr).motion));
  EXPECT_EQ(RoundTravel(12.25), 12.3);
  EXPECT_EQ(RoundTravel(12.24), 12.2);
}

// --- property readers and visual detail ---

TEST(ParseVisual, PropertyReaders) {
  FakeProps p;
  p.Set("u32", Value::UInt32(7)).Set("u64", Value::UInt64(1ull << 40)).Set("neg", Value::Int32(-3));
  p.Set("f", Value::Float(60)).Set("nan", Value::Float(NAN)).Set("b", Value::Bool(false));
  EXPECT_EQ(VisualNumber(p, "u32"), 7u);
  EXPECT_EQ(VisualNumber(p, "u64"), 1ull << 40);
  EXPECT_EQ(VisualNumber(p, "neg"), 0u);
  EXPECT_EQ(VisualNumber(p, "f"), 0u);
  EXPECT_EQ(VisualNumber(p, "missing"), 0u);
  EXPECT_EQ(VisualFloat(p, "f", 30, 120), 60);
  EXPECT_FALSE(VisualFloat(p, "f", 70, 120));
  EXPECT_FALSE(VisualFloat(p, "nan", -1e9, 1e9));
  EXPECT_FALSE(VisualFloat(p, "u32", 0, 100));
  EXPECT_EQ(VisualBool(p, "b"), false);
  EXPECT_FALSE(VisualBool(p, "u32"));
  EXPECT_EQ(BombClock(p, "f"), 60);
  EXPECT_FALSE(BombClock(p, "nan"));
  FakeProps m;
  EXPECT_EQ(ModelKey(m), "");
  m.Set("CBodyComponent.m_hModel", Value::UInt64(~0ull));
  EXPECT_EQ(ModelKey(m), "");
  m.Set("CBodyComponent.m_hModel", Value::UInt64(1664147507124241195ull));
  EXPECT_EQ(ModelKey(m), "1664147507124241195");
}

TEST(ParseVisual, EconPaintWalksTheAttributeSlots) {
  FakeProps none;
  EXPECT_EQ(EconPaint(none), 0u);
  FakeProps p;
  p.Set("m_Attributes.0000.m_iAttributeDefinitionIndex", Value::UInt32(75))
      .Set("m_Attributes.0000.m_iRawValue32", Value::Float(3))
      .Set("m_Attributes.0001.m_iAttributeDefinitionIndex", Value::UInt32(6))
      .Set("m_Attributes.0001.m_iRawValue32", Value::Float(179))
      .Set("m_Attributes.0002.m_iAttributeDefinitionIndex", Value::UInt32(6))
      .Set("m_Attributes.0002.m_iRawValue32", Value::Float(1));
  EXPECT_EQ(EconPaint(p), 179u);  // the first slot with definition 6
  p.Set("m_Attributes.0001.m_iRawValue32", Value::UInt32(65536));
  EXPECT_EQ(EconPaint(p), 65536u);
  p.Set("m_Attributes.0001.m_iRawValue32", Value::UInt32(65537));
  EXPECT_EQ(EconPaint(p), 0u);
  p.Set("m_Attributes.0001.m_iRawValue32", Value::Float(179.5f));
  EXPECT_EQ(EconPaint(p), 0u);
  p.Set("m_Attributes.0001.m_iRawValue32", Value::Float(0));
  EXPECT_EQ(EconPaint(p), 0u);
  // A definition index of 0 ends the list.
  FakeProps ended;
  ended.Set("m_Attributes.0000.m_iAttributeDefinitionIndex", Value::UInt32(0))
      .Set("m_Attributes.0001.m_iAttributeDefinitionIndex", Value::UInt32(6))
      .Set("m_Attributes.0001.m_iRawValue32", Value::Float(44));
  EXPECT_EQ(EconPaint(ended), 0u);
}

TEST(ParseVisual, ObservesPawnAndWeapon) {
  FakeProps pawn;
  EXPECT_FALSE(ObserveVisual(pawn, nullptr, std::nullopt));
  pawn.Set("CBodyComponent.m_hModel", Value::UInt64(99))
      .Set("m_bIsScoped", Value::Bool(true))
      .Set("m_bLeftHanded", Value::Bool(false))
      .Set("m_flViewmodelFOV", Value::Float(68))
      .Set("m_pCameraServices.m_iFOV", Value::UInt32(90))
      .Set("m_pMovementServices.m_flDuckAmount", Value::Float(0.5f))
      .Set("m_flViewmodelOffsetX", Value::Float(2.5f))
      .Set("m_flViewmodelOffsetY", Value::Float(-1))
      .Set("m_flViewmodelOffsetZ", Value::Float(-64));
  FakeProps weapon;
  weapon.Set("CBodyComponent.m_hModel", Value::UInt64(77))
      .Set("m_iItemDefinitionIndex", Value::UInt32(7))
      .Set("m_nFallbackPaintKit", Value::Int32(44))
      .Set("m_bInReload", Value::Bool(true));
  Motion motion;
  motion.grounded = true;
  std::optional<Visual> v = ObserveVisual(pawn, &weapon, motion);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->player_model, "99");
  EXPECT_EQ(v->weapon_model, "77");
  EXPECT_EQ(v->weapon_id, 7u);
  EXPECT_EQ(v->weapon_paint, 44u);
  EXPECT_EQ(v->glove_id, 0u);
  EXPECT_EQ(v->glove_paint, 0u);
  EXPECT_EQ(v->scoped, true);
  EXPECT_EQ(v->left_hand, false);
  EXPECT_EQ(v->reloading, true);
  EXPECT_FALSE(v->reload_ms);
  EXPECT_EQ(v->view_fov, 68);
  EXPECT_EQ(v->camera_fov, 90u);
  EXPECT_EQ(v->view_offset, (Point{2.5, -1, -64}));
  EXPECT_EQ(v->crouch, 0.5);
  EXPECT_EQ(v->motion, motion);

  // One offset component out of range: no offset at all.
  pawn.Set("m_flViewmodelOffsetZ", Value::Float(-64.5f));
  EXPECT_FALSE(ObserveVisual(pawn, &weapon, std::nullopt)->view_offset);
  // Field of view and crouch outside their ranges are absent.
  pawn.Set("m_flViewmodelFOV", Value::Float(121)).Set("m_pMovementServices.m_flDuckAmount", Value::Float(1.5f));
  EXPECT_FALSE(ObserveVisual(pawn, &weapon, std::nullopt)->view_fov);
  EXPECT_FALSE(ObserveVisual(pawn, &weapon, std::nullopt)->crouch);
}

TEST(ParseVisual, PaintKitsFromFallbackOrAttributesAndGlovesOnlyWithId) {
  FakeProps pawn;
  pawn.Set("m_Attributes.0000.m_iAttributeDefinitionIndex", Value::UInt32(6))
      .Set("m_Attributes.0000.m_iRawValue32", Value::Float(10006));
  // A glove paint without a glove id is not read.
  std::optional<Visual> v = ObserveVisual(pawn, nullptr, std::nullopt);
  EXPECT_FALSE(v);
  pawn.Set("m_iItemDefinitionIndex", Value::UInt32(5030));
  v = ObserveVisual(pawn, nullptr, std::nullopt);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->glove_id, 5030u);
  EXPECT_EQ(v->glove_paint, 10006u);

  FakeProps weapon;
  weapon.Set("m_nFallbackPaintKit", Value::Int32(0))
      .Set("m_Attributes.0000.m_iAttributeDefinitionIndex", Value::UInt32(6))
      .Set("m_Attributes.0000.m_iRawValue32", Value::Float(179));
  EXPECT_EQ(ObserveVisual(FakeProps(), &weapon, std::nullopt)->weapon_paint, 179u);
  weapon.Set("m_nFallbackPaintKit", Value::Int32(38));
  EXPECT_EQ(ObserveVisual(FakeProps(), &weapon, std::nullopt)->weapon_paint, 38u);
  // No fallback and no attribute 6: no paint.
  FakeProps plain;
  plain.Set("m_iItemDefinitionIndex", Value::UInt32(7));
  std::optional<Visual> p = ObserveVisual(FakeProps(), &plain, std::nullopt);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->weapon_paint, 0u);
}

// --- roster ---

TEST(ParseRoster, NamePriorities) {
  Roster r;
  // Seen first in warm-up with a controller name, on T.
  r.Observe("1", "T", "WarmName", "", false);
  EXPECT_EQ(r.Players()[0].name, "WarmName");
  // A player name during live play (controller blank) beats it.
  r.Observe("1", "CT", "   ", "  LiveName ", true);
  EXPECT_EQ(r.Players()[0].name, "LiveName");
  EXPECT_EQ(r.Players()[0].side, "T");  // the side of the first frame
  // A different controller name seen only in warm-up does not replace it.
  r.Observe("1", "T", "Other", "", false);
  EXPECT_EQ(r.Players()[0].name, "LiveName");
  // A controller name during live play does.
  r.Observe("1", "T", "\tController\u3000", "LiveName", true);
  EXPECT_EQ(r.Players()[0].name, "Controller");
  // A player name during live play no longer does; the latest controller name does.
  r.Observe("1", "T", "", "LiveName", true);
  EXPECT_EQ(r.Players()[0].name, "Controller");
  r.Observe("1", "T", "Renamed", "", true);
  EXPECT_EQ(r.Players()[0].name, "Renamed");
  // Never named: empty; sorted by id.
  r.Observe("0", "CT", "", "", true);
  std::vector<Player> players = r.Players();
  ASSERT_EQ(players.size(), 2u);
  EXPECT_EQ(players[0], (Player{"0", "", "CT"}));
  EXPECT_EQ(players[1].id, "1");
  EXPECT_EQ(TrimSpace("\xC2\xA0 a b \xE2\x80\x83"), "a b");
}

// --- defuse timing ---

TEST(ParseDefuseTiming, ReadsAndRefusesTheBombClock) {
  std::optional<DefuseTiming> t = DefuseTimingFromClock(5, 31.5625, 63.4375);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->remaining_ms, 36875);
  EXPECT_EQ(t->required_ms, 5000);
  EXPECT_EQ(DefuseTimingFromClock(10, 20.25, 30)->remaining_ms, 19750);
  EXPECT_FALSE(DefuseTimingFromClock(0.5, 20, 30));      // defuse length 0.5 s
  EXPECT_FALSE(DefuseTimingFromClock(21, 30, 40));       // over 20 s
  EXPECT_FALSE(DefuseTimingFromClock(5, 4, 40));         // countdown before the length
  EXPECT_FALSE(DefuseTimingFromClock(5, 10, 0));         // no blow time
  EXPECT_FALSE(DefuseTimingFromClock(5, 10, 125.5));     // 120.5 s remaining
  EXPECT_TRUE(DefuseTimingFromClock(5, 10, 125));        // exactly 120 s
  EXPECT_FALSE(DefuseTimingFromClock(5, 50, 45));        // nothing left
  EXPECT_FALSE(DefuseTimingFromClock(std::nullopt, 10, 40));
}

// --- frames ---

TEST(ParseFrames, BurningFirePatches) {
  FakeProps fire;
  std::vector<Point> out;
  AppendBurningFires(fire, &out);
  EXPECT_TRUE(out.empty());
  fire.Set("m_fireCount", Value::UInt32(3))
      .Set("m_bFireIsBurning.0000", Value::Bool(true))
      .Set("m_firePositions.0000", Floats({1, 2, 3}))
      .Set("m_bFireIsBurning.0001", Value::Bool(false))
      .Set("m_firePositions.0001", Floats({4, 5, 6}))
      .Set("m_bFireIsBurning.0002", Value::Bool(true))
      .Set("m_firePositions.0002", Floats({7, 8, 9, 0}))
      .Set("m_bFireIsBurning.0003", Value::Bool(true))  // beyond the count
      .Set("m_firePositions.0003", Floats({10, 11, 12}));
  AppendBurningFires(fire, &out);
  EXPECT_EQ(out, (std::vector<Point>{{1, 2, 3}, {7, 8, 9}}));
  // A signed count works when not negative; a negative one counts as 0.
  fire.Set("m_fireCount", Value::Int32(1));
  out.clear();
  AppendBurningFires(fire, &out);
  EXPECT_EQ(out.size(), 1u);
  fire.Set("m_fireCount", Value::Int32(-1));
  out.clear();
  AppendBurningFires(fire, &out);
  EXPECT_TRUE(out.empty());
  // Non-finite or short positions are left out; at most 64 patches.
  FakeProps big;
  big.Set("m_fireCount", Value::UInt64(1000));
  for (int i = 0; i < 70; ++i) {
    char n[64];
    std::snprintf(n, sizeof n, "m_bFireIsBurning.%04d", i);
    big.Set(n, Value::Bool(true));
    std::snprintf(n, sizeof n, "m_firePositions.%04d", i);
    big.Set(n, i == 5 ? Floats({NAN, 0, 0}) : i == 6 ? Floats({1, 2}) : Floats({1, 1, 1}));
  }
  out.clear();
  AppendBurningFires(big, &out);
  EXPECT_EQ(out.size(), 62u);
}

TEST(ParseFrames, ViewAngles) {
  FakeProps none;
  EXPECT_FALSE(ReadViewAngles(none));
  FakeProps p;
  p.Set("m_angEyeAngles", Floats({-5, 80.5f, 0}));
  std::optional<ViewAngles> a = ReadViewAngles(p);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->pitch, -5);
  EXPECT_EQ(a->yaw, 80.5);
  p.Set("m_angEyeAngles", Floats({NAN, 80.5f, 0}));
  EXPECT_FALSE(ReadViewAngles(p));
  p.Set("m_angEyeAngles", Floats({1, 2}));
  EXPECT_THROW(ReadViewAngles(p), std::runtime_error);
  p.Set("m_angEyeAngles", Value::Float(1));
  EXPECT_THROW(ReadViewAngles(p), std::runtime_error);
}

// --- names and coverage ---

TEST(ParseNames, WeaponsAndSides) {
  using game::EquipmentType;
  EXPECT_EQ(WeaponName(EquipmentType::kUnknown), "");
  EXPECT_EQ(WeaponName(EquipmentType::kBomb), "c4");
  EXPECT_EQ(WeaponName(EquipmentType::kKnife), "knife");
  EXPECT_EQ(WeaponName(EquipmentType::kDecoy), "decoy");
  EXPECT_EQ(WeaponName(EquipmentType::kMolotov), "molotov");
  EXPECT_EQ(WeaponName(EquipmentType::kIncendiary), "incendiary");
  EXPECT_EQ(WeaponName(EquipmentType::kFlash), "flash");
  EXPECT_EQ(WeaponName(EquipmentType::kSmoke), "smoke");
  EXPECT_EQ(WeaponName(EquipmentType::kHE), "hegrenade");
  EXPECT_EQ(WeaponName(EquipmentType::kAWP), "awp");
  EXPECT_EQ(WeaponName(EquipmentType::kSSG08), "ssg 08");
  EXPECT_EQ(WeaponName(EquipmentType::kAK47), "ak-47");
  EXPECT_EQ(WeaponName(static_cast<EquipmentType>(999)), "");
  EXPECT_EQ(WeaponName(static_cast<const game::Equipment*>(nullptr)), "");
  EXPECT_EQ(SideOfTeam(2), "T");
  EXPECT_EQ(SideOfTeam(3), "CT");
  EXPECT_EQ(SideOfTeam(1), "");
  EXPECT_EQ(PlayerId(nullptr), "");
}

TEST(ParseCoverage, VocabularyAndLivingSnapshots) {
  using namespace parse_internal;
  std::array<std::int64_t, kObsCount> c{};
  c[kObsAlive] = 10;
  c[kObsPosition] = 10;
  c[kObsEyes] = 4;
  c[kObsShot] = 3;
  c[kObsDefuseTiming] = 2;
  std::map<std::string, std::string> cov = BuildCoverage(c);
  EXPECT_EQ(cov.size(), 31u);
  EXPECT_EQ(cov["position"], "10 条观测");
  EXPECT_EQ(cov["eyes"], "4/10 个存活快照");
  EXPECT_EQ(cov["shot"], "3 条观测");
  EXPECT_EQ(cov["kill"], "未观测到");
  EXPECT_EQ(cov["motion"], "未观测到");
  EXPECT_EQ(cov["visibility"], "仅使用 Demo 的标记证据，无法重建完整感知");
  EXPECT_EQ(cov["defuseTiming"], "2 条观测");
  EXPECT_EQ(cov.count("alive"), 0u);
}

}  // namespace
}  // namespace korvane::replay
