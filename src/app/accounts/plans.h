// Account plans: the administrative plan change.
#pragma once

#include <string>

#include "platform/context.h"
#include "platform/status.h"

namespace korvane::app {

// Account lock seed: every write that changes an account's stored bytes, demo
// count or plan takes pg_advisory_xact_lock(hashtextextended(account id, 30730)).
inline constexpr long long kAccountLockSeed = 30730;

// Sets the plan ("free" or "plus") of the account with `email` (trimmed and
// lower-cased) on a connection of its own, under the account lock.
Status SetAccountPlan(const ContextPtr& ctx, const std::string& email, const std::string& plan);
// The same on the database at `url` (DATABASE_URL's message when empty).
Status SetAccountPlan(const ContextPtr& ctx, const std::string& email, const std::string& plan,
                      const std::string& url);

}  // namespace korvane::app
