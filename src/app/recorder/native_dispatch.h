// The dispatch_native job: a queued native export becomes waiting_recorder,
// ready for a recorder agent's claim. Any other state is left alone.
// Safe to run concurrently for distinct exports.
#pragma once

#include "platform/context.h"
#include "platform/jobs/types.h"

namespace korvane::app {

class Server;

jobs::JobOutcome DispatchNativeJob(Server& s, const ContextPtr& ctx, const jobs::Job& job);

}  // namespace korvane::app
