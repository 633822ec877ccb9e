// Recording a frame: scores, every playing player with roster,
// eyes and angles, motion and visual detail, the bomb, grenade trails and
// burning fires.
#include "replay/parse/frames.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "game/entity.h"
#include "replay/parse/names.h"
#include "replay/parse/run.h"
#include "replay/parse/visual.h"

namespace korvane::replay {

using demo::Value;
using demo::ValueType;

namespace {

bool Finite(const game::Vec3& v) { return v.finite(); }
Point ToPoint(const game::Vec3& v) { return Point{v.x, v.y, v.z}; }

std::optional<Point> FinitePoint(const std::optional<game::Vec3>& v) {
  if (!v || !Finite(*v)) return std::nullopt;
  return ToPoint(*v);
}

const demo::PropertyKey kFireCount("m_fireCount");
const demo::PropertyKey kEyeAngles("m_angEyeAngles");
const demo::PropertyKey kScore("m_iScore");

// A property that must exist and be a signed 32-bit integer.
std::int32_t RequireInt32(const demo::Entity& e, const demo::PropertyKey& name) {
  // A missing property and one of another type both end in std::runtime_error; there is no default
  // value.
  Result<Value> v = game::RequireProperty(e, name);
  if (!v.ok()) throw std::runtime_error(v.status().message());
  if (!v->is(ValueType::kInt32)) {
    throw std::runtime_error(e.class_name() + "." + name.name() + " is " +
                             std::string(demo::ValueTypeName(v->type)) + ", not int32");
  }
  return v->i32;
}

}  // namespace

void AppendBurningFires(const PropertySource& fire, std::vector<Point>* out) {
  std::uint64_t count = 0;
  if (std::optional<Value> v = fire.Get(kFireCount)) {
    if (v->is(ValueType::kUInt32)) count = v->u32;
    else if (v->is(ValueType::kUInt64)) count = v->u64;
    else if (v->is(ValueType::kInt32) && v->i32 >= 0) count = static_cast<std::uint64_t>(v->i32);
  }
  // Clamped in 64 bits before narrowing, so a count of 5000000000 becomes the patch limit instead
  // of a wrapped int.
  int n = static_cast<int>(std::min<std::uint64_t>(count, kFirePatches));
  const PropertyNames& names = Names();
  for (int i = 0; i < n; ++i) {
    std::optional<Value> burning = fire.Get(names.fire_burning[i]);
    if (!burning || !burning->is(ValueType::kBool) || !burning->b) continue;
    std::optional<Value> pos = fire.Get(names.fire_position[i]);
    // An unusable position drops this patch only; the remaining ones are still read.
    if (!pos || pos->float_array().size() < 3) continue;
    float x = pos->floats[0], y = pos->floats[1], z = pos->floats[2];
    if (std::isfinite(x) && std::isfinite(y) && std::isfinite(z)) out->push_back(Point{x, y, z});
  }
}

std::optional<ViewAngles> ReadViewAngles(const PropertySource& pawn) {
  std::optional<Value> a = pawn.Get(kEyeAngles);
  if (!a) return std::nullopt;
  if (a->float_array().size() < 3) {
    throw std::runtime_error("m_angEyeAngles is " + std::string(demo::ValueTypeName(a->type)) +
                             (a->is(ValueType::kFloatArray) ? " of " + std::to_string(a->count) : std::string()) +
                             ", not three floats");
  }
  // The third float has to be present but is not used.
  float pitch = a->floats[0], yaw = a->floats[1];
  if (!std::isfinite(pitch) || !std::isfinite(yaw)) return std::nullopt;
  return ViewAngles{pitch, yaw};
}

namespace parse_internal {

// Needs a current round, as current_ is used unchecked. Besides building the frame it updates the
// round's scores, the grenade trails, the match bounds and the observation counts.
Frame ParseRun::RecordFrame(std::int64_t ms, std::int64_t tick, bool kill_frame) {
  Frame f;
  f.ms = ms;
  f.tick = tick;
  bool live = current_->winner.empty() && !state_.warmup() && state_.match_started() && !state_.freeze_time();

  const game::TeamState* ct = state_.counter_terrorists();
  const game::TeamState* t = state_.terrorists();
  // Scores are taken for both sides or not at all. Each frame overwrites the round's scores, which
  // therefore end as those of the last frame that had them.
  if (ct && t && ct->entity && t->entity) {
    Score s{RequireInt32(*ct->entity, kScore), RequireInt32(*t->entity, kScore)};
    f.score = s;
    current_->ct = s.ct;
    current_->t = s.t;
    Count(kObsScore);
  }

  std::vector<const game::Player*> playing = state_.playing();
  f.players.reserve(playing.size());
  for (const game::Player* p : playing) {
    // The reference points into ids_, which a later IdOf call may resize, so it must not outlive
    // this iteration.
    const std::string& id = IdOf(*p);
    std::string side = Side(p);
    if (id.empty() || side.empty()) continue;
    RecordPlayer(*p, id, side, ms, kill_frame, live, &f);
  }
  // Ordered through indexes: a player's state is large to move around.
  std::vector<std::uint32_t> order(f.players.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return f.players[a].id < f.players[b].id; });
  // An order still reading 0, 1, 2... means the players are already sorted, and nothing is moved.
  // Ids compare as text, so "bot-10" comes before "bot-2".
  if (!std::is_sorted(order.begin(), order.end())) {
    std::vector<State> sorted;
    sorted.reserve(order.size());
    for (std::uint32_t i : order) sorted.push_back(std::move(f.players[i]));
    f.players = std::move(sorted);
  }

