#include "app/env.h"

#include <cstdlib>

namespace korvane::app {

std::string Env(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return v;
}

bool EnvTrue(const char* name) { return Env(name) == "true"; }

}  // namespace korvane::app
