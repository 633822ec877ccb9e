// Reading settings from the process environment. An empty value counts as
// unset everywhere. Read-only; safe from any thread once start-up is over.
#pragma once

#include <string>

namespace korvane::app {

// The variable's value, or `fallback` when unset or empty.
std::string Env(const char* name, const std::string& fallback = "");

// True exactly when the variable's value is `true`.
bool EnvTrue(const char* name);

}  // namespace korvane::app
