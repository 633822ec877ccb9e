// The kind of buy a side makes, from what its players carry at the
// freeze-time end, and where the halves begin.
#include "replay/parse/economy.h"

#include <gtest/gtest.h>

namespace korvane::replay {
namespace {

TEST(EconomyTest, BuyTypesByValuePerPlayer) {
  struct Case {
    bool first;
    int players;
    std::int64_t equipment;
    const char* buy;
  };
  const Case cases[] = {
      {true, 5, 5 * 850, "pistol"},     // the free pistol and armour
      {true, 5, 5 * 1200, "pistol"},    // all the start money allows
      {true, 5, 5 * 1200 + 1, "eco"},   // more than that: no pistol round (overtime)
      {true, 5, 5 * 5200, "full"},      // an overtime half's first round
      {false, 5, 5 * 850, "eco"},       // the same loadout later is a save
      {false, 5, 5 * 1500 - 1, "eco"},
      {false, 5, 5 * 1500, "force"},
      {false, 5, 5 * 3700 - 1, "force"},
      {false, 5, 5 * 3700, "full"},
      {false, 4, 4 * 3700, "full"},     // a man down: the average counts
      {false, 4, 3 * 3700 + 200, "force"},
      {false, 1, 4750 + 1000, "full"},
      {false, 0, 0, ""},                // no players: no buy
      {true, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.players) + " players, " + std::to_string(c.equipment));
    EXPECT_EQ(ClassifyBuy({c.first, c.players, c.equipment}), c.buy);
  }
}

TEST(EconomyTest, AHalfBeginsAtTheFirstRoundAndWhenTheSidesSwap) {
  RoundEconomy first{{800, 3 * 850, "", {"a", "b", "c"}}, {800, 3 * 850, "", {"d", "e", "f"}}};
  ClassifyEconomy(nullptr, &first);
  EXPECT_EQ(first.ct.buy, "pistol");
  EXPECT_EQ(first.t.buy, "pistol");

  RoundEconomy second{{300, 3 * 850, "", {"a", "b", "c"}}, {900, 3 * 4000, "", {"d", "e", "f"}}};
  ClassifyEconomy(&first, &second);
  EXPECT_EQ(second.ct.buy, "eco");
  EXPECT_EQ(second.t.buy, "full");

  // Two of three former Ts now play CT: the sides swapped.
  RoundEconomy swapped{{800, 3 * 850, "", {"c", "d", "e"}}, {800, 3 * 850, "", {"a", "b", "f"}}};
  EXPECT_TRUE(SidesSwapped(second, swapped));
  ClassifyEconomy(&second, &swapped);
  EXPECT_EQ(swapped.ct.buy, "pistol");
  EXPECT_EQ(swapped.t.buy, "pistol");
  // One player changing sides is no half.
  RoundEconomy moved{{800, 3 * 850, "", {"a", "b", "d"}}, {800, 3 * 850, "", {"c", "e", "f"}}};
  EXPECT_FALSE(SidesSwapped(second, moved));
  ClassifyEconomy(&second, &moved);
  EXPECT_EQ(moved.ct.buy, "eco");
}

}  // namespace
}  // namespace korvane::replay
