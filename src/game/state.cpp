/*
 * Turns single entity changes into a picture of the match that callers can query. A change passes
 * through Changed(), which moves the version on and finds the cached info of its class, and then
 * ApplyKind(), which routes it by kind to players, teams, items, projectiles or the bomb pointers.
 * The Apply() that is given the changed paths drops irrelevant updates between the two. The bomb's
 * carrier is worked out in Settle(), once the pawns and controllers of the packet are up to date.
 * Entities are referenced, not owned, so Forget() must run before one is freed.
 */
#include "game/state.h"

#include <algorithm>

namespace korvane::game {
namespace {

const demo::PropertyKey kIsIncGrenade("m_bIsIncGrenade");
const demo::PropertyKey kItemDefinitionIndex("m_iItemDefinitionIndex");
const demo::PropertyKey kScore("m_iScore");
const demo::PropertyKey kWarmupPeriod("m_pGameRules.m_bWarmupPeriod");
const demo::PropertyKey kHasMatchStarted("m_pGameRules.m_bHasMatchStarted");
const demo::PropertyKey kFreezePeriod("m_pGameRules.m_bFreezePeriod");
const demo::PropertyKey kController("m_hController");
const demo::PropertyKey kTeamNum("m_iTeamNum");
// What Player::Refresh reads off a controller.
const demo::PropertyKey kSteamId("m_steamID");
const demo::PropertyKey kPlayerName("m_iszPlayerName");
const demo::PropertyKey kConnected("m_iConnected");
const demo::PropertyKey kThrower("m_hThrower");
const demo::PropertyKey kOwnerEntity("m_hOwnerEntity");

// A missing rules entity and a missing property both give nullopt, so one value_or(false) at the
// caller covers the two.
std::optional<bool> RulesFlag(const demo::Entity* rules, const demo::PropertyKey& name) {
  return rules ? BoolProperty(*rules, name) : std::nullopt;
}

// Grenade projectiles by server class. Molotov and incendiary share a class
// and differ in "m_bIsIncGrenade".
EquipmentType ProjectileType(const demo::Entity& e) {
  std::string_view cls = e.class_name();
  if (cls == "CSmokeGrenadeProjectile") return EquipmentType::kSmoke;
  if (cls == "CFlashbangProjectile") return EquipmentType::kFlash;
  if (cls == "CHEGrenadeProjectile") return EquipmentType::kHE;
  if (cls == "CDecoyProjectile") return EquipmentType::kDecoy;
  if (cls == "CMolotovProjectile") {
    // An absent flag counts as Molotov. ApplyProjectile() sets the type again on every change, so
    // a flag that arrives later still corrects it.
    return BoolProperty(e, kIsIncGrenade).value_or(false) ? EquipmentType::kIncendiary : EquipmentType::kMolotov;
  }
  // Classify() accepts any name ending in "Projectile", so other classes get here too;
  // ApplyProjectile() ignores them.
  return EquipmentType::kUnknown;
}

// The definition index decides when it is positive and known to the equipment table; an absent,
// zero or unlisted one falls back to the class name. The result may still be kUnknown, which
// ApplyKind() takes as a reason to try again later.
EquipmentType ItemType(const demo::Entity& e) {
  if (std::optional<int64_t> item = IntProperty(e, kItemDefinitionIndex); item && *item > 0) {
    EquipmentType t = EquipmentFromItemIndex(static_cast<uint32_t>(*item));
    if (t != EquipmentType::kUnknown) return t;
  }
  return EquipmentFromClassName(e.class_name());
}

}  // namespace

int32_t TeamState::score() const {
  std::optional<int64_t> s = entity ? IntProperty(*entity, kScore) : std::nullopt;
  return s ? static_cast<int32_t>(*s) : 0;
}

std::optional<Vec3> Bomb::position() const {
  if (carrier) {
    // A carrier without a readable position falls through to the last ground position, which may
    // stem from an earlier drop.
    if (std::optional<Vec3> p = carrier->position()) return p;
  }
  return last_on_ground;
}

GameState::GameState(const demo::DemoParser& parser) : parser_(parser) {
  // The array index is the team number, so team() can index directly. The entity pointer, not this
  // number, tells whether a team exists yet.
  for (int32_t t = 0; t < 4; ++t) teams_[t].team = t;
}

bool GameState::warmup() const { return RulesFlag(rules_, kWarmupPeriod).value_or(false); }
bool GameState::match_started() const {
  return RulesFlag(rules_, kHasMatchStarted).value_or(false);
}
bool GameState::freeze_time() const { return RulesFlag(rules_, kFreezePeriod).value_or(false); }

const TeamState* GameState::team(int32_t team_number) const {
  if (team_number < 0 || team_number > 3 || !teams_[team_number].entity) return nullptr;
  return &teams_[team_number];
}

std::vector<const Player*> GameState::participants() const {
  std::vector<const Player*> out;
  for (const auto& p : players_) {
    // The vector is indexed by controller, so it has null gaps, and players who left stay in it as
    // disconnected.
    if (p && p->connected()) out.push_back(p.get());
  }
  return out;
}

std::vector<const Player*> GameState::playing() const {
  std::vector<const Player*> out;
  for (const auto& p : players_) {
    if (p && p->connected() && (p->team() == kTeamTerrorists || p->team() == kTeamCounterTerrorists)) {
      out.push_back(p.get());
    }
  }
  return out;
}

const Player* GameState::player_by_controller(int32_t controller_index) const {
  if (controller_index < 0 || static_cast<size_t>(controller_index) >= players_.size()) return nullptr;
  return players_[static_cast<size_t>(controller_index)].get();
}

const Player* GameState::player_by_pawn_handle(uint64_t handle) const {
  if (const demo::Entity* pawn = parser_.entity_by_handle(handle)) return player_by_pawn_index(pawn->index());
  return nullptr;
}

const Player* GameState::player_by_pawn_index(int32_t pawn_index) const {
  const demo::Entity* pawn = parser_.entity(pawn_index);
  if (!pawn) return nullptr;
  // The pawn names its controller; a pawn without one (a bot being taken
  // over, a pawn left behind) is matched through the controllers instead.
  if (const demo::Entity* c = parser_.entity_by_handle(HandleProperty(*pawn, kController))) {
    // The check back from player to pawn matters: a pawn left behind can still name a controller
    // that has since moved to another pawn.
    if (const Player* p = player_by_controller(c->index()); p && p->pawn() == pawn) return p;
  }
  for (const auto& p : players_) {
    if (p && p->pawn() == pawn) return p.get();
  }
  return nullptr;
}

const Equipment* GameState::equipment(int32_t entity_index) const {
  auto it = equipment_.find(entity_index);
  return it == equipment_.end() ? nullptr : &it->second;
}

const Equipment* GameState::equipment_by_handle(uint64_t handle) const {
  const demo::Entity* e = parser_.entity_by_handle(handle);
  return e ? equipment(e->index()) : nullptr;
}

const GrenadeProjectile* GameState::projectile(int32_t entity_index) const {
  auto it = projectiles_.find(entity_index);
  return it == projectiles_.end() ? nullptr : &it->second;
}

const std::optional<std::array<demo::FieldPath, 3>>& GameState::view_offset_paths(const demo::ServerClass& cls) const {
  auto it = view_offsets_.find(&cls);
  // A failed search is cached as nullopt too, so it is not repeated. Map nodes do not move, which
  // keeps returned references valid as further classes are added.
  if (it == view_offsets_.end()) it = view_offsets_.emplace(&cls, FindViewOffsetPaths(cls)).first;
  return it->second;
}

Player* GameState::MutablePlayer(int32_t controller_index) {
  if (controller_index < 0 || controller_index >= demo::kMaxEntities) return nullptr;
  size_t i = static_cast<size_t>(controller_index);
  // Growing moves the unique_ptrs but not the players, so pointers already handed out survive.
  // Index 5 on an empty vector gives six slots, of which 0 to 4 stay null.
  if (players_.size() <= i) players_.resize(i + 1);
  if (!players_[i]) players_[i] = std::make_unique<Player>(*this, controller_index);
  return players_[i].get();
}

const GameState::ClassInfo& GameState::InfoOf(const demo::ServerClass& cls) {
  size_t id = static_cast<size_t>(cls.id);
  if (cls.id < 0 || cls.id >= demo::kMaxEntities) {
    // All such classes share this one slot and are described anew on each call, so the reference
    // holds only until the next of them.
    unnumbered_ = Describe(cls);
    return unnumbered_;
  }
  // Growing invalidates references returned earlier; a ClassInfo must be used before the next
  // lookup.
  if (id >= classes_.size()) classes_.resize(id + 1);
  // Describe() yields at least kOther, so a class in range is described once.
  if (classes_[id].kind == Kind::kUnclassified) classes_[id] = Describe(cls);
  return classes_[id];
}

GameState::ClassInfo GameState::Describe(const demo::ServerClass& cls) {
  ClassInfo info;
  info.kind = Classify(cls.name);
  if (info.kind == Kind::kController) {
    const demo::PropertyKey* keys[] = {&kSteamId, &kPlayerName, &kTeamNum, &kConnected};
    for (size_t i = 0; i < info.identity.size(); ++i) {
      // Keeping just the top-level index means a change anywhere below that field counts as a
      // touch, which can cause a needless re-read but not a missed one. An unresolved key stays
      // -1.
      if (const demo::FieldPath* k = cls.Resolve(*keys[i])) info.identity[i] = k->indexes[0];
    }
  }
  if (info.kind == Kind::kItem || info.kind == Kind::kBomb) {
    if (const demo::FieldPath* k = cls.Resolve(kItemDefinitionIndex)) info.item_index = *k;
  }
  return info;
}

GameState::Kind GameState::Classify(std::string_view cls) {
  if (cls == "CCSPlayerController") return Kind::kController;
  if (cls == "CCSGameRulesProxy") return Kind::kRules;
  if (cls == "CCSTeam") return Kind::kTeam;
  if (cls == "CInferno") return Kind::kFire;
  if (cls == "CPlantedC4") return Kind::kPlantedBomb;
  if (cls.ends_with("Projectile")) return Kind::kProjectile;
  // Must precede the equipment test, so that the bomb gets its own kind even if that test would
  // accept its class.
  if (cls == "CC4") return Kind::kBomb;
  if (IsEquipmentClass(cls)) return Kind::kItem;
  return Kind::kOther;
}

const GrenadeProjectile* GameState::Apply(uint8_t ops, const demo::Entity& e,
                                          std::span<const demo::FieldPath> changed) {
  // Runs ahead of the filter, so the version moves on even for updates that are dropped below.
  const ClassInfo& info = Changed(e);
  if (!(ops & (demo::kEntityCreated | demo::kEntityEntered | demo::kEntityDeleted))) {
    // Controllers change every tick (ping, score, money), their identity
    // rarely; items (ammo, owner, ...) often, their definition once.
    if (info.kind == Kind::kController && !TouchesIdentity(info, changed)) return nullptr;
    if ((info.kind == Kind::kItem || info.kind == Kind::kBomb) && !TouchesItemIndex(info, changed)) return nullptr;
  }
  return ApplyKind(ops, e, info.kind);
}

bool GameState::TouchesIdentity(const ClassInfo& info, std::span<const demo::FieldPath> changed) {
  for (const demo::FieldPath& p : changed) {
    for (int32_t top : info.identity) {
      // With identity {3, 7, -1, 12}, a changed path starting with 7 matches; the test for top >=
      // 0 keeps unresolved slots out.
      if (top >= 0 && top == p.indexes[0]) return true;
    }
  }
  return false;
}

bool GameState::TouchesItemIndex(const ClassInfo& info, std::span<const demo::FieldPath> changed) {
  if (!info.item_index) return false;
  const demo::FieldPath& k = *info.item_index;
  // The definition itself, a table above it or anything below it.
  for (const demo::FieldPath& p : changed) {
    // `last` is the position of the final index, so the loop includes it. For a definition at
    // 5/2/1, a change at 5/2 compares two indexes and matches, while 5/3 differs at the second and
    // does not.
    int32_t common = std::min(p.last, k.last);
    bool prefix = true;
    for (int32_t i = 0; i <= common && prefix; ++i) prefix = p.indexes[static_cast<size_t>(i)] == k.indexes[static_cast<size_t>(i)];
    if (prefix) return true;
  }
  return false;
}

void GameState::Apply(uint8_t ops, const demo::Entity& e) { ApplyKind(ops, e, Changed(e).kind); }

const GameState::ClassInfo& GameState::Changed(const demo::Entity& e) {
  ++version_;
  const ClassInfo& info = InfoOf(e.server_class());
  // The bomb may have moved, so the next SetGround() has to read its position again.
  if (info.kind == Kind::kBomb || info.kind == Kind::kPlantedBomb) grounded_from_ = nullptr;
  return info;
}

const GrenadeProjectile* GameState::ApplyKind(uint8_t ops, const demo::Entity& e, Kind kind) {
  if (ops & demo::kEntityDeleted) return nullptr;  // forgotten after its handlers ran
  switch (kind) {
    case Kind::kController: {
      // Player info is keyed by slot, one below the controller's entity index: controller 1 has
      // slot 0.
      auto info = parser_.players().find(e.index() - 1);
      MutablePlayer(e.index())->Refresh(e, info == parser_.players().end() ? nullptr : &info->second);
      break;
    }
    case Kind::kRules: rules_ = &e; break;
    case Kind::kTeam:
      // A team number that is missing or outside 0 to 3 is skipped; team updates are not filtered,
      // so a later one can still register the entity.
      if (std::optional<int64_t> t = IntProperty(e, kTeamNum); t && *t >= 0 && *t < 4) teams_[*t].entity = &e;
      break;
    case Kind::kFire: fires_[e.index()].entity = &e; break;
    case Kind::kPlantedBomb: planted_bomb_ = &e; break;
    case Kind::kProjectile: return ApplyProjectile(e);
    case Kind::kBomb:
    case Kind::kItem:
      if (ops & demo::kEntityCreated) {
        // Replaces the whole entry, so an index used again takes nothing over from its former
        // item.
        equipment_[e.index()] = Equipment{ItemType(e), &e};
        // Set for a dropped bomb as well as a carried one; Settle() tells them apart by the owner.
        if (e.class_name() == "CC4") carried_bomb_ = &e;
      } else if (auto it = equipment_.find(e.index());
                 it != equipment_.end() && it->second.type == EquipmentType::kUnknown) {
        // The item definition may arrive after the entity; keep the type current.
        it->second.type = ItemType(e);
      }
      break;
    case Kind::kUnclassified:
    case Kind::kOther: break;
  }
  return nullptr;
}

const GrenadeProjectile* GameState::ApplyProjectile(const demo::Entity& e) {
  EquipmentType type = ProjectileType(e);
  if (type == EquipmentType::kUnknown) return nullptr;
  // An existing entry is kept, so a projectile gets its id once; an index used again after
  // Forget() gets a new one.
  auto [it, created] = projectiles_.try_emplace(e.index());
  GrenadeProjectile& g = it->second;
  if (created) g.unique_id = next_projectile_id_++;
  g.entity = &e;
  g.weapon.type = type;
  // Tried on each change until a player is found, then kept even if the thrower's pawn goes away.
  if (!g.thrower) {
    uint64_t h = HandleProperty(e, kThrower);
    if (h == demo::kInvalidHandle) h = HandleProperty(e, kOwnerEntity);
    g.thrower = player_by_pawn_handle(h);
  }
  return created ? &g : nullptr;
}

void GameState::Forget(const demo::Entity& e) {
  ++version_;
  int32_t i = e.index();
  if (rules_ == &e) rules_ = nullptr;
  for (TeamState& t : teams_) {
    if (t.entity == &e) t.entity = nullptr;
  }
  if (e.class_name() == "CCSPlayerController") {
    // The player is only marked as disconnected, not destroyed, because pointers to it must
    // outlive the controller entity.
    if (Player* p = MutablePlayer(i)) p->Disconnect();
  }
  equipment_.erase(i);
  projectiles_.erase(i);
  fires_.erase(i);
  if (carried_bomb_ == &e) carried_bomb_ = nullptr;
  if (planted_bomb_ == &e) planted_bomb_ = nullptr;
  if (bomb_.entity == &e) bomb_.entity = nullptr;
  // Without this, a later bomb allocated at the same address would pass for one already read.
  if (grounded_from_ == &e) grounded_from_ = nullptr;
}

void GameState::Settle() {
  ++version_;
  // A planted bomb takes precedence, since the carried entity may still be known at the same time.
  if (planted_bomb_) {
    bomb_.entity = planted_bomb_;
    bomb_.planted = true;
    bomb_.carrier = nullptr;
    SetGround(*planted_bomb_);
    return;
  }
  bomb_.planted = false;
  bomb_.entity = carried_bomb_;
  bomb_.carrier = nullptr;
  if (!carried_bomb_) return;
  // A carried bomb names its carrier's pawn as owner and sits at the origin
  // relative to it; only a bomb without owner lies in the world.
  bomb_.carrier = player_by_pawn_handle(HandleProperty(*carried_bomb_, kOwnerEntity));
  if (!bomb_.carrier) SetGround(*carried_bomb_);
}

void GameState::SetGround(const demo::Entity& bomb) {
  if (grounded_from_ == &bomb) return;  // unchanged since it was read
  // An unreadable position leaves the previous one in place.
  if (std::optional<Vec3> p = EntityPosition(bomb)) bomb_.last_on_ground = p;
  grounded_from_ = &bomb;
}

void GameState::PlayerInfoChanged(int slot) {
  ++version_;
  const demo::Entity* c = parser_.entity(slot + 1);
  // With no controller there yet, nothing is lost: ApplyKind() looks up the same info when the
  // controller arrives.
  if (!c || c->class_name() != "CCSPlayerController") return;
  auto info = parser_.players().find(slot);
  MutablePlayer(slot + 1)->Refresh(*c, info == parser_.players().end() ? nullptr : &info->second);
}

}  // namespace korvane::game
