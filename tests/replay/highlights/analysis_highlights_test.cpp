// Highlights of one round: which kills make which highlight, the one-tap
// classification at its time limits, multi-kills, quick series and the order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "replay/highlights/analysis_fixtures.h"
#include "replay/highlights/highlights.h"

namespace korvane::replay {
namespace {

using testing::Damage;
using testing::Kill;
using testing::RoundOf;
using testing::Shot;

// Keeps the input order, so comparing the result checks the order of highlights as well as which
// ones exist.
std::vector<std::string> Ids(const std::vector<Highlight>& hs) {
  std::vector<std::string> ids;
  for (const Highlight& h : hs) ids.push_back(h.id);
  return ids;
}

// The result points into `hs` and is valid only as long as that vector lives and is not changed.
const Highlight* Find(const std::vector<Highlight>& hs, const std::string& id) {
  for (const Highlight& h : hs) {
    if (h.id == id) return &h;
  }
  return nullptr;
}

TEST(HighlightsTest, OnlyEnemyKillsCount) {
  struct Case {
    const char* name;
    Event kill;
    bool counts;
  };
  // The refused cases each break one condition: the sides must differ, the killer's side must not
  // be empty, and a victim must exist who is not the killer. "CT" against "SPEC" passes because
  // the sides are only compared, not checked against a list of known names.
  const Case cases[] = {
      {"enemy", Kill("9", 10000, "a", "b"), true},
      {"same side", Kill("9", 10000, "a", "b", "ak-47", false, "T", "T"), false},
      {"empty side", Kill("9", 10000, "a", "b", "ak-47", false, "", "T"), false},
      {"self", Kill("9", 10000, "a", "a"), false},
      {"no victim", Kill("9", 10000, "a", ""), false},
      {"odd side text still differs", Kill("9", 10000, "a", "b", "ak-47", false, "CT", "SPEC"), true},
  };
  for (const Case& c : cases) {
    // The round holds just this kill, so the size is 1 or 0 and no multi-kill or series can add to
    // it.
    const std::vector<Highlight> hs = Highlights(RoundOf({c.kill}));
    EXPECT_EQ(hs.size(), c.counts ? 1u : 0u) << c.name;
    // EXPECT_EQ does not end the test, so the empty check keeps hs[0] valid after a failed count.
    if (c.counts && !hs.empty()) {
      EXPECT_EQ(hs[0].id, "kill-9");
      EXPECT_EQ(hs[0].type, "kill");
      EXPECT_EQ(hs[0].label, "击杀");
      EXPECT_EQ(hs[0].player, "a");
      EXPECT_EQ(hs[0].round, 1);
      EXPECT_EQ(hs[0].evidence, std::vector<std::string>{"9"});
    }
  }
}

// The highlight made for a headshot kill at 10000 ms, next to "kill" (and
// "sniper" for the AWP).
TEST(HighlightsTest, HeadshotClassification) {
  struct Case {
    const char* name;
    std::vector<Event> events;
    std::string id;
    std::string label;
    std::vector<std::string> evidence;
  };
  // For a kill at 10000 a one tap needs a shot with the kill's weapon at 9875 or later; 9874 is
  // too early. A second shot at 9750 or 10150 makes it a plain headshot, while one at 10151 no
  // longer matters. A head hit on the same victim, not before the shot, turns "possible" into
  // confirmed, except for the shotgun. Evidence lists the kill first, then the shot, then the
  // confirming hit.
  const Case cases[] = {
      {"awp one tap confirmed by a head hit",
       {Shot("1", 9900, "a", "awp"), Damage("2", 9950, "a", "b", 120, "awp", true),
        Kill("3", 10000, "a", "b", "awp", true)},
       "one_tap-3",
       "One Tap",
       {"3", "1", "2"}},
      {"two shots in the window",
       {Shot("1", 9750, "a", "awp"), Shot("2", 9900, "a", "awp"), Damage("4", 9950, "a", "b", 120, "awp", true),
        Kill("3", 10000, "a", "b", "awp", true)},
       "headshot-3",
       "爆头",
       {"3"}},
      {"shot 125 ms before, no head hit",
       {Shot("1", 9875, "a"), Damage("2", 9900, "a", "b", 30), Kill("3", 10000, "a", "b", "ak-47", true)},
       "possible_one_tap-3",
       "疑似 One Tap",
       {"3", "1"}},
      {"shot 126 ms before",
       {Shot("1", 9874, "a"), Damage("2", 9900, "a", "b", 100, "ak-47", true),
        Kill("3", 10000, "a", "b", "ak-47", true)},
       "headshot-3",
       "爆头",
       {"3"}},
      {"second shot 150 ms after still nearby",
       {Shot("1", 9900, "a"), Kill("3", 10000, "a", "b", "ak-47", true), Shot("4", 10150, "a")},
       "headshot-3",
       "爆头",
       {"3"}},
      {"shot 151 ms after is not nearby",
       {Shot("1", 9900, "a"), Damage("2", 9900, "a", "b", 100, "ak-47", true),
        Kill("3", 10000, "a", "b", "ak-47", true), Shot("4", 10151, "a")},
       "one_tap-3",
       "One Tap",
       {"3", "1", "2"}},
      {"head hit on someone else does not confirm",
       {Shot("1", 9900, "a"), Damage("2", 9950, "a", "c", 100, "ak-47", true),
        Kill("3", 10000, "a", "b", "ak-47", true)},
       "possible_one_tap-3",
       "疑似 One Tap",
       {"3", "1"}},
      {"head hit before the shot does not confirm",
       {Damage("2", 9850, "a", "b", 100, "ak-47", true), Shot("1", 9900, "a"),
        Kill("3", 10000, "a", "b", "ak-47", true)},
       "possible_one_tap-3",
       "疑似 One Tap",
       {"3", "1"}},
      {"shotgun is never confirmed",
       {Shot("1", 9950, "a", "nova"), Damage("2", 9960, "a", "b", 100, "nova", true),
        Kill("3", 10000, "a", "b", "nova", true)},
       "possible_one_tap-3",
       "疑似 One Tap",
       {"3", "1"}},
      {"knife",
       {Shot("1", 9950, "a", "knife"), Kill("3", 10000, "a", "b", "knife", true)},
       "headshot-3",
       "爆头",
       {"3"}},
      {"shot with another weapon",
       {Shot("1", 9950, "a", "m4a1"), Kill("3", 10000, "a", "b", "ak-47", true)},
       "headshot-3",
       "爆头",
       {"3"}},
  };
  // Each case names the one classification expected. The count below then rules out a second one
  // for the same kill.
  for (const Case& c : cases) {
    const std::vector<Highlight> hs = Highlights(RoundOf(c.events));
    const Highlight* h = Find(hs, c.id);
    // ASSERT is needed because h is dereferenced next; the ids in the message show which
    // classification came out instead.
    ASSERT_NE(h, nullptr) << c.name << ": got " << ::testing::PrintToString(Ids(hs));
    EXPECT_EQ(h->label, c.label) << c.name;
    EXPECT_EQ(h->evidence, c.evidence) << c.name;
    const bool awp = Find(hs, "sniper-3") != nullptr;
    // "kill" plus one headshot classification make 2, and "sniper" makes 3. A kill reported both
    // as headshot and as one tap would raise the count and fail.
    EXPECT_EQ(hs.size(), awp ? 3u : 2u) << c.name;
  }
  const std::vector<Highlight> awp = Highlights(RoundOf(cases[0].events));
  // All three share the anchor 10000, so this is their making order: kill, then sniper, then the
  // classification.
  EXPECT_EQ(Ids(awp), (std::vector<std::string>{"kill-3", "sniper-3", "one_tap-3"}));
  EXPECT_EQ(awp[1].label, "狙杀");
}

TEST(HighlightsTest, MultikillLabelCapsAtFive) {
  EXPECT_EQ(MultikillLabel(3), "3K");
  EXPECT_EQ(MultikillLabel(5), "5K");
  std::vector<Event> kills;
  // Kills 10 s apart lie beyond the 4 s of a quick series, so the six form a multi-kill without
  // also being a rapid one. Ids start at 10, which makes the first kill "10" and the highlight
  // "multikill-10".
  for (int i = 0; i < 6; ++i)
    kills.push_back(Kill(std::to_string(10 + i), 10000 + i * 10000, "a", "v" + std::to_string(i)));
  const std::vector<Highlight> hs = Highlights(RoundOf(kills));
  const Highlight* multi = Find(hs, "multikill-10");
  ASSERT_NE(multi, nullptr);
  EXPECT_EQ(multi->label, "5K");
  // Only the label stops at five; the sixth kill stays in the kills and in the evidence.
  EXPECT_EQ(multi->kills.size(), 6u);
  EXPECT_EQ(multi->evidence, (std::vector<std::string>{"10", "11", "12", "13", "14", "15"}));
  // Two kills are too few for a multi-kill. The returned pointer refers to a temporary vector, so
  // it may only be compared within this expression.
  EXPECT_EQ(Find(Highlights(RoundOf({kills[0], kills[1]})), "multikill-10"), nullptr);
}

TEST(HighlightsTest, QuickSeries) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> at;
    std::vector<std::vector<std::string>> series;  // evidence of each "rapid"
  };
  // The limit runs from the first kill of a series, not from the previous one. With 10000, 13000
  // and 14500 the third kill is 1.5 s after the second but 4.5 s after the first, so it starts a
  // new series; being alone there, it yields no highlight.
  const Case cases[] = {
      {"third kill 4.5 s after the first", {10000, 13000, 14500}, {{"1", "2"}}},
      {"4.0 s is within the limit", {10000, 14000, 14100}, {{"1", "2"}}},
      {"4.001 s is not", {10000, 14001}, {}},
      {"two series", {10000, 11000, 20000, 23000}, {{"1", "2"}, {"3", "4"}}},
      {"a lone kill then a series", {10000, 20000, 21000}, {{"2", "3"}}},
  };
  for (const Case& c : cases) {
    std::vector<Event> events;
    for (std::size_t i = 0; i < c.at.size(); ++i) {
      // Ids count from 1 in time order, so the expected lists can be read against the positions in
      // `at`.
      events.push_back(Kill(std::to_string(i + 1), c.at[i], "a", "v" + std::to_string(i)));
    }
    std::vector<std::vector<std::string>> got;
    for (const Highlight& h : Highlights(RoundOf(events))) {
      // The same kills also produce "kill" highlights, and three or more add a "multikill", so
      // other types are skipped rather than treated as errors.
      if (h.type != "rapid") continue;
      EXPECT_EQ(h.label, "短时间连杀");
      EXPECT_EQ(h.id, "rapid-" + h.evidence.front());
      got.push_back(h.evidence);
    }
    EXPECT_EQ(got, c.series) << c.name;
  }
}

// Highlights come out by anchor; equal anchors keep the making order: per
// kill first, then per player in id byte order, then the clutch.
TEST(HighlightsTest, OrderedByAnchorStably) {
  const std::vector<Event> events = {
      Kill("1", 10000, "b", "t1"), Kill("2", 10000, "a", "t2"), Kill("3", 12000, "b", "t3"),
      Kill("4", 12500, "a", "t4"), Kill("5", 13000, "b", "t5"),
  };
  // Five highlights are anchored at 10000. The kills come first in event order, then player "a"
  // with rapid-2 (10000 and 12500), then "b" with multikill-1 before rapid-1 (10000, 12000,
  // 13000). The kills at 12000, 12500 and 13000 follow by time. Sorting without stability could
  // shuffle the first five.
  EXPECT_EQ(Ids(Highlights(RoundOf(events))), (std::vector<std::string>{"kill-1", "kill-2", "rapid-2", "multikill-1",
                                                                        "rapid-1", "kill-3", "kill-4", "kill-5"}));
}

}  // namespace
}  // namespace korvane::replay
