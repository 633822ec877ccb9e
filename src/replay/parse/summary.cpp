// Coverage ( vocabulary,  end of the parse, step 7): what the
// demo allowed to be observed, from the observation counters.
#include "replay/parse/parse.h"
#include "replay/parse/run.h"

namespace korvane::replay::parse_internal {
namespace {

// Indexed by Obs, so the order must match the enum exactly. "alive" sits at kObsReported, just
// past the names that BuildCoverage loops over.
constexpr const char* kNames[kObsCount] = {
    "gameVersion", "score", "position", "orientation", "eyes", "speed", "shot", "kill", "damage", "grenade",
    "trajectory", "flash", "c4", "playerModel", "weaponModel", "weaponPaint", "gloveModel", "glovePaint",
    "scoped", "reloading", "viewOffset", "killFrame", "smokeEffect", "smokeExpiry", "hegrenadeEffect",
    "flashEffect", "firePatches", "grounded", "motion", "alive", "defuseTiming"};

constexpr const char* kNotObserved = "未观测到";

std::string Observations(std::int64_t n) { return std::to_string(n) + " 条观测"; }

}  // namespace

// An index outside the enum gives an empty string instead of a read past the table.
const char* ObsName(int obs) { return obs >= 0 && obs < kObsCount ? kNames[obs] : ""; }

bool ObsPerPlayer(int obs) {
  switch (obs) {
    case kObsPosition: case kObsOrientation: case kObsEyes: case kObsPlayerModel: case kObsWeaponModel:
    case kObsWeaponPaint: case kObsGloveModel: case kObsGlovePaint: case kObsScoped: case kObsReloading:
    case kObsViewOffset: case kObsGrounded: case kObsMotion:
      return true;
    default:
      return false;
  }
}

// The loop leaves out the last two counters: alive serves only as the denominator, and
// defuseTiming is added after it.
std::map<std::string, std::string> BuildCoverage(const std::array<std::int64_t, kObsCount>& counters) {
  std::map<std::string, std::string> out;
  std::int64_t alive = counters[kObsAlive];
  for (int i = 0; i < kObsReported; ++i) {
    std::int64_t n = counters[static_cast<size_t>(i)];
    std::string value;
    // Tested first, so a counter of zero reads as not observed and not as "0/1000".
    if (n == 0) {
      value = kNotObserved;
    } else if (ObsPerPlayer(i) && n < alive) {
      value = std::to_string(n) + "/" + std::to_string(alive) + " 个存活快照";
    } else {
      value = Observations(n);
    }
    out[kNames[i]] = std::move(value);
  }
  // A fixed text that depends on no counter.
  out["visibility"] = kVisibilityCoverage;
  std::int64_t defuse = counters[kObsDefuseTiming];
  out["defuseTiming"] = defuse == 0 ? std::string(kNotObserved) : Observations(defuse);
  return out;
}

}  // namespace korvane::replay::parse_internal
