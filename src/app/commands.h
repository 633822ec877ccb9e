// The one-shot administrative commands of the program.
#pragma once

#include <string>

#include "platform/context.h"

namespace korvane::app {

// GET `url` with a 3-second timeout. Prints the failure and returns 1 unless
// the answer is 200.
int HealthcheckCommand(const std::string& url);

// account-plan EMAIL PLAN.
int AccountPlanCommand(const ContextPtr& ctx, const std::string& email, const std::string& plan);

// map-assets --game DIR --out DIR (src/app/site/map_assets.h).
int MapAssetsCommand(int argc, char** argv);

// storage-init.
int StorageInitCommand(const ContextPtr& ctx);

}  // namespace korvane::app
