/*
 * Holds decoded segments, their sendable texts and built window answers in one list ordered by
 * recent use, with a map from key to list node. The three kinds share one weight budget and one
 * mutex, told apart by the prefix "d", "t" or "w" on the key. A hit moves its entry to the front,
 * and an insertion that overruns the budget drops entries from the back. Text also fills misses
 * itself, outside the cache's lock, so that requests arriving together for one key share a single
 * making.
 */
#include "app/pipeline/segment_cache.h"

namespace korvane::app {

namespace {

// Heap bytes of a string: none while it fits the inline buffer.
int64_t HeapOf(const std::string& s) {
  // The extra byte is the terminator: a heap string of capacity 30 counts 31.
  return s.capacity() > std::string().capacity() ? static_cast<int64_t>(s.capacity()) + 1 : 0;
}

template <typename T>
int64_t ArrayOf(const std::vector<T>& v) {
  // Capacity rather than size, since spare slots take memory too; what the elements own on the
  // heap is added by the caller.
  return static_cast<int64_t>(v.capacity() * sizeof(T));
}

int64_t StateHeap(const replay::State& st) {
  int64_t n = HeapOf(st.id) + HeapOf(st.side) + HeapOf(st.weapon);
  if (st.visual) n += HeapOf(st.visual->player_model) + HeapOf(st.visual->weapon_model);
  return n;
}

}  // namespace

int64_t MemoryOf(const replay::Segment& segment) {
  int64_t n = static_cast<int64_t>(sizeof segment) + ArrayOf(segment.frames) + ArrayOf(segment.trails) +
              ArrayOf(segment.effects);
  for (const auto& f : segment.frames) {
    n += ArrayOf(f.players) + ArrayOf(f.fires);
    for (const auto& st : f.players) n += StateHeap(st);
    if (f.bomb) n += HeapOf(f.bomb->status) + HeapOf(f.bomb->carrier);
  }
  for (const auto& t : segment.trails) n += HeapOf(t.id) + HeapOf(t.weapon) + ArrayOf(t.points);
  for (const auto& e : segment.effects) n += HeapOf(e.kind) + HeapOf(e.side);
  return n;
}

// Call with mu_ held; the pointer is good only until the entry is dropped. Splicing relinks the
// node without copying it, so the iterator in by_key_ stays valid.
SegmentCache::Entry* SegmentCache::Lookup(const std::string& key) {
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return nullptr;
  order_.splice(order_.begin(), order_, it->second);
  return &*it->second;
}

void SegmentCache::Keep(Entry entry) {
  // An entry heavier than the whole budget is turned away here, so the loop below stops before
  // reaching the new front entry. With capacity 100 and weight 90, adding 30 gives 120 and drops
  // from the back until at most 100 remains.
  if (entry.weight > capacity_ || by_key_.count(entry.key)) return;  // another request made it first
  weight_ += entry.weight;
  order_.push_front(std::move(entry));
  by_key_[order_.front().key] = order_.begin();
  while (weight_ > capacity_) {
    weight_ -= order_.back().weight;
    // The key lives in the list node, so the map entry goes before the node does.
    by_key_.erase(order_.back().key);
    order_.pop_back();
  }
}

std::shared_ptr<const replay::Segment> SegmentCache::Find(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  Entry* e = Lookup("d" + key);
  Count(kDecoded, e != nullptr);
  return e ? e->segment : nullptr;
}

void SegmentCache::Insert(const std::string& key, std::shared_ptr<const replay::Segment> segment, int64_t weight) {
  std::lock_guard<std::mutex> lock(mu_);
  Keep({"d" + key, std::move(segment), nullptr, nullptr, weight});
}

std::shared_ptr<const SegmentText> SegmentCache::FindText(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  Entry* e = Lookup("t" + key);
  Count(kText, e != nullptr);
  return e ? e->text : nullptr;
}

void SegmentCache::InsertText(const std::string& key, std::shared_ptr<const SegmentText> text, int64_t weight) {
  std::lock_guard<std::mutex> lock(mu_);
  Keep({"t" + key, nullptr, std::move(text), nullptr, weight});
}

Result<std::shared_ptr<const SegmentText>> SegmentCache::Text(const std::string& key, const TextMaker& make) {
  std::shared_ptr<Making> m;
  bool mine = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Entry* e = Lookup("t" + key);
    Count(kText, e != nullptr);
    if (e) return e->text;
    // An empty slot means nobody is making this text, and this caller becomes its maker; the
    // others find the slot filled and wait.
    auto& slot = making_[key];
    if (!slot) {
      slot = std::make_shared<Making>();
      mine = true;
    }
    m = slot;
  }
  if (!mine) {
    std::unique_lock<std::mutex> lock(m->mu);
    m->cv.wait(lock, [&] { return m->done; });
    // Taken from the shared record, not the cache, so waiters get even a text too heavy to keep.
    // Null means the making failed, and each waiter then tries for itself and returns its own
    // result.
    if (m->text) return m->text;
    lock.unlock();
    auto result = make();
    if (result.ok()) {
      std::lock_guard<std::mutex> cache_lock(mu_);
      Keep({"t" + key, nullptr, *result, nullptr, MemoryOf(**result)});
    }
    return result;
  }
  // Whatever happens to the making, the waiters are let go and the key is
  // free again.
  std::shared_ptr<const SegmentText> made;
  // A destructor does this so that it also runs when make throws. Keeping the text and erasing the
  // slot happen under one lock, so a newcomer finds no gap between them in which to start making a
  // kept text again.
  struct Release {
    SegmentCache* cache;
    const std::string& key;
    const std::shared_ptr<Making>& m;
    std::shared_ptr<const SegmentText>& made;
    ~Release() {
      {
        std::lock_guard<std::mutex> lock(cache->mu_);
        if (made) cache->Keep({"t" + key, nullptr, made, nullptr, MemoryOf(*made)});
        cache->making_.erase(key);
      }
      {
        std::lock_guard<std::mutex> lock(m->mu);
        m->done = true;
        m->text = made;
      }
      m->cv.notify_all();
    }
  } release{this, key, m, made};
  auto result = make();
  if (result.ok()) made = *result;
  return result;
}

