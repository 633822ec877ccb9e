// The finding constructor of the round review: the verdict
// table, the decision rule and the catalogue of every finding kind the
// review makes.
//
// Pure; the tables are constants, so everything here is safe to use from any
// thread.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "replay/model/model.h"

namespace korvane::replay {

inline constexpr std::string_view kConfidenceHigh = "高";
inline constexpr std::string_view kConfidenceMedium = "中";

// One entry of the catalogue: the kind, the Part whose rule makes it, and the
// verdict and confidence it is built with (some rules change the verdict or
// `decision` afterwards; see the rule).
struct FindingKind {
  std::string_view kind;
  std::string_view part;
  std::string_view verdict;
  std::string_view confidence;
};

inline constexpr std::array<FindingKind, 24> kFindingKinds = {{
    {"teamkill", "6.1", "negative", kConfidenceHigh},
    {"trade", "6.1", "positive", kConfidenceHigh},
    {"flashed_damage", "6.1", "review", kConfidenceMedium},
    {"team_utility", "6.1", "negative", kConfidenceHigh},
    {"objective", "6.1", "review", kConfidenceHigh},
    {"stop_ready", "6.1", "positive", kConfidenceMedium},
    {"moving", "6.1", "review", kConfidenceMedium},
    {"team_flash", "6.1", "review", kConfidenceHigh},
    {"decision_defuse", "6.8", "negative", kConfidenceHigh},
    {"decision_flash", "6.8", "review", kConfidenceMedium},
    {"support_fire", "6.2", "positive", kConfidenceHigh},
    {"decision_reset", "6.2", "positive", kConfidenceMedium},
    {"decision_utility_ready", "6.2", "review", kConfidenceMedium},
    {"decision_trade_window", "6.2", "review", kConfidenceMedium},
    {"decision_isolated", "6.2", "review", kConfidenceMedium},
    {"decision_carrier", "6.2", "review", kConfidenceMedium},
    {"decision_defuse_ok", "6.8", "positive", kConfidenceHigh},
    {"decision_cover", "6.8", "positive", kConfidenceHigh},
    {"decision_clutch", "6.8", "positive", kConfidenceHigh},
    {"decision_reengage", "6.2", "review", kConfidenceMedium},
    {"flash_effective", "6.3", "positive", kConfidenceHigh},
    {"utility_damage", "6.3", "positive", kConfidenceHigh},
    {"decision_smoke", "6.3", "review", kConfidenceMedium},
    {"spray", "6.4", "review", kConfidenceMedium},
}};

// The default verdict of a kind: the verdict table, "review" for
// every kind not in it.
std::string_view ReviewVerdict(std::string_view kind);

// The kind judges a decision: it begins with "decision_" or is "trade" or
// "support_fire".
bool IsDecisionKind(std::string_view kind);

// The texts of a finding, as the rules pass them to ReviewFinding.
struct FindingTexts {
  std::string title{};
  std::string evidence{};
  std::string_view confidence{};
  std::string action{};
  std::string note{};  // empty when the finding has no note
};

// An Advice about `player` anchored on `anchor`: id "<kind>-<anchor id>-<player>",
// the round's number, the anchor's ms, the default verdict and decision of
// the kind, the texts, the points, and as `event_ids` the non-empty event ids
// of the points in point order.
Advice ReviewFinding(const Round& round, const Event& anchor, const std::string& player, std::string_view kind,
                     FindingTexts texts, std::vector<AdvicePoint> points);

}  // namespace korvane::replay
