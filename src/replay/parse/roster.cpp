/*
 * Collects players by id and settles the name each is shown under. A caller gets the raw
 * controller name from ControllerNameView and passes it to Observe with the player's own name;
 * Observe trims both, picks one and weighs it against the priority stored in the entry. Players
 * then copies the entries out.
 */
#include "replay/parse/roster.h"

#include <cstdint>

#include "demo/value.h"

namespace korvane::replay {
namespace {

const demo::PropertyKey kPlayerName("m_iszPlayerName");

// Length of the white-space code point at the start of s (0 when none):
// the ASCII spaces and the Unicode space separators.
size_t SpaceAt(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (c == 0xC2 && s.size() >= 2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (s.size() < 3) return 0;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF)) {
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the white-space code point ending s (0 when none).
size_t SpaceBefore(std::string_view s) {
  // The match must span exactly n bytes, or a space followed by other text would count. For a tail
  // of E3 80 80, lengths 1 and 2 give 0 and length 3 matches.
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (SpaceAt(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (size_t n = SpaceAt(s)) s.remove_prefix(n);
  while (size_t n = SpaceBefore(s)) s.remove_suffix(n);
  return s;
}

std::string ControllerName(const game::Player& p) {
  std::string spill;
  return std::string(ControllerNameView(p, &spill));
}

std::string_view ControllerNameView(const game::Player& p, std::string* spill) {
  const demo::Entity* c = p.controller();
  if (!c) return {};
  std::optional<demo::Value> v = c->Get(kPlayerName);
  if (!v) return {};
  if (v->is(demo::ValueType::kString)) return v->str;
  *spill = v->ToJson();
  return *spill;
}

void Roster::Observe(const std::string& id, const std::string& side, std::string_view controller_name,
                     std::string_view player_name, bool live) {
  auto it = entries_.find(id);
  // The side is set only here. Priority 0 lets the first non-empty name win, and a player whose
  // names are all empty is still listed, with an empty name.
  if (it == entries_.end()) it = entries_.emplace(id, Entry{Player{id, "", side}, 0}).first;
  Entry& e = it->second;
  std::string_view candidate = TrimSpace(controller_name);
  int priority = 2;
  if (candidate.empty()) {
    candidate = TrimSpace(player_name);
    priority = 1;
  }
  if (candidate.empty()) return;
  // A player name seen live (1 + 2 = 3) thus beats a controller name from outside live play (2).
  if (live) priority += 2;
  if (priority >= e.priority) {
    // Skips the assignment in the usual case of an unchanged name.
    if (e.player.name != candidate) e.player.name.assign(candidate);
    e.priority = priority;
  }
}

std::vector<Player> Roster::Players() const {
  std::vector<Player> out;
  out.reserve(entries_.size());
  for (const auto& [id, e] : entries_) out.push_back(e.player);
  return out;
}

}  // namespace korvane::replay
