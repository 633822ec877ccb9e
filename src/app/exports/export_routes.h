// The export routes of a signed-in account: list, preview, create, retry,
// download, cancel and delete. Every route is scoped to the owner's visible
// exports (primary demo and every source demo not deleted; delete checks
// only the primary demo).
#pragma once

#include <string>

#include "platform/context.h"

namespace korvane::app {

class Server;
class Router;

void RegisterExportRoutes(Server& s, Router& r);

// Whether exports of `mode` may be created or retried now: tactical needs the
// site switch and a worker that can render (RendererPresence); native the
// site switch and a recorder token.
bool ExportModeOpen(Server& s, const ContextPtr& ctx, const std::string& mode);

}  // namespace korvane::app