  if (const game::Bomb* b = state_.bomb()) {
    // An empty status means no bomb event has set one; a carrier then implies "carried". With
    // neither, the frame gets no bomb.
    std::string status = bomb_status_.empty() && b->carrier ? std::string("carried") : bomb_status_;
    if (!status.empty()) {
      Bomb bomb;
      bomb.status = std::move(status);
      bomb.position = FinitePoint(b->carrier ? b->carrier->position() : b->last_on_ground);
      bomb.carrier = PlayerId(b->carrier);
      f.bomb = std::move(bomb);
      Count(kObsC4);
    }
  }

  for (const auto& [index, projectile] : state_.projectiles()) {
    auto it = trails_by_unique_.find(projectile.unique_id);
    if (it == trails_by_unique_.end() || !projectile.entity) continue;
    Trail& trail = trails_[it->second];
    // A nonzero flight_end closes the trail: the projectile may still be listed, but adds no more
    // points.
    if (trail.flight_end != 0) continue;
    if (std::optional<Point> pos = FinitePoint(game::EntityPosition(*projectile.entity))) {
      CheckLimit(trail_points_++, kMaxRoundTrailPoints, "trail points");
      trail.points.push_back(TrailPoint{ms, *pos});
      Count(kObsTrajectory);
    }
  }

