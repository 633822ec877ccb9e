// Decoded replay segments kept in memory, least recently used first out.
//
// A segment object is written once under a key that holds a fresh staging
// run and is never rewritten (a new parse publishes under new keys), so a
// decoded copy stays valid for as long as it is kept. Reading a window of a
// round otherwise decompresses and decodes the same few megabytes on every
// request. Thread-safe: one mutex guards the table; entries are shared,
// immutable values.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "replay/model/model.h"

namespace korvane::app {

// The bytes a decoded segment holds in memory: the records themselves and
// every heap block they own (vectors by capacity, strings past the inline
// buffer). Several times the segment's JSON, let alone its gzip.
int64_t MemoryOf(const replay::Segment& segment);

class SegmentCache {
 public:
  // `capacity` bounds the sum of the weights (MemoryOf each segment) kept.
  explicit SegmentCache(int64_t capacity) : capacity_(capacity) {}

  // The segment stored under `key`, or null.
  std::shared_ptr<const replay::Segment> Find(const std::string& key);

  // Keeps `segment` under `key` with `weight`, evicting the least recently
  // used entries to stay within capacity. A segment heavier than the whole
  // capacity is not kept.
  void Insert(const std::string& key, std::shared_ptr<const replay::Segment> segment, int64_t weight);

  int64_t weight() const;

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const replay::Segment> segment;
    int64_t weight;
  };
  const int64_t capacity_;
  mutable std::mutex mu_;
  std::list<Entry> order_;  // most recently used first; guarded by mu_
  std::unordered_map<std::string, std::list<Entry>::iterator> by_key_;  // guarded by mu_
  int64_t weight_ = 0;                                                  // guarded by mu_
};

}  // namespace korvane::app
