// ReviewRound over a round with findings of many families: the results are
// sorted, and the same round reviewed on several threads at once gives the
// same results (no shared mutable state).
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "replay/review/review_fixtures.h"

namespace korvane::replay {
namespace {

using namespace testing;  // NOLINT: fixture builders

// Players and times are chosen so that several reviews fire close together, some at the same
// millisecond, which puts the tie-break of the sort to use.
RoundData BusyRound() {
  RoundData round = MakeRound();
  Event flash_throw = Throw("1", 15000, "t1", "flash");
  Event he_throw = Throw("2", 16000, "ct1", "hegrenade");
  // The trails land at 16000 and 17000, the times of the flash and grenade effects below, so that
  // those effects can be tied to their throws.
  round.trails = {MakeTrail(round, flash_throw, 16000, Point{}), MakeTrail(round, he_throw, 17000, Point{})};
  Event begin = BombEvent("20", "c4_defuse_begin", 60000, "ct2");
  // The defuse needs 5000 ms and only 4000 remain, so it is 1000 ms short. This leads to
  // `decision_defuse`.
  begin.defuse_timing = DefuseTiming{.remaining_ms = 4000, .required_ms = 5000};
  // Hit 5 lands 500 ms into ct1's 2000 ms flash and gives `flashed_damage`. Kill 9 answers kill 8
  // after one second and gives `trade`, while kill 10 at the same moment is a teamkill.
  round.events = {flash_throw,
                  he_throw,
                  Flash("3", 16000, "t1", "ct1", 2000),
                  Flash("4", 16000, "t1", "t2", 1300),
                  Damage("5", 16500, "t3", "ct1", 30),
                  Damage("6", 17000, "ct1", "t2", 40, "hegrenade"),
                  Damage("7", 17000, "ct1", "ct3", 12, "hegrenade"),
                  Kill("8", 20000, "t1", "ct3"),
                  Kill("9", 21000, "ct2", "t1"),
                  Kill("10", 21000, "ct2", "ct4"),
                  begin};
  return round;
}

TEST(ReviewRound, BusyRoundIsSorted) {
  RoundReview r = ReviewRound({}, BusyRound());
  // `teamkill` precedes `trade` although its event comes later in the list: the times are equal,
  // so the ids decide, and "teamkill-10-ct2" sorts before "trade-9-ct2".
  EXPECT_EQ(Kinds(r.findings),
            (std::vector<std::string>{"flash_effective", "team_flash", "utility_damage", "flashed_damage",
                                      "team_utility", "teamkill", "trade", "decision_defuse"}));
  EXPECT_TRUE(std::is_sorted(r.findings.begin(), r.findings.end(), [](const Advice& a, const Advice& b) {
    return a.ms != b.ms ? a.ms < b.ms : a.id < b.id;
  }));
  // Confidence is passed in by the code that builds each finding, so it could drift from the
  // catalogue. This loop ties the two together.
  for (const Advice& a : r.findings) {
    auto k = std::find_if(kFindingKinds.begin(), kFindingKinds.end(),
                          [&](const FindingKind& entry) { return entry.kind == a.kind; });
    ASSERT_NE(k, kFindingKinds.end()) << a.kind;
    EXPECT_EQ(a.confidence, k->confidence) << a.kind;
  }
  ASSERT_EQ(r.throws.size(), 2u);
  // Each grenade affected an opponent and a teammate, and both throws come out as "review".
  EXPECT_EQ(r.throws[0].verdict, "review");
  EXPECT_EQ(r.throws[1].verdict, "review");
}

TEST(ReviewRound, ConcurrentReviewsAgree) {
  const RoundData round = BusyRound();
  const RoundReview expected = ReviewRound({}, round);
  std::vector<std::thread> threads;
  // One slot per thread, allocated before any thread starts, so the counters need neither a lock
  // nor atomics.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop goes on changing it. The rest is captured by
    // reference and has to outlive the threads.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        RoundReview r = ReviewRound({}, round);
        if (r.findings != expected.findings || r.throws != expected.throws || r.openings != expected.openings) {
          ++mismatches[static_cast<std::size_t>(t)];
        }
      }
    });
  }
  // Joining comes before the counters are read, which orders the threads' writes before the check.
  // Destroying a thread that is still joinable would end the program.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches, (std::vector<int>{0, 0, 0, 0}));
}

}  // namespace
}  // namespace korvane::replay
