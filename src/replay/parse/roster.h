// Roster: every player of a match with the display name it is
// best known by.
//
// Fed with every player of every recorded frame. A candidate name is the
// controller's name (priority 2) or else the player's name (priority 1),
// both trimmed; live play (round running, not warm-up, match started, not
// freeze time) adds 2. The entry takes a candidate whose priority is at
// least its own, so the final name is the latest seen at the highest
// priority. The side is the one of the first frame. One roster per parse;
// not thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "game/player.h"
#include "replay/model/match.h"

namespace korvane::replay {

// The controller entity's "m_iszPlayerName" as text; empty without a
// controller entity or the property.
std::string ControllerName(const game::Player& p);
// The same without a copy: a view of the entity's text, or of *spill when
// the property is no text (valid until the parser's next step or the next
// call with the same spill).
std::string_view ControllerNameView(const game::Player& p, std::string* spill);

// `s` without surrounding white space (ASCII and Unicode spaces).
std::string_view TrimSpace(std::string_view s);

class Roster {
 public:
  void Observe(const std::string& id, const std::string& side, std::string_view controller_name,
               std::string_view player_name, bool live);
  // Every entry's Player, sorted by id (byte order).
  std::vector<Player> Players() const;

 private:
  struct Entry {
    Player player;
    int priority = 0;
  };
  std::map<std::string, Entry> entries_;
};

}  // namespace korvane::replay
