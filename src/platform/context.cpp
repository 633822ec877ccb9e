/*
 * Passes cancellation and deadlines down a tree of contexts. Cancellation is pushed from parent to
 * children through weak links, while each child holds its parent strongly. Deadlines are not
 * pushed: a child stores the earliest one at creation and compares it with the clock when asked.
 */
#include "platform/context.h"

#include <algorithm>

namespace korvane {

Context::Context(ContextPtr parent, Clock::time_point deadline)
    : parent_(std::move(parent)), deadline_(deadline) {}

ContextPtr Context::Background() {
  return ContextPtr(new Context(nullptr, Clock::time_point::max()));
}

ContextPtr Context::WithCancel(const ContextPtr& parent) {
  return WithDeadline(parent, Clock::time_point::max());
}

ContextPtr Context::WithDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  Clock::time_point effective = deadline;
  if (parent) effective = std::min(effective, parent->deadline_);
  ContextPtr child(new Context(parent, effective));
  if (parent) {
    // Checking the flag and adding the link under one lock means a concurrent cancel is either
    // seen here or finds the child in the list.
    std::lock_guard<std::mutex> lock(parent->mu_);
    if (parent->cancelled_) {
      child->cancelled_ = true;
    } else {
      // Drop links to children that are gone so a long-lived parent stays small.
      auto& kids = parent->children_;
      kids.erase(std::remove_if(kids.begin(), kids.end(), [](const auto& w) { return w.expired(); }),
                 kids.end());
      kids.push_back(child);
    }
  }
  return child;
}

void Context::MarkCancelled() {
  std::vector<std::weak_ptr<Context>> kids;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    // Taking the list out lets the children be visited without holding this lock, so no two
    // context locks nest here.
    kids.swap(children_);
  }
  cv_.notify_all();
  for (auto& weak : kids) {
    if (auto kid = weak.lock()) kid->MarkCancelled();
  }
}

void Context::Cancel() { MarkCancelled(); }

bool Context::Done() const {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (cancelled_) return true;
  }
  return Clock::now() >= deadline_;
}

Status Context::Err() const {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Cancellation is reported even if the deadline has passed as well.
    if (cancelled_) return Status::Cancelled();
  }
  if (Clock::now() >= deadline_) return Status::DeadlineExceeded();
  return Status::OK();
}

Context::Clock::duration Context::Remaining() const {
  if (deadline_ == Clock::time_point::max()) return std::chrono::hours(24 * 365);
  auto left = deadline_ - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

bool Context::WaitFor(Clock::duration d) const {
  auto until = std::min(deadline_, Clock::now() + d);
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_until(lock, until, [this] { return cancelled_; });
  // Done() locks the same non-recursive mutex, so it must be released first.
  lock.unlock();
  return Done();
}

}  // namespace korvane
