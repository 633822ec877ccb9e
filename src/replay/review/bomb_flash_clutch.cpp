// The decision rules. The texts are shown to users and must stay exact.
#include "replay/review/bomb_flash_clutch.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "replay/review/findings.h"
#include "replay/review/ops.h"

namespace korvane::replay {

std::optional<Advice> DefuseDecision(const Round& round, const Event& e) {
  if (e.kind != "c4_defuse_begin" || e.actor.empty() || e.side != "CT" || !e.defuse_timing) return std::nullopt;
  const DefuseTiming& t = *e.defuse_timing;
  if (t.remaining_ms <= 0 || t.required_ms - t.remaining_ms < 350) return std::nullopt;
  return ReviewFinding(round, e, e.actor, "decision_defuse",
                       {.title = "开始拆包时已来不及",
                        .evidence = Format("开始拆包时，C4 距离爆炸约 %.1f 秒，这次拆包需要约 %.1f 秒。",
                                           Seconds(t.remaining_ms), Seconds(t.required_ms)),
                        .confidence = kConfidenceHigh,
                        .action = "回看进点和确认掩体的时间。下次根据爆炸倒计时判断是否还能拆包，或是否该撤离保枪。",
                        .note = "时间取自 Demo 中的 C4 引爆和拆包计时。若是故意点包引敌，可以回看实际目的。"},
                       {EvidencePoint(e, "开始拆包")});
}

namespace {

// The first enemy kill by a teammate of the bomb handler near the bomb, from
// 500 ms before the action began to its completion.
const Event* CoverKill(std::int64_t window_start, const RoundData& round, const Event& done, const Event& begin) {
  if (!done.position) return nullptr;
  for (std::size_t i = FirstEventAtOrAfter(round.events, std::max(window_start, begin.ms - 500));
       i < round.events.size() && round.events[i].ms <= done.ms; ++i) {
    const Event& k = round.events[i];
    if (IsEnemyKill(k) && k.side == done.side && k.actor != done.actor && k.position &&
        Distance(*k.position, *done.position) <= 580 && std::abs(k.position->z - done.position->z) <= 100) {
      return &k;
    }
  }
  return nullptr;
}

}  // namespace

std::vector<Advice> ObjectiveDecisions(std::int64_t window_start, const RoundData& round, const Event& done,
                                       const Event& begin) {
  if (begin.id.empty() || done.actor.empty() || !KnownSide(done.side)) return {};
  if (done.kind == "c4_defused" && begin.kind == "c4_defuse_begin" && begin.defuse_timing) {
    const std::int64_t margin = begin.defuse_timing->remaining_ms - begin.defuse_timing->required_ms;
    if (margin >= 0 && margin <= 3000) {
      return {ReviewFinding(
          round, done, done.actor, "decision_defuse_ok",
          {.title = "紧迫时间内完成拆包",
           .evidence = Format("开始拆包时，预计只剩 %.1f 秒余量，Demo 随后记录了拆包完成。", Seconds(margin)),
           .confidence = kConfidenceHigh,
           .action = "回看确认时间、保护位和决定开始拆包的时机。",
           .note = "拆包时间基于本次 Demo 的计时数据。"},
          {EvidencePoint(begin, "开始拆包"), EvidencePoint(done, "拆包完成")})};
    }
  }
  if (done.kind != "c4_planted" && done.kind != "c4_defused") return {};
  const Event* k = CoverKill(window_start, round, done, begin);
  if (k == nullptr) return {};
  return {ReviewFinding(round, *k, k->actor, "decision_cover",
                        {.title = "C4 操作时清掉附近的对手",
                         .evidence = "队友操作 C4 前后，你击杀了包点附近的一名对手，队友随后完成操作。",
                         .confidence = kConfidenceHigh,
                         .action = "复看架点和包点位置，确认怎样分工可以继续保护操作 C4 的队友。",
                         .note = "证据包含同一时段的击杀、距离和 C4 完成事件。"},
                        {OtherPlayerPoint(begin, "队友开始操作", done.actor), EvidencePoint(*k, "清理包点附近对手"),
                         OtherPlayerPoint(done, "队友完成操作", done.actor)})};
}

namespace {

// Converts `finding` with the hit `h` on the teammate flashed by `f`, and the
// kill of that teammate in the same window when there is one.
void ConvertToFlashDecision(const Event& f, const Event& h, const Event* death, Advice& finding) {
  finding.id = "decision_flash-" + f.id + "-" + f.actor;
  finding.kind = "decision_flash";
  finding.decision = true;
  finding.title = "己方闪光与队友接战时机";
  finding.confidence = std::string(kConfidenceMedium);
  finding.evidence += Format("其中一名队友在受闪 %.1f 秒后受到 %d 点敌方枪械伤害。", Seconds(h.ms - f.ms), h.damage);
  finding.note = "事件记录了受闪与受伤的顺序。闪光时长包含衰减，实际视野和接战原因需要回看。";
  finding.action = "从投掷者和受闪队友的视角对照报闪、背闪和拉出时机，再判断这颗闪应提前还是延后。";
  finding.event_ids.push_back(h.id);
  finding.points.push_back(OtherPlayerPoint(h, "受闪队友受到伤害", h.target));
  if (death == nullptr) return;
  finding.title = "己方闪光后队友阵亡";
  finding.evidence += "该队友在同一受闪时间窗口内被敌方击杀。";
  finding.event_ids.push_back(death->id);
  finding.points.push_back(OtherPlayerPoint(*death, "受闪队友阵亡", death->target));
}

}  // namespace

Advice FlashTimingDecision(const std::vector<Event>& group, const RoundData& round, Advice finding) {
  const std::vector<Event>& events = round.events;
  for (const Event& f : group) {
    if (!Teammates(f)) continue;
    const std::size_t from = FirstEventAtOrAfter(events, f.ms + 100);
    const std::int64_t limit = std::min(f.ms + std::min<std::int64_t>(f.flash_ms, 1600), round.end);
    const Event* hit = nullptr;
    for (std::size_t i = from; i < events.size() && events[i].ms <= limit; ++i) {
      const Event& h = events[i];
      if (h.kind == "damage" && !h.id.empty() && h.target == f.target && h.damage >= 10 && OpposingPlayers(h) &&
          IsFirearm(h.weapon)) {
        hit = &h;
        break;
      }
    }
    if (hit == nullptr) continue;
    const Event* death = nullptr;
    for (std::size_t i = from; i < events.size() && events[i].ms <= limit; ++i) {
      const Event& x = events[i];
      if (x.kind == "kill" && x.ms >= hit->ms && x.target == hit->target && OpposingPlayers(x)) {
        death = &x;
        break;
      }
    }
    ConvertToFlashDecision(f, *hit, death, finding);
    return finding;
  }
  return finding;
}

std::vector<Advice> ClutchDecisions(const std::vector<Highlight>& clutches, const RoundData& round) {
  std::vector<Advice> out;
  for (const Highlight& h : clutches) {
    if (!h.window || h.evidence.empty()) continue;
    std::vector<AdvicePoint> points;
    for (const Event& e : round.events) {
      if (std::find(h.evidence.begin(), h.evidence.end(), e.id) == h.evidence.end()) continue;
      points.push_back(EvidencePoint(e, points.empty() ? "最后一名队友阵亡" : "残局内关键事件"));
    }
    points.push_back(MomentPoint(h.window->end, "回合结算"));
    const Event anchor{.id = h.evidence.front(), .ms = h.window->start};
    out.push_back(ReviewFinding(round, anchor, h.player, "decision_clutch",
                                {.title = h.label,
                                 .evidence = Format("最后一名队友阵亡时还有 %d 名对手存活。你方最终%s。",
                                                    h.window->opponents, h.window->outcome.c_str()),
                                 .confidence = kConfidenceHigh,
                                 .action = "复看你如何分配时间、处理 C4 并减少同时暴露给多名对手的机会。",
                                 .note = "残局以存活快照和回合结果确认。"},
                                std::move(points)));
  }
  return out;
}

}  // namespace korvane::replay
