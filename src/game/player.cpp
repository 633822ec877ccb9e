/*
 * Answers questions about one player by reading properties off two entities, the controller and
 * the pawn it points to, at the moment of the call. Identity, team and connection are copied into
 * members by Refresh(), so they outlast the entities. The other readers start from Current(),
 * which resolves both entities once per state version and shares the result through the mutable
 * seen_. A property that is absent turns into nullopt, zero, false or null, depending on the
 * reader, rather than an error.
 */
#include "game/player.h"

#include <array>
#include <cstdio>
#include <memory>

#include "game/state.h"

namespace korvane::game {
namespace {

const demo::PropertyKey kSteamId("m_steamID");
const demo::PropertyKey kPlayerName("m_iszPlayerName");
const demo::PropertyKey kTeamNum("m_iTeamNum");
const demo::PropertyKey kConnected("m_iConnected");
const demo::PropertyKey kPlayerPawn("m_hPlayerPawn");
const demo::PropertyKey kEyeAngles("m_angEyeAngles");
const demo::PropertyKey kHealth("m_iHealth");
const demo::PropertyKey kPawnHealth("m_iPawnHealth");
const demo::PropertyKey kLifeState("m_lifeState");
const demo::PropertyKey kActiveWeapon("m_pWeaponServices.m_hActiveWeapon");
const demo::PropertyKey kMyWeapons("m_pWeaponServices.m_hMyWeapons");
const demo::PropertyKey kFlashDuration("m_flFlashDuration");
const demo::PropertyKey kArmor("m_ArmorValue");
const demo::PropertyKey kMoney("m_pInGameMoneyServices.m_iAccount");
const demo::PropertyKey kClip("m_iClip1");
const demo::PropertyKey kHelmet("m_pItemServices.m_bHasHelmet");
const demo::PropertyKey kDefuser("m_pItemServices.m_bHasDefuser");
const demo::PropertyKey kEquipmentValue("m_unCurrentEquipmentValue");

// Spotted-by masks hold one bit per player slot, 32 slots per element.
const demo::PropertyKey kSpottedMask[] = {demo::PropertyKey("m_bSpottedByMask.0000"),
                                          demo::PropertyKey("m_bSpottedByMask.0001")};

// The carried items' handles; a pawn holds far fewer than this.
constexpr int kMaxCarried = 64;
// Builds the 64 element keys on the first call and keeps them for the life of the process, so
// inventory() formats no names while reading. The index is zero-padded to four digits: item 3
// becomes "m_pWeaponServices.m_hMyWeapons.0003", 35 characters, which fits the buffer.
const std::array<std::unique_ptr<demo::PropertyKey>, kMaxCarried>& CarriedKeys() {
  static const auto* keys = [] {
    auto* k = new std::array<std::unique_ptr<demo::PropertyKey>, kMaxCarried>();
    char name[64];
    for (int i = 0; i < kMaxCarried; ++i) {
      std::snprintf(name, sizeof name, "m_pWeaponServices.m_hMyWeapons.%04d", i);
      (*k)[static_cast<size_t>(i)] = std::make_unique<demo::PropertyKey>(name);
    }
    return k;
  }();
  return *keys;
}

}  // namespace

Player::Player(const GameState& state, int32_t controller_index)
    : state_(state), controller_index_(controller_index) {}

// Each field is overwritten only when a source supplies it, so a partial update leaves the earlier
// identity in place. The controller's own values win over the player info, which fills in where
// the controller has none.
void Player::Refresh(const demo::Entity& controller, const demo::PlayerInfo* info) {
  connected_ = true;
  // The state's version starts at 1 and grows, so 0 never matches it and the next reader resolves
  // the entities again, even within the same version.
  seen_.version = 0;
  // A steam id of 0 on the controller still counts as an answer; the player info is used only when
  // the property is missing or of another type.
  if (std::optional<demo::Value> v = controller.Get(kSteamId); v && v->is(demo::ValueType::kUInt64)) {
    steam_id64_ = v->u64;
  } else if (info) {
    steam_id64_ = info->xuid;
  }
  if (std::optional<demo::Value> v = controller.Get(kPlayerName); v && v->is(demo::ValueType::kString) && !v->str.empty()) {
    if (name_ != v->str) name_.assign(v->str);
  } else if (info && !info->name.empty()) {
    name_ = info->name;
  }
  if (std::optional<int64_t> t = IntProperty(controller, kTeamNum)) team_ = static_cast<int32_t>(*t);
  if (info) {
    user_id_ = info->user_id;
    bot_ = info->fake_player;
  } else {
    // Without player info the only sign of a bot is a steam id of zero, so this must come after
    // the id has been settled above.
    bot_ = steam_id64_ == 0;
  }
  // 0 connected, 1 connecting; higher values are the stages of leaving.
  if (std::optional<int64_t> c = IntProperty(controller, kConnected)) connected_ = *c <= 1;
}

// Replacing the whole of seen_ also clears position_read and weapon_read, so those lazy values
// cannot outlive the entities they came from. The version is stored before the early returns,
// which means that a failed lookup is remembered too and not repeated until the state moves.
const Player::Seen& Player::Current() const {
  if (seen_.version == state_.version()) return seen_;
  seen_ = Seen{};
  seen_.version = state_.version();
  if (!connected_) return seen_;
  const demo::Entity* c = state_.entity(controller_index_);
  // An index or handle may lead to an entity of another kind, so the class is checked before the
  // pointer is kept.
  if (!c || c->class_name() != "CCSPlayerController") return seen_;
  seen_.controller = c;
  const demo::Entity* p = state_.entity_by_handle(HandleProperty(*c, kPlayerPawn));
  if (p && p->class_name() == "CCSPlayerPawn") seen_.pawn = p;
  return seen_;
}

const demo::Entity* Player::controller() const { return Current().controller; }

const demo::Entity* Player::pawn() const { return Current().pawn; }

std::optional<Vec3> Player::position() const {
  const Seen& seen = Current();
  // `seen` refers to seen_ itself, so the writes below show through it. The flag is separate from
  // the optional because nullopt is also a result worth keeping.
  if (!seen.position_read) {
    seen_.position = seen.pawn ? EntityPosition(*seen.pawn) : std::nullopt;
    seen_.position_read = true;
  }
  return seen.position;
}

Player::Eyes Player::eye_position() const {
  Eyes eyes;
  const demo::Entity* p = pawn();
  if (!p) return eyes;
  std::optional<Vec3> origin = position();
  const std::optional<std::array<demo::FieldPath, 3>>& paths = state_.view_offset_paths(p->server_class());
  if (!origin || !paths) return eyes;
  std::optional<demo::Value> x = p->Get((*paths)[0]), y = p->Get((*paths)[1]), z = p->Get((*paths)[2]);
  if (!x || !y || !z || !x->is(demo::ValueType::kFloat) || !y->is(demo::ValueType::kFloat) ||
      !z->is(demo::ValueType::kFloat)) {
    return eyes;
  }
  // The offset is added per axis: an origin z of 10 with an offset z of 64 puts the eyes at 74.
  eyes.position = {origin->x + x->f, origin->y + y->f, origin->z + z->f};
  eyes.found = true;
  return eyes;
}

std::optional<float> Player::pitch() const {
  const demo::Entity* p = pawn();
  std::optional<demo::Value> a = p ? p->Get(kEyeAngles) : std::nullopt;
  if (!a || a->float_array().size() < 2) return std::nullopt;
  return a->floats[0];
}

std::optional<float> Player::yaw() const {
  const demo::Entity* p = pawn();
  std::optional<demo::Value> a = p ? p->Get(kEyeAngles) : std::nullopt;
  if (!a || a->float_array().size() < 2) return std::nullopt;
  return a->floats[1];
}

// The pawn's value comes first; the controller's copy answers when there is no pawn or it lacks
// the property.
int32_t Player::health() const {
  if (const demo::Entity* p = pawn()) {
    if (std::optional<int64_t> h = IntProperty(*p, kHealth)) return static_cast<int32_t>(*h);
  }
  if (const demo::Entity* c = controller()) {
    if (std::optional<int64_t> h = IntProperty(*c, kPawnHealth)) return static_cast<int32_t>(*h);
  }
  return 0;
}

bool Player::alive() const {
  const demo::Entity* p = pawn();
  if (!p) return false;
  // Life state 0 is alive; dying and dead pawns linger with other values.
  std::optional<int64_t> life = IntProperty(*p, kLifeState);
  // A pawn that reports no life state is judged by health alone.
  return health() > 0 && (!life || *life == 0);
}

const Equipment* Player::active_weapon() const {
  const Seen& seen = Current();
  if (!seen.weapon_read) {
    seen_.weapon = seen.pawn ? state_.equipment_by_handle(HandleProperty(*seen.pawn, kActiveWeapon)) : nullptr;
    seen_.weapon_read = true;
  }
  return seen.weapon;
}

std::vector<const Equipment*> Player::inventory() const {
  std::vector<const Equipment*> items;
  const demo::Entity* p = pawn();
  if (!p) return items;
  std::optional<int64_t> n = IntProperty(*p, kMyWeapons);
  const auto& keys = CarriedKeys();
  // The count is bounded by the number of prepared keys, and a missing count gives an empty list.
  // Handles that resolve to no known item are skipped, so the result can be shorter than the
  // count.
  for (int64_t i = 0; n && i < *n && i < kMaxCarried; ++i) {
    if (const Equipment* eq = state_.equipment_by_handle(HandleProperty(*p, *keys[static_cast<size_t>(i)]))) {
      items.push_back(eq);
    }
  }
  return items;
}

bool Player::spotted_by(const Player& other) const {
  const demo::Entity* p = pawn();
  // Controller indices start at 1 and mask bits at 0. Controller 38 is slot 37, which is element 1
  // (37 / 32), bit 5 (37 % 32). The range check keeps the element index within the two keys.
  int32_t slot = other.controller_index() - 1;
  if (!p || slot < 0 || slot >= 64) return false;
  std::optional<int64_t> mask = IntProperty(*p, kSpottedMask[slot / 32]);
  return mask && ((static_cast<uint64_t>(*mask) >> (slot % 32)) & 1u) != 0;
}

float Player::flash_duration() const {
  const demo::Entity* p = pawn();
  std::optional<demo::Value> v = p ? p->Get(kFlashDuration) : std::nullopt;
  return v && v->is(demo::ValueType::kFloat) ? v->f : 0.0f;
}

int32_t Player::armor() const {
  const demo::Entity* p = pawn();
  std::optional<int64_t> a = p ? IntProperty(*p, kArmor) : std::nullopt;
  return a ? static_cast<int32_t>(*a) : 0;
}

std::optional<bool> Player::helmet() const {
  const demo::Entity* p = pawn();
  return p ? BoolProperty(*p, kHelmet) : std::nullopt;
}

std::optional<bool> Player::defuser() const {
  const demo::Entity* p = pawn();
  return p ? BoolProperty(*p, kDefuser) : std::nullopt;
}

std::optional<int32_t> Player::equipment_value() const {
  const demo::Entity* p = pawn();
  std::optional<int64_t> v = p ? IntProperty(*p, kEquipmentValue) : std::nullopt;
  if (!v) return std::nullopt;
  return static_cast<int32_t>(*v);
}

// Read from the controller, so it does not depend on the player having a pawn.
std::optional<int32_t> Player::money() const {
  const demo::Entity* c = controller();
  std::optional<int64_t> m = c ? IntProperty(*c, kMoney) : std::nullopt;
  if (!m) return std::nullopt;
  return static_cast<int32_t>(*m);
}

std::optional<int32_t> Player::ammo() const {
  const Equipment* w = active_weapon();
  std::optional<int64_t> n = w && w->entity ? IntProperty(*w->entity, kClip) : std::nullopt;
  if (!n) return std::nullopt;
  return static_cast<int32_t>(*n);
}

}  // namespace korvane::game
