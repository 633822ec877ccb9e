// How long a wrapped route's handler may work: past its limit the request's
// context ends, so its database and store calls end with DeadlineExceeded and
// a stalled engine releases the thread. Most routes have the common limit;
// a route whose work is long by nature (an import, an upload to the store,
// opening the game) names its own limit when it is registered.
//
// The service always runs with the common limit below; tests shorten it
// through SetRouteLimitsForTesting to show which routes have a limit of their
// own without waiting minutes. Thread-safe.
#pragma once

#include <chrono>

namespace korvane::app {

struct RouteLimits {
  std::chrono::milliseconds work{60000};  // every route without a limit of its own
};

// The limits in force.
RouteLimits CurrentRouteLimits();

// Replaces the limits (tests only); RouteLimits{} restores the service's.
void SetRouteLimitsForTesting(const RouteLimits& limits);

// A route's work limit, asked at each request (so a limit shortened for a
// test applies at once).
using WorkLimit = std::chrono::milliseconds (*)();

// The common limit: CurrentRouteLimits().work.
std::chrono::milliseconds CommonWorkLimit();

}  // namespace korvane::app
