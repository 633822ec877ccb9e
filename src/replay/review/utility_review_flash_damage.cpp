// flashUse and damageUse: judge a flash by whom it blinded and
// whether the team followed up, and an HE grenade or a fire by whom it hurt.
#include <algorithm>
#include <set>
#include <string>

#include "replay/review/bomb_flash_clutch.h"
#include "replay/review/findings.h"
#include "replay/review/ops.h"
#include "replay/review/rules.h"
#include "replay/review/utility_review.h"

namespace korvane::replay {

namespace {

// The first kill or damage (> 7) of the blinded opponent by the thrower's side
// from 80 ms after the blinding to the end of its blindness (at most 1.75 s).
const Event* FollowUp(const Event& t, const Event& throw_event, std::int64_t window_end, const RoundData& round) {
  // A blinding at 20000 lasting 2400 ms is searched from 20080 to 21750; one lasting 900 ms only
  // to 20900. The review window can cut this shorter.
  const std::int64_t last = std::min(t.ms + std::min<std::int64_t>(t.flash_ms, 1750), window_end);
  for (std::size_t i = FirstEventAtOrAfter(round.events, t.ms + 80);
       i < round.events.size() && round.events[i].ms <= last; ++i) {
    const Event& x = round.events[i];
    // Any player of the thrower's side may make the follow-up, the thrower included, but it has to
    // be a firearm hit on this same blinded opponent.
    if (x.target == t.target && x.side == throw_event.side && OpposingPlayers(x) && IsFirearm(x.weapon) &&
        (x.kind == "kill" || (x.kind == "damage" && x.damage > 7))) {
      return &x;
    }
  }
  return nullptr;
}

Advice FlashEffectiveFinding(const RoundData& round, const UtilityUse& use, const Event& lead, const Event* follow_up) {
  const Event& th = use.throw_event;
  std::string evidence = Format("这颗闪光让 %d 名对手受闪至少约 0.8 秒。", use.enemy_flashes);
  if (follow_up != nullptr) {
    evidence += Format("其中一人受闪 %.1f 秒后被你方打中。", Seconds(follow_up->ms - lead.ms));
  }
  if (use.team_flashes > 0) evidence += Format("同时影响了 %d 名队友。", use.team_flashes);
  std::vector<AdvicePoint> points{EvidencePoint(th, "投掷闪光"), OtherPlayerPoint(lead, "对手受闪", lead.target)};
  if (follow_up != nullptr) points.push_back(OtherPlayerPoint(*follow_up, "己方跟进", follow_up->actor));
  Advice a = ReviewFinding(round, th, th.actor, "flash_effective",
                           {.title = use.team_flashes > 0 ? "闪光同时影响双方" : "闪光命中对手",
                            .evidence = std::move(evidence),
                            .confidence = kConfidenceHigh,
                            .action = "回看投掷落点和己方拉出的时机。",
                            .note = "记录时长包含致盲衰减，跟进伤害按同一目标和时间匹配。"},
                           std::move(points));
  a.verdict = use.verdict;
  // Marked as a decision only when the team followed up and no teammate was blinded, since a
  // blinded teammate turns the verdict into "review".
  a.decision = follow_up != nullptr && use.verdict == "positive";
  return a;
}

}  // namespace

std::vector<Advice> FlashUse(UtilityUse& use, std::int64_t window_end, const RoundData& round) {
  if (use.touches.empty()) return {};
  // Sets count a player once, even if the flash has several events for the same target.
  std::set<std::string> teammates;
  std::set<std::string> opponents;
  std::int64_t longest_team = 0;
  const Event* lead = nullptr;
  const Event* follow_up = nullptr;
  for (const Event& t : use.touches) {
    if (Teammates(t)) {
      teammates.insert(t.target);
      longest_team = std::max(longest_team, t.flash_ms);
      continue;
    }
    // Attribution admits only events between opponents or teammates, so a touch that is not on a
    // teammate is on an opponent.
    opponents.insert(t.target);
    if (lead == nullptr) lead = &t;
    if (follow_up == nullptr) {
      follow_up = FollowUp(t, use.throw_event, window_end, round);
      if (follow_up != nullptr) {
        // The lead moves from the first blinded opponent to the one who was hit, so the evidence
        // measures the delay from that player's own blinding. The search then stops, which keeps
        // the follow-up count at 0 or 1.
        lead = &t;
        use.follow_ups = 1;
      }
    }
  }
  use.enemy_flashes = static_cast<int>(opponents.size());
  use.team_flashes = static_cast<int>(teammates.size());

  std::vector<Advice> out;
  if (!opponents.empty()) {
    // The verdict and both flash counts have to be set before the finding is built, because it
    // copies them into its text and fields.
    use.verdict = teammates.empty() ? "positive" : "review";
    out.push_back(FlashEffectiveFinding(round, use, *lead, follow_up));
  }
  std::optional<Advice> team = TeamFlashFinding(round, use.touches);
  if (team) {
    // The throw is negative only if it blinded nobody but teammates and one of them for at least
    // 1200 ms: a longest team flash of 1500 is negative, 900 is "review".
    if (!opponents.empty() || longest_team < 1200) {
      use.verdict = "review";
    } else {
      use.verdict = "negative";
      team->verdict = "negative";
      team->decision = true;
    }
    // Puts the throw at the head of both lists, ahead of what the team flash finding recorded.
    team->points.insert(team->points.begin(), EvidencePoint(use.throw_event, "投掷闪光"));
    team->event_ids.insert(team->event_ids.begin(), use.throw_event.id);
    out.push_back(FlashTimingDecision(use.touches, round, std::move(*team)));
  }
  return out;
}

std::vector<Advice> DamageUse(const RoundData& round, UtilityUse& use) {
  const Event* enemy_hit = nullptr;
  const Event* team_hit = nullptr;
  for (const Event& t : use.touches) {
    if (OpposingPlayers(t)) {
      use.enemy_damage += t.damage;
      if (enemy_hit == nullptr) enemy_hit = &t;
    } else if (Teammates(t)) {
      use.team_damage += t.damage;
      if (team_hit == nullptr) team_hit = &t;
    }
  }
  if (use.enemy_damage == 0 && use.team_damage == 0) return {};
  // Enemy and team damage of 40 and 0 give "positive", 0 and 10 "negative", 0 and 9 or 40 and 5
  // "review".
  use.verdict = "review";
  if (use.enemy_damage > 0 && use.team_damage == 0) use.verdict = "positive";
  if (use.enemy_damage == 0 && use.team_damage >= 10) use.verdict = "negative";
  // The verdict is already stored on the use, so the throw still counts as negative although no
  // finding is returned. Only fires go on from here with a negative verdict.
  if (use.kind == "hegrenade" && use.verdict == "negative") return {};

  const Event& th = use.throw_event;
  std::vector<AdvicePoint> points{EvidencePoint(th, "投掷")};
  if (enemy_hit != nullptr) points.push_back(OtherPlayerPoint(*enemy_hit, "对手受伤", enemy_hit->target));
  if (team_hit != nullptr) points.push_back(OtherPlayerPoint(*team_hit, "队友受伤", team_hit->target));
  // Some damage was summed, so there is at least one touch. The comparison below is by address: it
  // asks whether the last touch is the very event already shown, not one with equal values.
  const Event& last = use.touches.back();
  if (&last != enemy_hit && &last != team_hit) points.push_back(OtherPlayerPoint(last, "末次伤害", last.target));

  const std::string word = use.kind == "fire" ? "燃烧道具" : "高爆手雷";
  Advice a = ReviewFinding(
      round, th, th.actor, "utility_damage",
      {.title = word + (use.verdict == "negative" ? "伤到队友" : "造成伤害"),
       .evidence = Format("关联到这次投掷的伤害为对敌 %lld HP、对队友 %lld HP。", static_cast<long long>(use.enemy_damage),
                        static_cast<long long>(use.team_damage)),
       .confidence = kConfidenceHigh,
       .action = "回看落点、敌人被迫移动的方向和队友推进路线。",
       .note = "只计可关联的生命值伤害。燃烧道具的区域封锁作用需结合回放。"},
      std::move(points));
  a.verdict = use.verdict;
  a.decision = use.verdict == "negative";
  std::vector<Advice> out;
  out.push_back(std::move(a));
  return out;
}

}  // namespace korvane::replay
