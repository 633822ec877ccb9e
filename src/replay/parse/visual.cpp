#include "replay/parse/visual.h"

namespace korvane::replay {

std::optional<Visual> ObserveVisual(const PropertySource& pawn, const PropertySource* weapon,
                                    const std::optional<Motion>& motion) {
  Visual v;
  v.player_model = ModelKey(pawn);
  v.glove_id = static_cast<std::uint32_t>(VisualNumber(pawn, "m_iItemDefinitionIndex"));
  v.scoped = VisualBool(pawn, "m_bIsScoped");
  v.left_hand = VisualBool(pawn, "m_bLeftHanded");
  v.view_fov = VisualFloat(pawn, "m_flViewmodelFOV", 30, 120);
  v.camera_fov = static_cast<std::uint32_t>(VisualNumber(pawn, "m_pCameraServices.m_iFOV"));
  v.crouch = VisualFloat(pawn, "m_pMovementServices.m_flDuckAmount", 0, 1);
  v.motion = motion;
  std::optional<double> ox = VisualFloat(pawn, "m_flViewmodelOffsetX", -64, 64);
  std::optional<double> oy = VisualFloat(pawn, "m_flViewmodelOffsetY", -64, 64);
  std::optional<double> oz = VisualFloat(pawn, "m_flViewmodelOffsetZ", -64, 64);
  if (ox && oy && oz) v.view_offset = Point{*ox, *oy, *oz};
  if (v.glove_id != 0) v.glove_paint = EconPaint(pawn);
  if (weapon) {
    v.weapon_model = ModelKey(*weapon);
    v.weapon_id = static_cast<std::uint32_t>(VisualNumber(*weapon, "m_iItemDefinitionIndex"));
    v.weapon_paint = static_cast<std::uint32_t>(VisualNumber(*weapon, "m_nFallbackPaintKit"));
    if (v.weapon_paint == 0) v.weapon_paint = EconPaint(*weapon);
    v.reloading = VisualBool(*weapon, "m_bInReload");
  }
  if (v == Visual{}) return std::nullopt;
  return v;
}

}  // namespace korvane::replay