  for (const auto& [index, fire] : state_.fires()) {
    if (fire.entity) AppendBurningFires(EntityProps(*fire.entity), &f.fires);
    // Patches arrive in batches, so the total is compared here: the call passes the limit itself
    // once the total exceeds it, otherwise 0. A total equal to the limit is still within it.
    // fire_patches_ grows only after the loop, because f.fires already holds the patches of this
    // frame's earlier fires.
    CheckLimit(fire_patches_ + f.fires.size() > kMaxRoundFirePatches ? kMaxRoundFirePatches : 0,
               kMaxRoundFirePatches, "burning fire patches");
  }
  fire_patches_ += f.fires.size();
  if (!f.fires.empty()) Count(kObsFirePatches);
  return f;
}

// Appends one state for the player, dead or alive. Equipment, motion and visual detail are read
// only for the living, while view angles and eyes need just a pawn.
void ParseRun::RecordPlayer(const game::Player& p, const std::string& id, const std::string& side, std::int64_t ms,
                            bool kill_frame, bool live, Frame* frame) {
  roster_.Observe(id, side, ControllerNameView(p, &name_scratch_), p.name(), live);
  State s;
  s.id = id;
  s.side = side;
  const demo::Entity* pawn = p.pawn();
  s.position = FinitePoint(p.position());
  s.alive = p.alive();
  s.hp = p.health();
  s.weapon = WeaponName(p.active_weapon());
  if (std::optional<std::int32_t> money = p.money()) s.money = *money;
  if (pawn && s.alive) {
    s.armor = p.armor();
    s.helmet = p.helmet();
    s.kit = p.defuser();
    s.items = Items(&p);
  }
  if (pawn) {
    EntityProps pawn_props(*pawn);
    if (std::optional<ViewAngles> a = ReadViewAngles(pawn_props)) {
      s.pitch = a->pitch;
      s.yaw = a->yaw;
    }
    game::Player::Eyes eyes = p.eye_position();
    if (eyes.found && eyes.position.finite()) s.eyes = ToPoint(eyes.position);
    if (s.alive) {
      // A newly inserted entry holds no sample yet, so ObserveMotion gets null instead of the
      // empty history.
      auto [prev, first] = motion_.try_emplace(id);
      MotionHistory h = ObserveMotion(pawn_props, s.position, ms, first ? nullptr : &prev->second);
      if (h.motion.grounded) Count(kObsGrounded);
      if (h.motion.velocity) Count(kObsMotion);
      Motion m = h.motion;
      // Only the copy for the frame is rounded; the history keeps the exact travel. Five steps of
      // 0.04 thus add up to 0.2, where rounding each step would stay at 0. The emptiness test
      // below sees the rounded value.
      m.travel = RoundTravel(m.travel);
      prev->second = std::move(h);
      std::optional<Motion> motion;
      if (!MotionEmpty(m)) motion = m;
      const game::Equipment* w = p.active_weapon();
      if (w && w->entity) {
        EntityProps weapon_props(*w->entity);
        s.visual = ObserveVisual(pawn_props, &weapon_props, motion);
      } else {
        s.visual = ObserveVisual(pawn_props, nullptr, motion);
      }
    }
  }
  if (s.alive) {
    Count(kObsAlive);
    bool reloading = false;
    if (s.visual) {
      Visual& v = *s.visual;
      if (!v.player_model.empty()) Count(kObsPlayerModel);
      if (v.weapon_id != 0) Count(kObsWeaponModel);
      if (v.weapon_paint != 0) Count(kObsWeaponPaint);
      if (v.glove_id != 0) Count(kObsGloveModel);
      if (v.glove_paint != 0) Count(kObsGlovePaint);
      if (v.scoped) Count(kObsScoped);
      // Counts a flag that could be read, even when it is false; only a true one starts the reload
      // time below.
      if (v.reloading) Count(kObsReloading);
      if (v.view_offset) Count(kObsViewOffset);
      if (v.reloading && *v.reloading) {
        reloading = true;
        // try_emplace keeps the first time: a reload seen at 1000 and again at 1200 gives 1000 in
        // both frames.
        auto it = reload_start_.try_emplace(id, ms).first;
        v.reload_ms = it->second;
      }
    }
    // A flag that is false or unknown ends the reload, so the next one gets a new start time.
    if (!reloading) reload_start_.erase(id);
    if (s.yaw) Count(kObsOrientation);
    if (s.eyes) Count(kObsEyes);
    if (s.position) {
      Count(kObsPosition);
      // Kill frames leave the sample alone, so OnWeaponFire measures shot speed from the last
      // ordinary frame.
      if (!kill_frame) samples_[id] = PositionSample{ms, *s.position};
      WidenBounds(*s.position);
    }
  } else {
    // Forgotten at death, so a later life starts without an old reload or movement sample.
    reload_start_.erase(id);
    motion_.erase(id);
  }
  frame->players.push_back(std::move(s));
}

const std::string& ParseRun::IdOf(const game::Player& p) {
  // A negative index goes to slot 0, as the plain cast would make it a huge size_t.
  size_t slot = static_cast<size_t>(std::max(p.controller_index(), 0));
  if (slot >= ids_.size()) ids_.resize(slot + 1);
  KnownId& known = ids_[slot];
  // The cached text is rebuilt when either number differs, so a slot taken over by another player
  // does not keep the old id.
  if (!known.set || known.steam_id64 != p.steam_id64() || known.user_id != p.user_id()) {
    known = KnownId{true, p.steam_id64(), p.user_id(), PlayerId(&p)};
  }
  return known.id;
}

void ParseRun::WidenBounds(const Point& p) {
  Bounds& b = match_.bounds;
  // The first position replaces the initial zeros. Otherwise positions between 500 and 900 would
  // give a minimum of 0.
  if (!bounds_set_) {
    b = Bounds{p.x, p.x, p.y, p.y};
    bounds_set_ = true;
    return;
  }
  b.min_x = std::min(b.min_x, p.x);
  b.max_x = std::max(b.max_x, p.x);
  b.min_y = std::min(b.min_y, p.y);
  b.max_y = std::max(b.max_y, p.y);
}

}  // namespace parse_internal
}  // namespace korvane::replay
