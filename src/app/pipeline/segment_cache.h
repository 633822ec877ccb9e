// Replay segments kept in memory, least recently used first out: decoded
// (for the readers that work on records), in their sendable form (for the
// round window answer, see segment_text.h) and as finished window answers
// (see answer_bytes.h), under one budget.
//
// A segment object is written once under a key that holds a fresh staging
// run and is never rewritten (a new parse publishes under new keys), so a
// decoded copy stays valid for as long as it is kept. Reading a window of a
// round otherwise decompresses and decodes the same few megabytes on every
// request. Thread-safe: one mutex guards the table; entries are shared,
// immutable values.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "app/pipeline/answer_bytes.h"
#include "app/pipeline/segment_text.h"
#include "platform/result.h"
#include "replay/model/model.h"

namespace korvane::app {

// The bytes a decoded segment holds in memory: the records themselves and
// every heap block they own (vectors by capacity, strings past the inline
// buffer). Several times the segment's JSON, let alone its gzip.
int64_t MemoryOf(const replay::Segment& segment);

class SegmentCache {
 public:
  // `capacity` bounds the sum of the weights (MemoryOf each entry) kept.
  explicit SegmentCache(int64_t capacity) : capacity_(capacity) {}

  // The segment stored under `key`, or null.
  std::shared_ptr<const replay::Segment> Find(const std::string& key);

  // Keeps `segment` under `key` with `weight`, evicting the least recently
  // used entries to stay within capacity. A segment heavier than the whole
  // capacity is not kept.
  void Insert(const std::string& key, std::shared_ptr<const replay::Segment> segment, int64_t weight);

  // The same for the sendable form of the segment stored under `key`; the
  // two forms of one segment are separate entries.
  std::shared_ptr<const SegmentText> FindText(const std::string& key);
  void InsertText(const std::string& key, std::shared_ptr<const SegmentText> text, int64_t weight);
  // The sendable form under `key`: from the cache, or made by `make` and
  // kept. Requests asking for a segment while another is making it wait for
  // that one instead of making it again (a viewer's first look at a round
  // sends several requests at once, each making every segment of its window
  // otherwise); a making that failed is not shared: each waiter then makes
  // it itself.
  using TextMaker = std::function<Result<std::shared_ptr<const SegmentText>>()>;
  Result<std::shared_ptr<const SegmentText>> Text(const std::string& key, const TextMaker& make);

  // A finished window answer under `key` (the window asked; the caller
  // checks it against the statement's texts before sending it). Its
  // segments' entries count as used too: the answer needs them.
  std::shared_ptr<const KeptWindow> FindWindow(const std::string& key);
  // Keeps `window` under `key`, replacing what was kept there.
  void InsertWindow(const std::string& key, std::shared_ptr<const KeptWindow> window, int64_t weight);

  int64_t weight() const;

  // Lookups answered from the cache and not, by form, since start.
  enum Form { kDecoded = 0, kText = 1, kWindow = 2 };
  struct Counts {
    uint64_t hits[3] = {};
    uint64_t misses[3] = {};
  };
  Counts counts() const;

 private:
  void Count(Form form, bool hit) { (hit ? hits_ : misses_)[form].fetch_add(1, std::memory_order_relaxed); }
  struct Entry {
    std::string key;  // the object key behind a letter for the form
    std::shared_ptr<const replay::Segment> segment;
    std::shared_ptr<const SegmentText> text;
    std::shared_ptr<const KeptWindow> window;
    int64_t weight;
  };
  Entry* Lookup(const std::string& key);        // moves it to the front; mu_ held
  void Keep(Entry entry);                        // mu_ held
  void Drop(const std::string& key);             // mu_ held
  // A sendable form being made, and the requests waiting for it.
  struct Making {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;                        // guarded by mu
    std::shared_ptr<const SegmentText> text;  // guarded by mu; null when the making failed
  };
  const int64_t capacity_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Making>> making_;  // by object key; guarded by mu_
  std::list<Entry> order_;  // most recently used first; guarded by mu_
  std::unordered_map<std::string, std::list<Entry>::iterator> by_key_;  // guarded by mu_
  int64_t weight_ = 0;                                                  // guarded by mu_
  std::atomic<uint64_t> hits_[3] = {};
  std::atomic<uint64_t> misses_[3] = {};
};

}  // namespace korvane::app
