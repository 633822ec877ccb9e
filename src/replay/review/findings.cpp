/*
 * Builds the Advice records that the review rules return. A rule supplies the kind, texts and
 * evidence points, and ReviewFinding derives the id, the default verdict and the decision flag
 * through the two lookups above it. The result is returned by value, so a rule can still adjust it
 * before handing it on.
 */
#include "replay/review/findings.h"

#include <utility>

namespace korvane::replay {

namespace {

struct VerdictEntry {
  std::string_view kind;
  std::string_view verdict;
};

// The verdict table; a constant, so rounds can be reviewed
// concurrently.
constexpr VerdictEntry kReviewVerdicts[] = {
    {"trade", "positive"},           {"support_fire", "positive"},
    {"decision_clutch", "positive"}, {"decision_defuse_ok", "positive"},
    {"decision_cover", "positive"},  {"flash_effective", "positive"},
    {"utility_damage", "positive"},  {"stop_ready", "positive"},
    {"decision_reset", "positive"},  {"teamkill", "negative"},
    {"team_utility", "negative"},    {"decision_defuse", "negative"},
};

}  // namespace

std::string_view ReviewVerdict(std::string_view kind) {
  for (const VerdictEntry& entry : kReviewVerdicts) {
    if (entry.kind == kind) return entry.verdict;
  }
  return "review";
}

bool IsDecisionKind(std::string_view kind) {
  // This test is independent of the verdict table, so a kind can have a fixed verdict and still
  // not count as a decision, as "teamkill" does.
  return kind.starts_with("decision_") || kind == "trade" || kind == "support_fire";
}

Advice ReviewFinding(const Round& round, const Event& anchor, const std::string& player, std::string_view kind,
                     FindingTexts texts, std::vector<AdvicePoint> points) {
  Advice a;
  // The same kind, anchor and player give the same id: kind "trade", event "e7" and player "p2"
  // always make "trade-e7-p2".
  a.id = std::string(kind) + "-" + anchor.id + "-" + player;
  a.player = player;
  a.round = round.number;
  a.ms = anchor.ms;
  a.kind = std::string(kind);
  a.verdict = std::string(ReviewVerdict(kind));
  a.decision = IsDecisionKind(kind);
  a.title = std::move(texts.title);
  a.evidence = std::move(texts.evidence);
  a.confidence = std::string(texts.confidence);
  a.action = std::move(texts.action);
  a.note = std::move(texts.note);
  for (const AdvicePoint& p : points) {
    // Points built from a frame moment have no event id. They stay in the points but add nothing
    // to event_ids.
    if (!p.event_id.empty()) a.event_ids.push_back(p.event_id);
  }
  a.points = std::move(points);
  return a;
}

}  // namespace korvane::replay
