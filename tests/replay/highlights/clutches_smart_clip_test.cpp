// Smart padding: how far the duel before the first kill and the fight after
// the last one stretch a clip. Player "a" kills "b" at 20000 ms.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "replay/highlights/analysis_fixtures.h"
#include "replay/highlights/smart_clip.h"

namespace korvane::replay {
namespace {

using testing::Damage;
using testing::Ev;
using testing::Kill;
using testing::Shot;

}  // namespace

// Must stand in the namespace of ClipBounds, outside the unnamed one: GoogleTest finds it by
// argument-dependent lookup, and otherwise failures would not print readable bounds.
void PrintTo(const ClipBounds& b, std::ostream* os) { *os << "[" << b.start << ", " << b.end << "]"; }

namespace {

TEST(SmartClipBoundsTest, Table) {
  struct Case {
    const char* name;
    std::vector<Event> before;  // events before the kill
    std::vector<Event> after;   // events after it
    // The weapon of the kill itself; events in `before` carry their own, which is how a shot with
    // another weapon can be tested.
    std::string weapon = "ak-47";
    std::int64_t lower = 0;
    std::int64_t upper = 60000;
    ClipBounds want;
  };
  std::vector<Event> chain;
  // Seven shots, one each second from 13000 to 19000, so no gap ends the walk and only the 6 s
  // limit can: 20000 − 6000 = 14000.
  for (std::int64_t ms = 13000; ms <= 19000; ms += 1000) chain.push_back(Shot("s" + std::to_string(ms), ms, "a"));
  // An opening event starts the clip 650 ms earlier: the shot at 19000 gives 18350, the throw at
  // 15000 gives 14350. Without one the start is 20000 − 1250 = 18750. The end is 1600 ms after the
  // last moment of the fight, so a death at 22000 gives 23600. It is capped 4 s after the kill:
  // hits up to 23900 would give 25500 but yield 24000. The given bounds are applied last.
  const Case cases[] = {
      {"no duel: 1250 ms before, 1600 ms after", {}, {}, "ak-47", 0, 60000, {18750, 21600}},
      {"rifle shots 1.0 and 2.2 s before: the 1.2 s step ends the walk",
       {Shot("1", 17800, "a"), Shot("2", 19000, "a")}, {}, "ak-47", 0, 60000, {18350, 21600}},
      {"steps of 1 s reach back to at most 6 s", chain, {}, "ak-47", 0, 60000, {14000, 21600}},
      {"shots with another weapon or by another player do not open",
       {Shot("1", 19000, "a", "deagle"), Shot("2", 19500, "b")}, {}, "ak-47", 0, 60000, {18750, 21600}},
      {"damage between the two, either way, opens; damage to a third player does not",
       {Damage("1", 18100, "a", "c", 20, "ak-47"), Damage("2", 19200, "b", "a", 20, "ak-47", false, "T", "CT")},
       {}, "ak-47", 0, 60000, {18550, 21600}},
      {"a grenade kill opens at its throw, 5 s before",
       {Ev("grenade", "1", 15000, "a", "", "CT", "", "hegrenade"), Shot("2", 16000, "a")}, {}, "hegrenade", 0,
       60000, {14350, 21600}},
      {"a throw 6.5 s before is out of reach",
       {Ev("grenade", "1", 13500, "a", "", "CT", "", "hegrenade")}, {}, "hegrenade", 0, 60000, {18750, 21600}},
      {"hits by or on the killer extend the end; the killer's death ends it",
       {},
       {Damage("5", 21000, "a", "c", 20), Kill("6", 22000, "c", "a", "ak-47", false, "T", "CT"),
        Damage("7", 22100, "a", "c", 20)},
       "ak-47", 0, 60000, {18750, 23600}},
      {"a further kill by the killer does not end it",
       {},
       {Damage("5", 21000, "a", "c", 20), Kill("6", 21500, "a", "c"), Damage("7", 22000, "a", "d", 20)},
       "ak-47", 0, 60000, {18750, 23600}},
      {"a hit 1101 ms later is another fight", {}, {Damage("5", 21101, "a", "c", 20)}, "ak-47", 0, 60000,
       {18750, 21600}},
      {"hits far after stop at 4 s",
       {},
       {Damage("5", 21000, "a", "c", 20), Damage("6", 22000, "a", "c", 20), Damage("7", 23000, "a", "c", 20),
        Damage("8", 23900, "a", "c", 20)},
       "ak-47", 0, 60000, {18750, 24000}},
      {"within the given bounds", {Shot("1", 19000, "a")}, {Damage("5", 21000, "a", "c", 20)}, "ak-47", 19500, 21500,
       {19500, 21500}},
  };
  for (const Case& c : cases) {
    const Event kill = Kill("k", 20000, "a", "b", c.weapon);
    // The kill goes between the two lists so that the events stay in time order.
    std::vector<Event> events = c.before;
    events.push_back(kill);
    events.insert(events.end(), c.after.begin(), c.after.end());
    // Passing the kill twice makes a run of one, where opening and end hang on the same moment.
    EXPECT_EQ(SmartClipBounds(events, c.lower, c.upper, kill, kill), c.want) << c.name;
  }
}

TEST(SmartClipBoundsTest, RunUsesFirstKillForTheOpeningAndLastForTheEnd) {
  const Event first = Kill("1", 20000, "a", "b");
  const Event last = Kill("3", 23000, "a", "c");
  const std::vector<Event> events = {Shot("0", 19500, "a"), first, Damage("2", 22000, "a", "c", 30), last,
                                     Damage("4", 24000, "d", "a", 30, "ak-47", false, "T", "CT")};
  // The shot at 19500 would open at 18850, but the start is never later than 1250 ms before the
  // first kill, hence 18750. The hit on "a" at 24000, 1 s after the last kill, moves the end to
  // 25600; measured from the kill alone it would be 24600.
  EXPECT_EQ(SmartClipBounds(events, 0, 60000, first, last), (ClipBounds{18750, 25600}));
}

}  // namespace
}  // namespace korvane::replay
