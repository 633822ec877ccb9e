#include <algorithm>
#include <map>
#include <string_view>
#include <utility>

#include "replay/highlights/highlights.h"
#include "replay/review/ops.h"
#include "replay/highlights/clutches.h"

namespace korvane::replay {
namespace {


// The shooter's shots with the kill's weapon in [kill − 300, kill + 150] are
// the candidates; a one-shot kill has exactly one, fired 0..125 ms before.
constexpr std::int64_t kNearbyBeforeMs = 300;
constexpr std::int64_t kNearbyAfterMs = 150;
constexpr std::int64_t kOneShotMaxMs = 125;
constexpr std::int64_t kRapidSpanMs = 4000;
constexpr int kMultikillMin = 3;

bool IsSniper(std::string_view weapon) {
  return weapon == "awp" || weapon == "ssg 08" || weapon == "scar-20" || weapon == "g3sg1";
}

// A shotgun kill with one shot cannot be confirmed as a one-tap: the pellets
// of that shot make several hits.
bool IsShotgun(std::string_view weapon) {
  return weapon == "xm1014" || weapon == "nova" || weapon == "mag-7" || weapon == "sawed-off" ||
         weapon == "sawed off";
}

using Profile = std::pair<std::string, std::string>;  // (player, weapon)
using EventIndex = std::map<Profile, std::vector<const Event*>>;

struct RoundIndex {
  EventIndex shots;    // firearm shots by (shooter, weapon)
  EventIndex damages;  // damage by (attacker, weapon)
  std::map<std::string, std::vector<const Event*>> kills;  // enemy kills by killer, in id byte order
};

RoundIndex IndexRound(const RoundData& round) {
  RoundIndex index;
  for (const Event& e : round.events) {
    if (e.kind == "shot" && !e.actor.empty() && IsFirearm(e.weapon)) index.shots[{e.actor, e.weapon}].push_back(&e);
    if (e.kind == "damage") index.damages[{e.actor, e.weapon}].push_back(&e);
    if (IsEnemyKill(e)) index.kills[e.actor].push_back(&e);
  }
  return index;
}

const std::vector<const Event*>& Lookup(const EventIndex& index, const std::string& player,
                                        const std::string& weapon) {
  static const std::vector<const Event*> kNone;
  auto it = index.find({player, weapon});
  return it == index.end() ? kNone : it->second;
}

Highlight Make(std::string_view type, std::string_view label, const RoundData& round,
               const std::vector<const Event*>& kills, std::vector<std::string> evidence) {
  Highlight h;
  h.id = std::string(type) + "-" + kills.front()->id;
  h.player = kills.front()->actor;
  h.round = round.number;
  h.type = type;
  h.label = label;
  for (const Event* k : kills) h.kills.push_back(*k);
  h.evidence = std::move(evidence);
  return h;
}

std::vector<std::string> IdsOf(const std::vector<const Event*>& kills) {
  std::vector<std::string> ids;
  for (const Event* k : kills) ids.push_back(k->id);
  return ids;
}

// A headshot kill is a one-tap when a single nearby shot came just before it
// and a head hit on the victim confirms that shot; unconfirmed (or shotgun)
// single shots are possible one-taps; anything else is a plain headshot.
Highlight Headshot(const RoundData& round, const RoundIndex& index, const Event& k) {
  std::vector<std::string> evidence{k.id};
  std::string_view type = kHeadshotType;
  std::string_view label = kHeadshotLabel;
  const Event* single = nullptr;
  int nearby = 0;
  if (IsFirearm(k.weapon)) {
    for (const Event* s : Lookup(index.shots, k.actor, k.weapon)) {
      if (s->ms >= k.ms - kNearbyBeforeMs && s->ms <= k.ms + kNearbyAfterMs) {
        ++nearby;
        single = s;
      }
    }
  }
  if (nearby == 1 && k.ms - single->ms >= 0 && k.ms - single->ms <= kOneShotMaxMs) {
    evidence.push_back(single->id);
    type = kPossibleOneTapType;
    label = kPossibleOneTapLabel;
    if (!IsShotgun(k.weapon)) {
      for (const Event* d : Lookup(index.damages, k.actor, k.weapon)) {
        if (d->target == k.target && d->headshot && d->damage > 0 && d->ms >= single->ms && d->ms <= k.ms) {
          evidence.push_back(d->id);
          type = kOneTapType;
          label = kOneTapLabel;
          break;
        }
      }
    }
  }
  return Make(type, label, round, {&k}, std::move(evidence));
}

void AddPerKill(const RoundData& round, const RoundIndex& index, std::vector<Highlight>& out) {
  for (const Event& k : round.events) {
    if (!IsEnemyKill(k)) continue;
    out.push_back(Make(kKillType, kKillLabel, round, {&k}, {k.id}));
    if (IsSniper(k.weapon)) out.push_back(Make(kSniperType, kSniperLabel, round, {&k}, {k.id}));
    if (k.headshot) out.push_back(Headshot(round, index, k));
  }
}

// Series of kills each within 4 s of the series' first kill; a series needs
// two kills, and a kill belongs to at most one series.
void AddRapid(const RoundData& round, const std::vector<const Event*>& kills, std::vector<Highlight>& out) {
  std::size_t m = 0;
  while (m + 1 < kills.size()) {
    std::size_t end = m + 1;
    while (end < kills.size() && kills[end]->ms - kills[m]->ms <= kRapidSpanMs) ++end;
    if (end - m < 2) {
      ++m;
      continue;
    }
    std::vector<const Event*> series(kills.begin() + static_cast<std::ptrdiff_t>(m),
                                     kills.begin() + static_cast<std::ptrdiff_t>(end));
    out.push_back(Make(kRapidType, kRapidLabel, round, series, IdsOf(series)));
    m = end;
  }
}

void AddPerPlayer(const RoundData& round, const RoundIndex& index, std::vector<Highlight>& out) {
  for (const auto& [player, kills] : index.kills) {
    if (static_cast<int>(kills.size()) >= kMultikillMin) {
      out.push_back(
          Make(kMultikillType, MultikillLabel(static_cast<int>(kills.size())), round, kills, IdsOf(kills)));
    }
    AddRapid(round, kills, out);
  }
}

}  // namespace

std::string MultikillLabel(int kills) { return std::to_string(std::min(kills, 5)) + "K"; }

std::vector<Highlight> Highlights(const RoundData& round) {
  const RoundIndex index = IndexRound(round);
  std::vector<Highlight> out;
  AddPerKill(round, index, out);
  AddPerPlayer(round, index, out);
  for (Highlight& clutch : Clutches(round)) out.push_back(std::move(clutch));
  std::stable_sort(out.begin(), out.end(),
                   [](const Highlight& a, const Highlight& b) { return a.AnchorMS() < b.AnchorMS(); });
  return out;
}

}  // namespace korvane::replay
