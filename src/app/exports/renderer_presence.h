// Which processes can render tactical videos, as the API sees it.
//
// The renderer (render script, Node, Chromium, FFmpeg and the built front
// end) runs in the worker processes, whose machine need not be the API's. A
// worker that found its renderer at start keeps a row of tactical_renderers
// fresh (at start and on every maintenance cycle) and removes it when it
// stops; an API process offers tactical exports while such a row is recent,
// whatever its own disk holds. A process that works jobs and renders itself
// needs no row to know. Thread-safe.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "platform/context.h"
#include "platform/status.h"

namespace korvane::pg {
class Pool;
}

namespace korvane::app {

// How long a worker's report counts: two maintenance cycles and a half.
inline constexpr std::chrono::seconds kRendererReportFresh{150};

class RendererPresence {
 public:
  // `renders_here`: this process works jobs and found its renderer.
  RendererPresence(pg::Pool& db, bool renders_here);

  // Writes this process's row when it renders (nothing otherwise).
  Status Report(const ContextPtr& ctx);
  // Removes this process's row (at shutdown; errors are only logged).
  void Withdraw(const ContextPtr& ctx);

  // True when this process renders, or a worker reported within
  // kRendererReportFresh. The database's answer is kept for a few seconds
  // (the public configuration asks on every page load); a database failure
  // counts as no renderer.
  bool Available(const ContextPtr& ctx);

  bool renders_here() const { return here_; }

 private:
  pg::Pool& db_;
  const bool here_;
  const std::string id_;  // this process's row

  std::mutex mu_;
  std::chrono::steady_clock::time_point checked_{};  // guarded by mu_
  bool seen_ = false;                                // guarded by mu_
};

}  // namespace korvane::app
