// Grenade trails and utility effects: the "grenade" event and the
// trail of every thrown projectile, the end of its flight, and the smoke, HE
// and flash effects with their positions and ends.
#include "game/entity.h"
#include "replay/parse/names.h"
#include "replay/parse/run.h"

namespace korvane::replay::parse_internal {

void ParseRun::OnGrenadeProjectileThrow(const game::GrenadeProjectileThrow& e) {
  const game::GrenadeProjectile* g = e.projectile;
  if (!current_ || !g) return;
  CheckLimit(trails_.size(), kMaxRoundTrails, "grenade trails");
  Event ev = BaseEvent("grenade", g->thrower, nullptr, WeaponName(g->weapon.type));
  if (g->entity) {
    // Without a finite position the event and the trail are still made; the trail just starts with
    // no points.
    std::optional<game::Vec3> pos = game::EntityPosition(*g->entity);
    if (pos && pos->finite()) ev.position = Point{pos->x, pos->y, pos->z};
  }
  Trail trail;
  trail.id = std::to_string(current_->number) + "-";
  trail.weapon = ev.weapon;
  if (ev.position) {
    // The counter runs over all trails of the round, and the check sees its value before the
    // increment.
    CheckLimit(trail_points_++, kMaxRoundTrailPoints, "trail points");
    trail.points.push_back(TrailPoint{ev.ms, *ev.position});
  }
  Record(std::move(ev));
  // The id is completed only after Record, so that it carries the value sequence_ has then: in
  // round 3 with sequence_ at 57 the trail is "3-57".
  trail.id += std::to_string(sequence_);
  // The maps hold indexes because growing the vector may move its elements.
  size_t index = trails_.size();
  trails_.push_back(std::move(trail));
  if (g->entity) trails_by_entity_[g->entity->index()] = index;
  trails_by_unique_[g->unique_id] = index;
}

void ParseRun::OnGrenadeProjectileDestroy(const game::GrenadeProjectileDestroy& e) {
  if (!e.projectile) return;
  auto it = trails_by_unique_.find(e.projectile->unique_id);
  if (it == trails_by_unique_.end()) return;
  Trail& trail = trails_[it->second];
  // Keeps an end already set by a detonation; Effect, in contrast, overwrites it.
  if (trail.flight_end == 0) trail.flight_end = Now();
}

// A position of exactly (0, 0, 0) is treated as missing. It is replaced by the last point of the
// matching trail, and without such a trail or point no effect is recorded.
void ParseRun::Effect(const char* kind, std::int64_t duration, int obs, const game::GrenadeEvent& e) {
  if (!current_) return;
  std::int64_t now = Now();
  std::optional<Point> position;
  if (e.position.finite()) position = Point{e.position.x, e.position.y, e.position.z};
  bool at_origin = e.position.x == 0 && e.position.y == 0 && e.position.z == 0;
  auto it = trails_by_entity_.find(e.entity_id);
  // An entity id may by now belong to another projectile, so the trail counts only if its weapon
  // equals kind.
  if (it != trails_by_entity_.end() && trails_[it->second].weapon == kind) {
    Trail& trail = trails_[it->second];
    // Set before the position is settled, so the flight ends even if no effect follows.
    trail.flight_end = now;
    if (at_origin) {
      if (trail.points.empty()) position.reset();
      else position = trail.points.back().position;
    }
  } else if (at_origin) {
    return;
  }
  if (!position) return;
  CheckLimit(current_->effects.size(), kMaxRoundTrails, "utility effects");
  UtilityEffect effect;
  effect.kind = kind;
  effect.start = now;
  // An HE at 10000 ends at 10520. Smoke passes 0 and stays open until it expires or FinishRound
  // fills in an estimate.
  effect.end = duration > 0 ? now + duration : 0;
  effect.position = *position;
  effect.side = Side(e.thrower);
  // Taken before the push_back, the size is the index the new effect will get.
  if (obs == kObsSmokeEffect && e.entity_id > 0) open_smokes_[e.entity_id] = current_->effects.size();
  current_->effects.push_back(std::move(effect));
  Count(obs);
}

void ParseRun::OnSmokeStart(const game::GrenadeEvent& e) { Effect("smoke", 0, kObsSmokeEffect, e); }
void ParseRun::OnHeExplode(const game::GrenadeEvent& e) { Effect("hegrenade", 520, kObsHegrenadeEffect, e); }
void ParseRun::OnFlashExplode(const game::GrenadeEvent& e) { Effect("flash", 240, kObsFlashEffect, e); }

void ParseRun::OnSmokeExpired(const game::GrenadeEvent& e) {
  if (!current_) return;
  auto it = open_smokes_.find(e.entity_id);
  if (it == open_smokes_.end()) return;
  UtilityEffect& effect = current_->effects[it->second];
  std::int64_t now = Now();
  // An expiry no later than the start leaves the end at 0, so FinishRound estimates it.
  if (now > effect.start) {
    effect.end = now;
    Count(kObsSmokeExpiry);
  }
  // A second expiry for the same entity then finds nothing and changes nothing.
  open_smokes_.erase(it);
}

}  // namespace korvane::replay::parse_internal
