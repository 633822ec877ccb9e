#include "replay/parse/visual.h"

namespace korvane::replay {

namespace {

const demo::PropertyKey kItemDefinitionIndex("m_iItemDefinitionIndex");
const demo::PropertyKey kIsScoped("m_bIsScoped");
const demo::PropertyKey kLeftHanded("m_bLeftHanded");
const demo::PropertyKey kViewmodelFov("m_flViewmodelFOV");
const demo::PropertyKey kCameraFov("m_pCameraServices.m_iFOV");
const demo::PropertyKey kDuckAmount("m_pMovementServices.m_flDuckAmount");
const demo::PropertyKey kViewmodelOffsetX("m_flViewmodelOffsetX");
const demo::PropertyKey kViewmodelOffsetY("m_flViewmodelOffsetY");
const demo::PropertyKey kViewmodelOffsetZ("m_flViewmodelOffsetZ");
const demo::PropertyKey kFallbackPaintKit("m_nFallbackPaintKit");
const demo::PropertyKey kInReload("m_bInReload");

}  // namespace

std::optional<Visual> ObserveVisual(const PropertySource& pawn, const PropertySource* weapon,
                                    const std::optional<Motion>& motion) {
  Visual v;
  v.player_model = ModelKey(pawn);
  v.glove_id = static_cast<std::uint32_t>(VisualNumber(pawn, kItemDefinitionIndex));
  v.scoped = VisualBool(pawn, kIsScoped);
  v.left_hand = VisualBool(pawn, kLeftHanded);
  v.view_fov = VisualFloat(pawn, kViewmodelFov, 30, 120);
  v.camera_fov = static_cast<std::uint32_t>(VisualNumber(pawn, kCameraFov));
  v.crouch = VisualFloat(pawn, kDuckAmount, 0, 1);
  v.motion = motion;
  std::optional<double> ox = VisualFloat(pawn, kViewmodelOffsetX, -64, 64);
  std::optional<double> oy = VisualFloat(pawn, kViewmodelOffsetY, -64, 64);
  std::optional<double> oz = VisualFloat(pawn, kViewmodelOffsetZ, -64, 64);
  if (ox && oy && oz) v.view_offset = Point{*ox, *oy, *oz};
  if (v.glove_id != 0) v.glove_paint = EconPaint(pawn);
  if (weapon) {
    v.weapon_model = ModelKey(*weapon);
    v.weapon_id = static_cast<std::uint32_t>(VisualNumber(*weapon, kItemDefinitionIndex));
    v.weapon_paint = static_cast<std::uint32_t>(VisualNumber(*weapon, kFallbackPaintKit));
    if (v.weapon_paint == 0) v.weapon_paint = EconPaint(*weapon);
    v.reloading = VisualBool(*weapon, kInReload);
  }
  if (v == Visual{}) return std::nullopt;
  return v;
}

}  // namespace korvane::replay
