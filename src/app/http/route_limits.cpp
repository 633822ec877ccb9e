/*
 * Keeps one process-wide set of route limits behind a mutex; readers take a whole copy, so a
 * replacement shows from the next read on.
 */
#include "app/http/route_limits.h"

#include <mutex>

namespace korvane::app {
namespace {

std::mutex g_mu;
RouteLimits g_limits;  // guarded by g_mu

}  // namespace

RouteLimits CurrentRouteLimits() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_limits;
}

void SetRouteLimitsForTesting(const RouteLimits& limits) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_limits = limits;
}

std::chrono::milliseconds CommonWorkLimit() { return CurrentRouteLimits().work; }

}  // namespace korvane::app
