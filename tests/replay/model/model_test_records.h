// Small replay records shared by the model JSON tests.
#pragma once

#include <cfloat>
#include <limits>

#include "replay/model/model.h"

namespace korvane::replay::testing {

inline State FullState() {
  Motion motion{true, false, Point{120, -3, 0}, 35.5, 104000, 103650};
  Visual visual{"1234", "5678", 7, 44, 5030, 10006, true, false, true, 104500, 68, 90,
                Point{2.5, -1, -1.5}, 0.25, motion};
  return State{"76561198000000001", "CT", Point{-1432.03125, 2.5e-7, 1e21}, Point{-1432, 2.5, 64.09375},
               179.99, -89.5, true, 87, "ak-47", visual};
}

inline Event KillEvent() {
  Event e;
  e.id = "215";
  e.kind = "kill";
  e.round = 7;
  e.ms = 612345;
  e.tick = 39190;
  e.actor = "76561198000000001";
  e.target = "bot-12";
  e.side = "CT";
  e.target_side = "T";
  e.weapon = "ssg 08";
  e.headshot = true;
  e.utility = {"flash", "smoke"};
  e.position = Point{1, 2, 3};
  e.witnesses = {"bot-11", "bot-13"};
  return e;
}

inline Round DecidedRound() { return Round{3, 200000, 215000, 300000, 2, 1, "T", 299000}; }

}  // namespace korvane::replay::testing
