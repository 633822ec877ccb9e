#include "app/pipeline/segment_cache.h"

namespace korvane::app {

std::shared_ptr<const replay::Segment> SegmentCache::Find(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return nullptr;
  order_.splice(order_.begin(), order_, it->second);
  return it->second->segment;
}

void SegmentCache::Insert(const std::string& key, std::shared_ptr<const replay::Segment> segment, int64_t weight) {
  if (weight > capacity_) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (by_key_.count(key)) return;  // another request decoded it first
  order_.push_front({key, std::move(segment), weight});
  by_key_[key] = order_.begin();
  weight_ += weight;
  while (weight_ > capacity_) {
    weight_ -= order_.back().weight;
    by_key_.erase(order_.back().key);
    order_.pop_back();
  }
}

int64_t SegmentCache::weight() const {
  std::lock_guard<std::mutex> lock(mu_);
  return weight_;
}

}  // namespace korvane::app
