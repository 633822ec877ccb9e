// Findings made by the event walk of the round review and the team flash
// finding. The texts are shown to users and must stay exact.
#include "replay/review/rules.h"

#include <algorithm>
#include <set>

#include "replay/review/findings.h"
#include "replay/review/ops.h"

namespace korvane::replay {

// The finding is about the killer, not the teammate who died. It doesn't check the sides itself;
// OnKill calls it after Teammates has passed.
Advice TeamkillFinding(const Round& round, const Event& kill) {
  return ReviewFinding(round, kill, kill.actor, "teamkill",
                       {.title = "队伤直接导致队友阵亡",
                        .evidence = "Demo 的击杀事件记录了你和阵亡队友，并确认双方属于同一阵营。",
                        .confidence = kConfidenceHigh,
                        .action = "回看片段里的队友位置、交叉枪线和出枪方向，进点前先约定谁先过枪线。"},
                       {EvidencePoint(kill, "队友阵亡")});
}

// Here prior is the opponent's kill of a teammate and kill is the player's answer to it. The time
// limit and the side test belong to OnKill, and this function just reports the gap: 1500 ms
// appears as 1.5 seconds.
Advice TradeFinding(const Round& round, const Event& prior, const Event& kill) {
  return ReviewFinding(
      round, kill, kill.actor, "trade",
      {.title = "队友倒下后完成补枪",
       .evidence = Format("队友被该对手击杀后，你在 %.1f 秒内击杀了同一对手。", Seconds(kill.ms - prior.ms)),
       .confidence = kConfidenceHigh,
       .action = "回看你与队友的架枪位置和出枪间隔，把这次能接上的站位用于同类场景。"},
      {EvidencePoint(prior, "队友阵亡"), EvidencePoint(kill, "补枪击杀")});
}

// Anchored on the damage and written for the player who took it, so the finding sorts by the hit
// rather than by the flash. A flash of 2500 ms followed by damage 800 ms later reads as 2.5 and
// 0.8 seconds.
Advice FlashedDamageFinding(const Round& round, const Event& flash, const Event& damage) {
  return ReviewFinding(round, damage, damage.target, "flashed_damage",
                       {.title = "受闪后受到枪械伤害",
                        .evidence = Format("敌方闪光记录约 %.1f 秒，%.1f 秒后你受到 %d 点生命值伤害。",
                                           Seconds(flash.flash_ms), Seconds(damage.ms - flash.ms), damage.damage),
                        .confidence = kConfidenceMedium,
                        .action = "回看受闪前的位置，检查能否先退回掩体或和队友约定背闪。",
                        .note = "闪光时长包含衰减阶段，Demo 只提供事件时间和受伤记录。"},
                       {EvidencePoint(flash, "受到闪光"), EvidencePoint(damage, "受到伤害")});
}

Advice TeamUtilityFinding(const Round& round, const Event& damage) {
  Advice a = ReviewFinding(round, damage, damage.actor, "team_utility",
                           {.title = "高爆手雷伤到队友",
                            .evidence = Format("这次高爆手雷对队友造成 %d 点生命值伤害。", damage.damage),
                            .confidence = kConfidenceHigh,
                            .action = "回看手雷爆点和队友的推进方向，下次投掷前确认队友离开的路线。"},
                           {EvidencePoint(damage, "手雷伤害")});
  // IsDecisionKind is false for "team_utility", so the flag has to be set by hand after
  // construction.
  a.decision = true;
  return a;
}

// Takes a matched pair, which OnBombAbort ensures by comparing the kinds. Anchoring on the abort
// gives separate ids to repeated interruptions by one player, as long as the abort events have
// different ids.
Advice ObjectiveFinding(const Round& round, const Event& begin, const Event& abort) {
  // Any kind other than the defuse abort is worded as a plant. The word is reused in the title,
  // the evidence and both point labels.
  const std::string word = abort.kind == "c4_defuse_abort" ? "拆包" : "下包";
  return ReviewFinding(
      round, abort, abort.actor, "objective",
      {.title = word + "中断",
       .evidence = Format("Demo 记录到开始%s，%.1f 秒后中断。", word.c_str(), Seconds(abort.ms - begin.ms)),
       .confidence = kConfidenceHigh,
       .action = "回看当时的时间、掩护和站位，确认这是主动骗包，还是需要队友协助。",
       .note = "事件记录了中断和时间。"},
      {EvidencePoint(begin, "开始" + word), EvidencePoint(abort, word + "中断")});
}

// Makes one finding for a whole group of flash events, anchored on the first that hit a teammate
// and written for its thrower. The order of the group therefore decides the anchor and the order
// of the points.
std::optional<Advice> TeamFlashFinding(const Round& round, const std::vector<Event>& group) {
  const Event* anchor = nullptr;
  std::int64_t longest = 0;
  std::vector<std::string> teammates;
  std::set<std::string> opponents;
  std::vector<AdvicePoint> points;
  for (const Event& e : group) {
    if (!Teammates(e)) {
      opponents.insert(e.target);
      continue;
    }
    if (anchor == nullptr) anchor = &e;
    // Runs before the duplicate test, so a second event for the same teammate can still raise the
    // longest duration.
    longest = std::max(longest, e.flash_ms);
    // A teammate listed twice is counted once and gets one point, taken from the first event.
    if (std::find(teammates.begin(), teammates.end(), e.target) == teammates.end()) {
      teammates.push_back(e.target);
      // The label number is the current point count plus one, which works because the loop adds
      // nothing but teammate points. Two teammates get the numbers 1 and 2.
      points.push_back(OtherPlayerPoint(e, Format("队友 %d 受闪", static_cast<int>(points.size()) + 1), e.target));
    }
  }
  // A group that reached no teammate gives no finding, whatever else it contains.
  if (anchor == nullptr) return std::nullopt;

  std::string evidence = Format("同一时刻有 %d 名队友受到这次闪光的影响，记录最长约 %.1f 秒。",
                                static_cast<int>(teammates.size()), Seconds(longest));
  if (!opponents.empty()) {
    evidence += Format("同一时刻也记录到 %d 名敌方选手受闪。", static_cast<int>(opponents.size()));
    auto enemy = std::find_if(group.begin(), group.end(),
                              [&](const Event& e) { return opponents.count(e.target) > 0 && OpposingPlayers(e); });
    // At most one enemy point is added, and it follows the teammate points, which leaves their
    // numbering untouched.
    if (enemy != group.end()) points.push_back(EvidencePoint(*enemy, "敌方受闪"));
  }
  return ReviewFinding(round, *anchor, anchor->actor, "team_flash",
                       {.title = "闪光影响了队友",
                        .evidence = std::move(evidence),
                        .confidence = kConfidenceHigh,
                        .action = "投掷前报点，和队友约定背闪与拉出的时机。",
                        .note = "闪光时长包含衰减阶段。"},
                       std::move(points));
}

}  // namespace korvane::replay