void SegmentCache::Drop(const std::string& key) {
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return;
  weight_ -= it->second->weight;
  order_.erase(it->second);
  by_key_.erase(it);
}

std::shared_ptr<const KeptWindow> SegmentCache::FindWindow(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  Entry* e = Lookup("w" + key);
  Count(kWindow, e != nullptr);
  if (!e) return nullptr;
  auto window = e->window;  // the lookups below may reorder, never evict
  // Refreshes the texts along with the window, because an answer kept as pieces holds its segments
  // only weakly and cannot be reused once one is gone.
  for (const auto& k : window->segment_keys) Lookup("t" + k);
  return window;
}

// Dropping comes first because Keep ignores a key already present. If the new answer exceeds the
// budget, the old one is gone all the same.
void SegmentCache::InsertWindow(const std::string& key, std::shared_ptr<const KeptWindow> window, int64_t weight) {
  std::lock_guard<std::mutex> lock(mu_);
  // A window whose texts changed (its events were amended, the demo parsed
  // again) replaces the answer kept for it.
  Drop("w" + key);
  Keep({"w" + key, nullptr, nullptr, std::move(window), weight});
}

// Read without the lock, so the numbers may come from slightly different moments.
SegmentCache::Counts SegmentCache::counts() const {
  Counts c;
  for (int f = 0; f < 3; ++f) {
    c.hits[f] = hits_[f].load(std::memory_order_relaxed);
    c.misses[f] = misses_[f].load(std::memory_order_relaxed);
  }
  return c;
}

int64_t SegmentCache::weight() const {
  std::lock_guard<std::mutex> lock(mu_);
  return weight_;
}

}  // namespace korvane::app
