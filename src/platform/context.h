// Context: cancellation and deadline shared by a tree of operations.
//
// A child is done when it is cancelled, when its deadline passes, or when its
// parent is done. Long operations poll Done() (or block in WaitFor) at least a
// few times a second, so cancelling a context reaches blocking work quickly
// without callbacks. All methods are safe to call from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/status.h"

namespace korvane {

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;

  // A root that is never done unless cancelled.
  static ContextPtr Background();
  static ContextPtr WithCancel(const ContextPtr& parent);
  static ContextPtr WithDeadline(const ContextPtr& parent, Clock::time_point deadline);
  static ContextPtr WithTimeout(const ContextPtr& parent, Clock::duration timeout) {
    return WithDeadline(parent, Clock::now() + timeout);
  }

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Cancels this context and every descendant. Idempotent.
  void Cancel();

  bool Done() const;
  // OK while not done; Cancelled or DeadlineExceeded once done.
  Status Err() const;
  // The earliest deadline of this context and its ancestors (max() when none).
  Clock::time_point deadline() const { return deadline_; }
  // Time left before the deadline, never negative; a large value when none.
  Clock::duration Remaining() const;

  // Blocks until done or `d` has passed. Returns Done().
  bool WaitFor(Clock::duration d) const;

 private:
  Context(ContextPtr parent, Clock::time_point deadline);
  void MarkCancelled();

  const ContextPtr parent_;
  const Clock::time_point deadline_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;                       // guarded by mu_
  std::vector<std::weak_ptr<Context>> children_;  // guarded by mu_
};

}  // namespace korvane
