// ParseRun: the private state of one Parse call and the parser
// event handlers that change it (internal to src/replay/parse*.cpp).
//
// Split by concept over:
//   parse.cpp          the entry, the parse loop and the end of the parse;
//   rounds.cpp   the round state machine (start, finish, pending round,
//                      trailing start) and the round handlers;
//   frames.cpp   recording a frame (scores, players, roster, motion,
//                      visuals, bomb, trails, fires);
//   events.cpp   events: numbering, drop rules, each kind,
//                      the defuse watch;
//   utility.cpp  grenade trails and utility effects;
//   summary.cpp  coverage and warnings.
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

#include "game/events.h"
#include "game/parser.h"
#include "replay/model/model.h"
#include "replay/parse/motion.h"
#include "replay/parse/roster.h"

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
constexpr double kMaxFlashSeconds = 60;

// Bounds of one round, far above any real one (a round of a few minutes has
// some 2000 frames, a few hundred events, a few dozen trails). A crafted demo
// with a round that never ends, or millions of shots, would otherwise grow
// the parse's memory without limit; passing one ends the parse as unreadable.
constexpr size_t kMaxRoundFrames = 40000;       // an hour of 90 ms frames
constexpr size_t kMaxRoundEvents = 100000;
constexpr size_t kMaxRoundTrails = 2000;
constexpr size_t kMaxRoundTrailPoints = 400000;
constexpr size_t kMaxRoundFirePatches = 1000000;

class ParseRun final : public game::GameHandler {
 public:
  ParseRun(game::GameParser& game, const std::string& source);

  Match& match() { return match_; }

  // --- parse loop (parse.cpp) ---
  // Steps 3 to 8 of the loop after the parser step; hands a pending round
  // to `consume`.
  Status AfterStep(const std::function<Status(RoundData&&)>& consume);
  // End of the parse, steps 1 to 8.
  Status Finish(const std::function<Status(RoundData&&)>& consume);

  // --- handlers ---
  void OnFileHeader(const demo::FileHeader& h) override;
  void OnParserWarning(const game::ParserWarning& w) override;
  void OnRoundStart(const game::RoundStart&) override;
  void OnRoundFreezeEnd(const game::RoundFreezeEnd&) override;
  void OnRoundEnd(const game::RoundEnd& e) override;
  void OnRoundOfficiallyEnded(const game::RoundOfficiallyEnded&) override;
  void OnWeaponFire(const game::WeaponFire& e) override;
  void OnPlayerHurt(const game::PlayerHurt& e) override;
  void OnKill(const game::Kill& e) override;
  void OnPlayerFlashed(const game::PlayerFlashed& e) override;
  void OnGrenadeProjectileThrow(const game::GrenadeProjectileThrow& e) override;
  void OnGrenadeProjectileDestroy(const game::GrenadeProjectileDestroy& e) override;
  void OnSmokeStart(const game::GrenadeEvent& e) override;
  void OnSmokeExpired(const game::GrenadeEvent& e) override;
  void OnHeExplode(const game::GrenadeEvent& e) override;
  void OnFlashExplode(const game::GrenadeEvent& e) override;
  void OnBombPickup(const game::BombEvent& e) override;
  void OnBombDropped(const game::BombEvent& e) override;
  void OnBombPlantBegin(const game::BombEvent& e) override;
  void OnBombPlantAborted(const game::BombEvent& e) override;
  void OnBombPlanted(const game::BombEvent& e) override;
  void OnBombDefuseStart(const game::BombEvent& e) override;
  void OnBombDefuseAborted(const game::BombEvent& e) override;
  void OnBombDefused(const game::BombEvent& e) override;
  void OnBombExploded(const game::BombEvent& e) override;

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
  struct KnownId {
    bool set = false;
    std::uint64_t steam_id64 = 0;
    std::int32_t user_id = 0;
    std::string id;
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
  // Throws (ending the parse with the parser failure) when the current round
  // already holds `limit` of `what`.
  void CheckLimit(size_t have, size_t limit, const char* what) const;

  // --- rounds (rounds.cpp) ---
  bool CanStartRound() const;
  void StartRound(std::int64_t now);
  void CreateRound(std::int64_t now);
  void FinishRound(std::int64_t t);
  // Both sides' money and equipment now, with the kind of buy.
  RoundEconomy ReadEconomy();

  // --- frames (frames.cpp) ---
  Frame RecordFrame(std::int64_t ms, std::int64_t tick, bool kill_frame);
  void RecordPlayer(const game::Player& p, const std::string& id, const std::string& side, std::int64_t ms,
                    bool kill_frame, bool live, Frame* frame);
  void WidenBounds(const Point& p);
  // PlayerId(&p), made again only when the player's ids change.
  const std::string& IdOf(const game::Player& p);

  // --- events (events.cpp) ---
  bool CanRecord() const { return current_ && current_->winner.empty(); }
  Event BaseEvent(const char* kind, const game::Player* actor, const game::Player* target, std::string weapon) const;
  void Record(Event&& e);
  void BombEvent(const char* kind, const char* status, const game::BombEvent& e);
  void WatchDefuse(std::int64_t ms);

  // --- utility (utility.cpp) ---
  // A detonation of `kind` lasting `duration` ms (0: open end), counted as `obs`.
  void Effect(const char* kind, std::int64_t duration, int obs, const game::GrenadeEvent& e);

  game::GameParser& game_;
  const game::GameState& state_;
  Match match_;
  std::optional<RoundData> current_;
  std::optional<RoundData> pending_;
  bool trailing_start_ = false;
  std::int64_t last_sample_ = 0;
  std::int64_t sequence_ = 0;
  KillMarker kill_marker_;
  DefuseWatch defuse_watch_;
  std::string bomb_status_;
  std::optional<RoundEconomy> last_economy_;  // of the last freeze-time end

  // Per round (reset at each round start).
  std::vector<Trail> trails_;                              // every open trail, in opening order
  std::map<std::int64_t, size_t> trails_by_unique_;         // projectile unique id → trail
  std::unordered_map<std::int32_t, size_t> trails_by_entity_;  // projectile entity id → trail
  std::unordered_map<std::int32_t, size_t> open_smokes_;    // entity id → index in the round's effects
  std::unordered_map<std::string, PositionSample> samples_;
  std::unordered_map<std::string, std::int64_t> reload_start_;
  std::unordered_map<std::string, MotionHistory> motion_;

  std::vector<KnownId> ids_;  // by controller index
  std::string name_scratch_;  // a controller name that is no text
  Roster roster_;
  std::array<std::int64_t, kObsCount> counters_{};
  std::set<std::string> warnings_;
  bool bounds_set_ = false;
  size_t trail_points_ = 0;   // in the current round's trails
  size_t fire_patches_ = 0;   // in the current round's frames
  std::int64_t last_ms_ = 0;  // the demo clock after the last step
};

}  // namespace korvane::replay::parse_internal
