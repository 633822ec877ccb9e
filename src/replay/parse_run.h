// ParseRun: the private state of one Parse call and the parser
// event handlers that change it (internal to src/replay/parse*.cpp).
//
// Split by concept over:
//   parse.cpp          the entry, the parse loop and the end of the parse;
//   parse_rounds.cpp   the round state machine (start, finish, pending round,
//                      trailing start) and the round handlers;
//   parse_frames.cpp   recording a frame (scores, players, roster, motion,
//                      visuals, bomb, trails, fires);
//   parse_events.cpp   events: numbering, drop rules, each kind,
//                      the defuse watch;
//   parse_utility.cpp  grenade trails and utility effects;
//   parse_summary.cpp  coverage and warnings.
// Handlers run one at a time inside a parser step, never alongside the loop,
// so nothing here is locked. Failures are thrown as std::runtime_error and
// become the parser-failure error of Parse.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "demo/game_events.h"
#include "demo/game_parser.h"
#include "replay/model.h"
#include "replay/motion.h"
#include "replay/roster.h"

namespace korvane::replay::parse_internal {

// Observation counters behind the coverage map; the first 29 are reported
// in this order, then "alive" (the living-player snapshots) and
// "defuseTiming".
enum Obs : int {
  kObsGameVersion, kObsScore, kObsPosition, kObsOrientation, kObsEyes, kObsSpeed, kObsShot, kObsKill,
  kObsDamage, kObsGrenade, kObsTrajectory, kObsFlash, kObsC4, kObsPlayerModel, kObsWeaponModel,
  kObsWeaponPaint, kObsGloveModel, kObsGlovePaint, kObsScoped, kObsReloading, kObsViewOffset, kObsKillFrame,
  kObsSmokeEffect, kObsSmokeExpiry, kObsHegrenadeEffect, kObsFlashEffect, kObsFirePatches, kObsGrounded,
  kObsMotion, kObsReported,  // end of the reported names
  kObsAlive = kObsReported, kObsDefuseTiming, kObsCount
};
// The coverage name of a counter.
const char* ObsName(int obs);
// True for the thirteen per-player names reported against "alive".
bool ObsPerPlayer(int obs);

// The coverage map of counters, made at the end of the parse.
std::map<std::string, std::string> BuildCoverage(const std::array<std::int64_t, kObsCount>& counters);

constexpr std::int64_t kFrameIntervalMs = 90;
constexpr std::int64_t kDefuseWatchMs = 180;
constexpr std::int64_t kShotSampleMaxAgeMs = 200;
constexpr std::int64_t kSmokeEstimateMs = 20000;
constexpr size_t kMaxParserWarnings = 25;

class ParseRun final : public demo::GameHandler {
 public:
  ParseRun(demo::GameParser& game, const std::string& source);

  Match& match() { return match_; }

  // --- parse loop (parse.cpp) ---
  // Steps 3 to 8 of the loop after the parser step; hands a pending round
  // to `consume`.
  Status AfterStep(const std::function<Status(RoundData&&)>& consume);
  // End of the parse, steps 1 to 8.
  Status Finish(const std::function<Status(RoundData&&)>& consume);

