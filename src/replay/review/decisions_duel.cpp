// The duel rules: winning by repositioning (repositionWin), dying
// with a grenade in hand (heldGrenade) and re-engaging the same opponent after
// a short break (repeatDuelDecision).
#include <algorithm>
#include <cmath>

#include "replay/review/decisions.h"
#include "replay/review/findings.h"
#include "replay/review/ops.h"
#include "replay/review/utility_review.h"

namespace korvane::replay {

namespace {

// Hits with zero damage or an empty id still pass here, so RepeatDuelDecision tests those two
// itself.
bool QualifyingHit(const Event& e) { return e.kind == "damage" && OpposingPlayers(e) && IsFirearm(e.weapon); }

}  // namespace

// Compares the bearing from victim to killer at two moments: the first hit, read from the round's
// frames, and the kill, read from the frame passed in. A null first_hit, a non-firearm kill or a
// missing position at either moment gives no finding.
std::optional<Advice> RepositionWin(const RoundData& round, const Frame& frame, const Event& kill,
                                    const Event* first_hit) {
  if (first_hit == nullptr || !IsFirearm(kill.weapon)) return std::nullopt;
  const std::optional<Point> first = PositionBefore(round.frames, kill.actor, first_hit->ms);
  const std::optional<Point> first_enemy = PositionBefore(round.frames, kill.target, first_hit->ms);
  const std::optional<Point> last = PlayerPosition(frame, kill.actor);
  const std::optional<Point> last_enemy = PlayerPosition(frame, kill.target);
  if (!first || !first_enemy || !last || !last_enemy) return std::nullopt;
  // The victim may have shifted at most 220 units, so that a change of bearing comes mainly from
  // the killer's own movement of at least 310.
  if (Distance(*first_enemy, *last_enemy) > 220) return std::nullopt;
  const double moved = Distance(*first, *last);
  if (moved < 310) return std::nullopt;
  // Bearings from the victim to the killer at the first hit and at the kill.
  const double a1 = std::atan2(first->y - first_enemy->y, first->x - first_enemy->x);
  const double a2 = std::atan2(last->y - last_enemy->y, last->x - last_enemy->x);
  // A cosine above 0.71 means the bearings differ by less than about 45 degrees. A 30 degree
  // change gives 0.87 and is rejected, while 90 degrees gives 0 and passes. The cosine also
  // handles the wrap of atan2: 170 and -170 degrees count as 20 apart, not 340.
  if (std::cos(a1 - a2) > 0.71) return std::nullopt;
  return ReviewFinding(
      round, kill, kill.actor, "decision_reset",
      {.title = "受伤后换角度击杀同一对手",
       .evidence = Format("你先受到这名对手的伤害，随后移动约 %.0f 单位，从明显不同的方向完成击杀。", moved),
       .confidence = kConfidenceMedium,
       .action = "对照受伤与还击两帧，复看这次换位怎样改变了接战角度。",
       .note = "角度比较来自双方坐标快照。路径和掩体可以在回放中核对。"},
      {EvidencePoint(*first_hit, "第一次受伤"), EvidencePoint(kill, "换位后击杀")});
}

std::optional<Advice> HeldGrenade(const RoundData& round, const Event& kill, const Event* warning) {
  if (warning == nullptr || kill.ms - warning->ms > 2200) return std::nullopt;
  std::string held;
  // The moments lie more than 110 ms apart, the greatest frame age accepted below, so one frame
  // can't serve two of them. The last stops 1 ms short of the kill to keep out a frame stamped at
  // the kill itself, where the victim may no longer be alive.
  for (std::int64_t moment : {kill.ms - 270, kill.ms - 130, kill.ms - 1}) {
    const Frame* f = FrameBefore(round.frames, moment, 110);
    if (f == nullptr) return std::nullopt;
    const State* victim = AliveEntry(*f, kill.target);
    if (victim == nullptr || UtilityKind(victim->weapon).empty()) return std::nullopt;
    // Changing from one grenade to another between the samples also ends the check, because the
    // evidence text speaks of a single item.
    if (!held.empty() && victim->weapon != held) return std::nullopt;
    held = victim->weapon;
  }
  return ReviewFinding(round, kill, kill.target, "decision_utility_ready",
                       {.title = "受伤后仍持道具时阵亡",
                        .evidence = "你先被同一对手打伤，临近阵亡的三次存活快照记录你正在持有同一种道具。",
                        .confidence = kConfidenceMedium,
                        .action = "查看道具是否已经准备出手，以及当时有无掩护换回主武器。",
                        .note = "证据来自当前手持物品快照。三帧之间的切换、对手是否在视野里需核对回放。"},
                       {EvidencePoint(*warning, "受到枪械伤害"), MomentPoint(kill.ms - 270, "手持道具快照"),
                        EvidencePoint(kill, "同一对手击杀")});
}

// Walks back from the kill to the victim's latest hit on the killer, then on to the killer's
// earlier hit on the victim. With a kill at 10000, a reply at 9400 and a first hit at 7000, the
// gap is 2400 ms and the damage and position tests decide. Needs events ordered by ms.
std::optional<Advice> RepeatDuelDecision(std::size_t kill_index, std::int64_t window_start, const RoundData& round) {
  const Event& kill = round.events[kill_index];
  if (!IsFirearm(kill.weapon)) return std::nullopt;
  const std::int64_t floor = std::max(window_start, kill.ms - 6200);
  const Event* reply = nullptr;
  // The test runs before the decrement, so the walk starts just before the kill, includes index 0
  // and doesn't wrap the unsigned counter.
  for (std::size_t i = kill_index; i-- > 0;) {
    const Event& e = round.events[i];
    if (e.ms < floor) break;
    if (!QualifyingHit(e) || e.id.empty() || e.damage <= 0) continue;
    if (reply == nullptr) {
      // While no reply is known, a qualifying hit by anyone that is older than 1400 ms proves that
      // no recent reply exists.
      if (kill.ms - e.ms > 1400) return std::nullopt;
      if (e.actor == kill.target && e.target == kill.actor) reply = &e;
      continue;
    }
    if (e.actor != kill.actor || e.target != kill.target) continue;
    const std::int64_t gap = reply->ms - e.ms;
    // A killer's hit within 120 ms of the reply is skipped and the search continues. One 121 to
    // 1399 ms before it ends the search, since there was no real break between the exchanges.
    if (gap <= 120) continue;
    if (gap < 1400 || gap > 5000 || e.damage < 15) return std::nullopt;
    const std::optional<Point> before = PositionBefore(round.frames, kill.target, e.ms);
    const std::optional<Point> after = PositionBefore(round.frames, kill.target, reply->ms);
    // Distance ignores height, so the z test is what separates two floors at the same map
    // position.
    if (!before || !after || Distance(*before, *after) > 320 || std::abs(before->z - after->z) > 60) {
      return std::nullopt;
    }
    // The finding is anchored on the reply rather than the kill, so its time and id come from the
    // moment the victim engaged again.
    return ReviewFinding(
        round, *reply, kill.target, "decision_reengage",
        {.title = "短间隔重接同一对手",
         .evidence = Format("你先被这名对手打掉 %d 点生命值，%.1f 秒后在附近打到同一人，随后被其击杀。", e.damage,
                            Seconds(gap)),
         .confidence = kConfidenceMedium,
         .action = "对照两次交火的位置和已有信息，看看有条件时能否换角度、等掩护或与队友一起接战。",
         .note = "证据支持交火顺序和附近的位置。是否主动拉出、双方视线和当时可用的退路需要回看。"},
        {EvidencePoint(e, "第一次受伤"), EvidencePoint(*reply, "还击命中"), EvidencePoint(kill, "同一对手击杀")});
  }
  return std::nullopt;
}

}  // namespace korvane::replay
