/*
 * Plans clips in two stages. Enemy kills are first grouped into time-ordered lanes, one per round
 * and player, and the selected ids are checked against them. Each id is then widened to a run of
 * kills, padded and turned into a Clip. Both stages share one Plan, which must be filled and
 * checked before the first clip is built, because the later steps look up rounds and lanes without
 * checking again.
 */
#include "replay/highlights/clips.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "replay/review/ops.h"
#include "replay/highlights/ticks.h"
#include "replay/highlights/smart_clip.h"

namespace korvane::replay {
namespace {


// A fixed `after` still shows this much of the aftermath.
constexpr std::int64_t kMinAfterMs = 100;
// A victim's clip stops soon after the death: the dead player has nothing
// more to show.
constexpr std::int64_t kVictimTailMs = 750;

using LaneKey = std::pair<int, std::string>;  // (round, killer or victim)
using Lane = std::vector<const Event*>;       // enemy kills in time order

struct IndexedKill {
  const Lane* lane = nullptr;
  std::size_t position = 0;
};

// Lookup tables for one PlanClips call. Rounds and lanes point into the caller's vectors, which
// must outlive the plan, and kills point into this plan's own lanes, so a copy would still refer
// to the original.
struct Plan {
  std::map<int, const Round*> rounds;
  std::map<LaneKey, Lane> lanes;
  std::map<std::string, IndexedKill> kills;
  std::set<std::string> selected;
  std::map<int, std::vector<Event>> timelines;  // smart padding only, filled on first use
};

Status Refuse(const char* message) { return Status::InvalidArgument(message); }

void BuildLanes(const std::vector<Event>& events, bool victim, Plan& plan) {
  for (const Event& e : events) {
    if (IsEnemyKill(e)) plan.lanes[{e.round, victim ? e.target : e.actor}].push_back(&e);
  }
  // Positions are recorded only after sorting, or they would name the wrong kills. Lane addresses
  // stay valid because map nodes do not move.
  for (auto& [key, lane] : plan.lanes) {
    std::stable_sort(lane.begin(), lane.end(), [](const Event* a, const Event* b) { return a->ms < b->ms; });
    for (std::size_t i = 0; i < lane.size(); ++i) plan.kills.emplace(lane[i]->id, IndexedKill{&lane, i});
  }
}

// All given events of one round, stably ordered by time.
std::vector<Event> Timeline(const std::vector<Event>& events, int round) {
  std::vector<Event> out;
  for (const Event& e : events) {
    if (e.round == round) out.push_back(e);
  }
  std::stable_sort(out.begin(), out.end(), [](const Event& a, const Event& b) { return a.ms < b.ms; });
  return out;
}

// Both ends are inclusive; a single kill has first equal to last.
struct Run {
  const Lane* lane = nullptr;
  std::size_t first = 0;
  std::size_t last = 0;
};

// Where the neighbouring kills of the lane leave room for the run: up to the
// midpoint towards each neighbour (the earlier one's side keeps the midpoint).
std::pair<std::int64_t, std::int64_t> LaneBounds(const Round& round, const Run& run, bool victim) {
  const Lane& lane = *run.lane;
  const Event& first = *lane[run.first];
  const Event& last = *lane[run.last];
  std::int64_t lower = round.start;
  // Kills at the same ms are stepped over, since they leave no gap to split. For kills at 10000
  // and 13001, the earlier clip may run to 11500 and the later one starts at 11501 or after, so
  // the two do not overlap.
  for (std::size_t i = run.first; i-- > 0;) {
    if (lane[i]->ms < first.ms) {
      lower = std::max(lower, lane[i]->ms + (first.ms - lane[i]->ms) / 2 + 1);
      break;
    }
  }
  std::int64_t upper = round.end;
  for (std::size_t i = run.last + 1; i < lane.size(); ++i) {
    if (lane[i]->ms > last.ms) {
      upper = std::min(upper, last.ms + (lane[i]->ms - last.ms) / 2);
      break;
    }
  }
  if (victim) upper = std::min(upper, last.ms + kVictimTailMs);
  return {lower, upper};
}

Result<Clip> ClipOf(Plan& plan, const std::vector<Event>& events, const Run& run, double tick_rate,
                    const ClipPlanOptions& options) {
  const Event& first = *(*run.lane)[run.first];
  const Event& last = *(*run.lane)[run.last];
  // The lookup cannot throw, because PlanClips has already refused kills of unknown rounds.
  const Round& round = *plan.rounds.at(first.round);
  auto [lower, upper] = LaneBounds(round, run, options.victim);

  ClipBounds bounds;
  if (options.smart) {
    // A first kill after freeze time never opens on the freeze time.
    const std::int64_t lower_smart = first.ms >= round.live && lower < round.live ? round.live : lower;
    // Several runs may fall in one round, so its sorted timeline is built once and reused.
    auto timeline = plan.timelines.find(first.round);
    if (timeline == plan.timelines.end()) {
      timeline = plan.timelines.emplace(first.round, Timeline(events, first.round)).first;
    }
    bounds = SmartClipBounds(timeline->second, lower_smart, upper, first, last);
  } else {
    bounds = ClipBounds{std::max(lower, first.ms - options.before_ms),
                        std::min(last.ms + std::max(options.after_ms, kMinAfterMs), upper)};
  }
  // Bounds can cross when a kill lies outside its round: a kill at 50000 in a round ending at
  // 45000, with 2000 ms before it, gives 48000 to 45000.
  if (bounds.start >= bounds.end) return Refuse(kClipEmptyRange);

  Clip clip;
  clip.player = options.victim ? first.target : first.actor;
  clip.round = first.round;
  clip.start = bounds.start;
  clip.end = bounds.end;
  // Each end is converted relative to the recorded tick of its own kill, the start from the first
  // and the end from the last. Padding that would reach before tick 0 is cut there.
  clip.start_tick = std::max<std::int64_t>(0, analysis::TicksFloor(clip.start - first.ms, tick_rate) + first.tick);
  clip.end_tick = analysis::TicksCeil(clip.end - last.ms, tick_rate) + last.tick;
  for (std::size_t i = run.first; i <= run.last; ++i) clip.kill_ids.push_back((*run.lane)[i]->id);
  if (options.victim) clip.perspective = "victim";
  return clip;
}

// Widens a kill to its selected neighbours; an unselected kill breaks the run. In a lane a, b, c,
// d with a, b and d selected, b yields a to b and d stays alone. Needs the complete selection in
// the plan.
Run RunOf(const Plan& plan, const IndexedKill& kill, bool continuous) {
  Run run{kill.lane, kill.position, kill.position};
  if (!continuous) return run;
  const Lane& lane = *kill.lane;
  while (run.first > 0 && plan.selected.count(lane[run.first - 1]->id)) --run.first;
  while (run.last + 1 < lane.size() && plan.selected.count(lane[run.last + 1]->id)) ++run.last;
  return run;
}

}  // namespace

Result<std::vector<Clip>> PlanClips(const std::vector<Round>& rounds, const std::vector<Event>& events,
                                    const std::vector<std::string>& ids, double tick_rate,
                                    const ClipPlanOptions& options) {
  if (ids.empty() || ids.size() > kClipMaxKills || options.before_ms < 0 || options.before_ms > kClipMaxPaddingMs ||
      options.after_ms < 0 || options.after_ms > kClipMaxPaddingMs) {
    return Refuse(kClipSelectionInvalid);
  }
  if (!Finite(tick_rate) || tick_rate <= 0) return Refuse(kClipTickRateMissing);

  Plan plan;
  for (const Round& r : rounds) plan.rounds.emplace(r.number, &r);
  BuildLanes(events, options.victim, plan);
  // The whole selection is recorded before any run is built, since RunOf reads it. The lane's
  // first kill can stand for the round because a lane holds kills of one round only.
  for (const std::string& id : ids) {
    auto kill = plan.kills.find(id);
    if (kill == plan.kills.end() || !plan.rounds.count((*kill->second.lane)[0]->round) ||
        !plan.selected.insert(id).second) {
      return Refuse(kClipKillsInvalid);
    }
  }

  std::vector<Clip> clips;
  std::set<const Event*> run_starts;
  for (const std::string& id : ids) {
    const Run run = RunOf(plan, plan.kills.at(id), options.continuous);
    // In continuous mode every id of a run leads to the same first kill, so only the first such id
    // makes a clip. Selecting b and then its neighbour a gives one clip, placed where b was.
    if (!run_starts.insert((*run.lane)[run.first]).second) continue;
    Result<Clip> clip = ClipOf(plan, events, run, tick_rate, options);
    if (!clip.ok()) return clip.status();
    clips.push_back(std::move(*clip));
  }
  return clips;
}

Result<std::vector<Clip>> PlanHighlightClips(const std::vector<Round>& rounds, const std::vector<Event>& events,
                                             const std::vector<std::string>& ids, double tick_rate,
                                             std::int64_t before_ms, std::int64_t after_ms, bool continuous) {
  return PlanClips(rounds, events, ids, tick_rate, ClipPlanOptions{before_ms, after_ms, continuous, false, false});
}

// The zero paddings merely satisfy the range check; smart bounds do not read them.
Result<std::vector<Clip>> PlanSmartHighlightClips(const std::vector<Round>& rounds,
                                                  const std::vector<Event>& events,
                                                  const std::vector<std::string>& ids, double tick_rate,
                                                  bool continuous) {
  return PlanClips(rounds, events, ids, tick_rate, ClipPlanOptions{0, 0, continuous, true, false});
}

// Continuous is fixed to false, so neighbouring deaths are not merged. The paddings are
// range-checked even when smart leaves them unused.
Result<std::vector<Clip>> PlanVictimHighlightClips(const std::vector<Round>& rounds,
                                                   const std::vector<Event>& events,
                                                   const std::vector<std::string>& ids, double tick_rate,
                                                   std::int64_t before_ms, std::int64_t after_ms, bool smart) {
  return PlanClips(rounds, events, ids, tick_rate, ClipPlanOptions{before_ms, after_ms, false, smart, true});
}

}  // namespace korvane::replay