  // --- handlers ---
  void OnFileHeader(const demo::FileHeader& h) override;
  void OnParserWarning(const demo::ParserWarning& w) override;
  void OnRoundStart(const demo::RoundStart&) override;
  void OnRoundFreezeEnd(const demo::RoundFreezeEnd&) override;
  void OnRoundEnd(const demo::RoundEnd& e) override;
  void OnRoundOfficiallyEnded(const demo::RoundOfficiallyEnded&) override;
  void OnWeaponFire(const demo::WeaponFire& e) override;
  void OnPlayerHurt(const demo::PlayerHurt& e) override;
  void OnKill(const demo::Kill& e) override;
  void OnPlayerFlashed(const demo::PlayerFlashed& e) override;
  void OnGrenadeProjectileThrow(const demo::GrenadeProjectileThrow& e) override;
  void OnGrenadeProjectileDestroy(const demo::GrenadeProjectileDestroy& e) override;
  void OnSmokeStart(const demo::GrenadeEvent& e) override;
  void OnSmokeExpired(const demo::GrenadeEvent& e) override;
  void OnHeExplode(const demo::GrenadeEvent& e) override;
  void OnFlashExplode(const demo::GrenadeEvent& e) override;
  void OnBombPickup(const demo::BombEvent& e) override;
  void OnBombDropped(const demo::BombEvent& e) override;
  void OnBombPlantBegin(const demo::BombEvent& e) override;
  void OnBombPlantAborted(const demo::BombEvent& e) override;
  void OnBombPlanted(const demo::BombEvent& e) override;
  void OnBombDefuseStart(const demo::BombEvent& e) override;
  void OnBombDefuseAborted(const demo::BombEvent& e) override;
  void OnBombDefused(const demo::BombEvent& e) override;
  void OnBombExploded(const demo::BombEvent& e) override;

 private:
  struct PositionSample {
    std::int64_t ms = 0;
    Point position{};
  };
  struct KillMarker {
    bool set = false;
    int round = 0;
    std::int64_t ms = 0;
  };
  struct DefuseWatch {
    bool active = false;
    int round = 0;
    size_t index = 0;
  };

  // The demo clock and the in-game tick now.
  std::int64_t Now() const { return game_.current_time_ms(); }
  std::int64_t Tick() const { return static_cast<std::int64_t>(game_.ingame_tick()); }
  void Count(int obs) { ++counters_[static_cast<size_t>(obs)]; }

  // --- rounds (parse_rounds.cpp) ---
  bool CanStartRound() const;
  void StartRound(std::int64_t now);
  void CreateRound(std::int64_t now);
  void FinishRound(std::int64_t t);

  // --- frames (parse_frames.cpp) ---
  Frame RecordFrame(std::int64_t ms, std::int64_t tick, bool kill_frame);
  void RecordPlayer(const demo::Player& p, const std::string& id, const std::string& side, std::int64_t ms,
                    bool kill_frame, bool live, Frame* frame);
  void WidenBounds(const Point& p);

  // --- events (parse_events.cpp) ---
  bool CanRecord() const { return current_ && current_->winner.empty(); }
  Event BaseEvent(const char* kind, const demo::Player* actor, const demo::Player* target, std::string weapon) const;
  void Record(Event&& e);
  void BombEvent(const char* kind, const char* status, const demo::BombEvent& e);
  void WatchDefuse(std::int64_t ms);

  // --- utility (parse_utility.cpp) ---
  // A detonation of `kind` lasting `duration` ms (0: open end), counted as `obs`.
  void Effect(const char* kind, std::int64_t duration, int obs, const demo::GrenadeEvent& e);

  demo::GameParser& game_;
  const demo::GameState& state_;
  Match match_;
  std::optional<RoundData> current_;
  std::optional<RoundData> pending_;
  bool trailing_start_ = false;
  std::int64_t last_sample_ = 0;
  std::int64_t sequence_ = 0;
  KillMarker kill_marker_;
  DefuseWatch defuse_watch_;
  std::string bomb_status_;

  // Per round (reset at each round start).
  std::vector<Trail> trails_;                              // every open trail, in opening order
  std::map<std::int64_t, size_t> trails_by_unique_;         // projectile unique id → trail
  std::unordered_map<std::int32_t, size_t> trails_by_entity_;  // projectile entity id → trail
  std::unordered_map<std::int32_t, size_t> open_smokes_;    // entity id → index in the round's effects
  std::unordered_map<std::string, PositionSample> samples_;
  std::unordered_map<std::string, std::int64_t> reload_start_;
  std::unordered_map<std::string, MotionHistory> motion_;

  Roster roster_;
  std::array<std::int64_t, kObsCount> counters_{};
  std::set<std::string> warnings_;
  bool bounds_set_ = false;
  std::int64_t last_ms_ = 0;  // the demo clock after the last step
};

}  // namespace korvane::replay::parse_internal
