// Events: each parser event becomes an Event of the current
// round, numbered match-wide in recording order. Events are dropped (not
// counted, not numbered) while no round is current or once the round has a
// winner; freeze time is recorded. Bomb handlers set the bomb status either
// way; the defuse begin also starts the defuse watch.
#include <algorithm>
#include <cmath>

#include "game/entity.h"
#include "replay/parse/defuse_timing.h"
#include "replay/parse/names.h"
#include "replay/parse/run.h"

namespace korvane::replay::parse_internal {
namespace {

// Absent and non-finite positions both come out as nullopt, so a recorded point holds finite
// numbers only.
std::optional<Point> FinitePosition(const std::optional<game::Vec3>& v) {
  if (!v || !v->finite()) return std::nullopt;
  return Point{v->x, v->y, v->z};
}

// The player's position when the pawn exists and it is finite.
std::optional<Point> PawnPosition(const game::Player* p) {
  return p && p->pawn() ? FinitePosition(p->position()) : std::nullopt;
}

}  // namespace

// Null players are allowed: PlayerId gives the empty text and the side stays untouched. The id and
// round are left for Record, which assigns them once the event is accepted.
Event ParseRun::BaseEvent(const char* kind, const game::Player* actor, const game::Player* target,
                          std::string weapon) const {
  Event e;
  e.kind = kind;
  e.ms = Now();
  e.tick = Tick();
  e.actor = PlayerId(actor);
  e.target = PlayerId(target);
  e.weapon = std::move(weapon);
  if (actor) e.side = Side(actor);
  if (target) e.target_side = Side(target);
  return e;
}

void ParseRun::Record(Event&& e) {
  if (!CanRecord()) return;
  CheckLimit(current_->events.size(), kMaxRoundEvents, "events");
  ++sequence_;
  e.id = std::to_string(sequence_);
  e.round = current_->number;
  if (e.kind == "shot") Count(kObsShot);
  else if (e.kind == "kill") Count(kObsKill);
  else if (e.kind == "damage") Count(kObsDamage);
  else if (e.kind == "grenade") Count(kObsGrenade);
  else if (e.kind == "flash") Count(kObsFlash);
  // Has to read e before the push_back below moves it away. A later kill overwrites the marker.
  if (e.kind == "kill") kill_marker_ = KillMarker{true, current_->number, e.ms};
  current_->events.push_back(std::move(e));
}

void ParseRun::OnWeaponFire(const game::WeaponFire& e) {
  if (!CanRecord()) return;
  Event ev = BaseEvent("shot", e.shooter, nullptr, WeaponName(e.weapon.type));
  // Speed is the horizontal distance from the shooter's last frame sample over the time since, in
  // units per second; z is ignored. With 3 units in x, 4 in y and an accepted age of 20 ms: 1000 *
  // 5 / 20 = 250. An age of 0 is refused, as it would divide by zero.
  auto sample = e.shooter ? samples_.find(PlayerId(e.shooter)) : samples_.end();
  if (sample != samples_.end()) {
    std::optional<Point> now = PawnPosition(e.shooter);
    std::int64_t age = ev.ms - sample->second.ms;
    if (now && age > 0 && age <= kShotSampleMaxAgeMs) {
      double dx = now->x - sample->second.position.x, dy = now->y - sample->second.position.y;
      ev.speed = 1000 * std::sqrt(dx * dx + dy * dy) / static_cast<double>(age);
      Count(kObsSpeed);
    }
  }
  Record(std::move(ev));
}

void ParseRun::OnPlayerHurt(const game::PlayerHurt& e) {
  if (!CanRecord()) return;
  Event ev = BaseEvent("damage", e.attacker, e.player, WeaponName(e.weapon.type));
  ev.damage = e.health_damage_taken;
  ev.headshot = e.hit_group == 1;
  Record(std::move(ev));
}

void ParseRun::OnKill(const game::Kill& e) {
  if (!CanRecord()) return;
  Event ev = BaseEvent("kill", e.killer, e.victim, WeaponName(e.weapon.type));
  ev.headshot = e.headshot;
  ev.assister = PlayerId(e.assister);
  if (e.victim_has_pawn) ev.utility = Inventory(e.victim_items);
  ev.position = PawnPosition(e.victim);
  // Witnesses are the victim's living teammates for whom the killer's spotted_by holds. Kills
  // within one side, or without a killer or victim, get none. Sorting makes the list independent
  // of the order of playing().
  if (e.killer && e.victim && ev.side != ev.target_side) {
    for (const game::Player* p : state_.playing()) {
      if (p == e.victim || p->team() != e.victim->team() || !p->alive()) continue;
      if (e.killer->spotted_by(*p)) ev.witnesses.push_back(PlayerId(p));
    }
    std::sort(ev.witnesses.begin(), ev.witnesses.end());
  }
  Record(std::move(ev));
}

void ParseRun::OnPlayerFlashed(const game::PlayerFlashed& e) {
  if (!e.player || !CanRecord()) return;
  Event ev = BaseEvent("flash", e.attacker, e.player, "flash");
  // A blindness lasts seconds; a duration that is not finite or beyond any
  // flash counts as absent.
  double seconds = e.duration_seconds;
  // The range is tested before the cast, since converting NaN or a huge double to an integer is
  // undefined. The cast cuts the fraction: 1.2345 s becomes 1234 ms.
  if (std::isfinite(seconds) && seconds >= 0 && seconds <= kMaxFlashSeconds) {
    ev.flash_ms = static_cast<std::int64_t>(seconds * 1000.0);
  }
  Record(std::move(ev));
}

void ParseRun::BombEvent(const char* kind, const char* status, const game::BombEvent& e) {
  // Set ahead of the CanRecord test because RecordFrame writes this status into later frames, even
  // when the event itself is dropped.
  bomb_status_ = status;
  if (!CanRecord()) return;
  Event ev = BaseEvent(kind, e.player, nullptr, "c4");
  if (const game::Bomb* b = state_.bomb()) {
    ev.position = FinitePosition(b->carrier ? b->carrier->position() : b->last_on_ground);
  }
  Record(std::move(ev));
}

void ParseRun::OnBombPickup(const game::BombEvent& e) { BombEvent("c4_pickup", "carried", e); }
void ParseRun::OnBombDropped(const game::BombEvent& e) { BombEvent("c4_drop", "dropped", e); }
void ParseRun::OnBombPlantBegin(const game::BombEvent& e) { BombEvent("c4_plant_begin", "planting", e); }
void ParseRun::OnBombPlantAborted(const game::BombEvent& e) { BombEvent("c4_plant_abort", "carried", e); }
void ParseRun::OnBombPlanted(const game::BombEvent& e) { BombEvent("c4_planted", "planted", e); }
// Going back to "planted" also ends a running defuse watch at the next WatchDefuse call.
void ParseRun::OnBombDefuseAborted(const game::BombEvent& e) { BombEvent("c4_defuse_abort", "planted", e); }
void ParseRun::OnBombDefused(const game::BombEvent& e) { BombEvent("c4_defused", "defused", e); }
void ParseRun::OnBombExploded(const game::BombEvent& e) { BombEvent("c4_exploded", "exploded", e); }

void ParseRun::OnBombDefuseStart(const game::BombEvent& e) {
  if (CanRecord() && e.player) {
    // Taken before BombEvent appends: the current size is the index the new event will get. With 7
    // events stored, the watch holds index 7.
    defuse_watch_ = DefuseWatch{true, current_->number, current_->events.size()};
  }
  BombEvent("c4_defuse_begin", "defusing", e);
}

void ParseRun::WatchDefuse(std::int64_t ms) {
  if (!defuse_watch_.active) return;
  // The round is compared before the index is used, as the index counts into that round's event
  // list only.
  bool watching = current_ && current_->number == defuse_watch_.round && bomb_status_ == "defusing" &&
                  defuse_watch_.index < current_->events.size() &&
                  ms - current_->events[defuse_watch_.index].ms <= kDefuseWatchMs;
  if (!watching) {
    defuse_watch_.active = false;
    return;
  }
  Event& begin = current_->events[defuse_watch_.index];
  // A nullopt leaves the watch active, so the next call tries again until the time limit. The
  // first valid reading goes into the already stored event and ends the watch.
  if (std::optional<DefuseTiming> t = ObserveDefuseTiming(state_, begin.actor)) {
    begin.defuse_timing = t;
    Count(kObsDefuseTiming);
    defuse_watch_.active = false;
  }
}

}  // namespace korvane::replay::parse_internal
