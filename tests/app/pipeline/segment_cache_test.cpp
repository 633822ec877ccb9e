// The in-memory cache of replay segments, decoded and ready to send.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "app/pipeline/segment_cache.h"
#include "replay/model/json.h"

namespace korvane::app {
namespace {

std::shared_ptr<const replay::Segment> SegmentAt(int64_t ms) {
  replay::Segment seg;
  replay::Frame f;
  f.ms = ms;
  seg.frames.push_back(f);
  return std::make_shared<const replay::Segment>(std::move(seg));
}

TEST(SegmentCache, KeepsTheMostRecentlyUsedWithinItsWeight) {
  SegmentCache cache(100);
  cache.Insert("a", SegmentAt(1), 40);
  cache.Insert("b", SegmentAt(2), 40);
  ASSERT_NE(cache.Find("a"), nullptr);  // "a" is now more recent than "b"
  cache.Insert("c", SegmentAt(3), 40);
  EXPECT_EQ(cache.Find("b"), nullptr);
  EXPECT_EQ(cache.Find("a")->frames[0].ms, 1);
  EXPECT_EQ(cache.Find("c")->frames[0].ms, 3);
  EXPECT_EQ(cache.weight(), 80);

  // Inserting a key already held keeps the first copy and its weight.
  cache.Insert("c", SegmentAt(4), 10);
  EXPECT_EQ(cache.Find("c")->frames[0].ms, 3);
  EXPECT_EQ(cache.weight(), 80);

  // Heavier than the whole cache: not kept, nothing evicted.
  cache.Insert("huge", SegmentAt(5), 101);
  EXPECT_EQ(cache.Find("huge"), nullptr);
  EXPECT_EQ(cache.weight(), 80);
}

TEST(SegmentCache, WeighsASegmentByWhatItHoldsInMemory) {
  replay::Segment seg;
  replay::Frame frame;
  for (int i = 0; i < 10; ++i) {
    replay::State st;
    st.id = "7656119800000000" + std::to_string(i);  // past the inline buffer
    st.side = "CT";
    st.weapon = "ak47";
    st.visual = replay::Visual{};
    frame.players.push_back(st);
  }
  for (int i = 0; i < 100; ++i) {
    frame.ms = i * 90;
    seg.frames.push_back(frame);
  }
  std::string json = replay::ToJson(seg);
  int64_t held = MemoryOf(seg);
  // The frames' records alone: 1000 player states with their long ids.
  int64_t floor = 1000 * static_cast<int64_t>(sizeof(replay::State) + 18);
  EXPECT_GE(held, floor);
  EXPECT_GT(held, static_cast<int64_t>(json.size())) << "decoded frames hold more than their JSON";
}

TEST(SegmentCache, KeepsBothFormsOfASegmentUnderOneBudget) {
  replay::Segment seg;
  for (int i = 0; i < 50; ++i) seg.frames.push_back(SegmentAt(i * 90)->frames[0]);
  auto text = std::make_shared<const SegmentText>(MakeSegmentText(seg));
  int64_t weight = MemoryOf(*text);
  // The sendable form holds every frame's text and its deflated pieces.
  EXPECT_GE(weight, static_cast<int64_t>(text->frames.size() + text->body.bytes.size()));
  EXPECT_EQ(text->at.size(), 50u);

  SegmentCache cache(2 * weight + 10);
  cache.Insert("k", SegmentAt(1), 10);
  cache.InsertText("k", text, weight);
  EXPECT_EQ(cache.FindText("k"), text);  // the same key, a separate entry
  EXPECT_EQ(cache.Find("k")->frames[0].ms, 1);
  cache.InsertText("other", text, weight);
  EXPECT_EQ(cache.weight(), 2 * weight + 10);
  cache.InsertText("third", text, weight);  // evicts the least recently used: the text of "k"
  EXPECT_EQ(cache.FindText("k"), nullptr);
  EXPECT_NE(cache.Find("k"), nullptr);
  EXPECT_EQ(cache.weight(), 2 * weight + 10);
}

// Requests that want a segment another request is making wait for it: one
// making for many requests; one that failed is made again by each waiter.
TEST(SegmentCache, ASegmentAskedForByManyAtOnceIsMadeOnce) {
  replay::Segment seg;
  for (int i = 0; i < 5; ++i) seg.frames.push_back(SegmentAt(i * 90)->frames[0]);
  auto text = std::make_shared<const SegmentText>(MakeSegmentText(seg));
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the first making fails" : "the making succeeds");
    SegmentCache cache(1 << 20);
    std::atomic<int> made{0}, started{0};
    std::atomic<bool> release{false};
    auto make = [&]() -> Result<std::shared_ptr<const SegmentText>> {
      if (made++ == 0) {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (fails) return Status::IOError("the store is gone");
      }
      return text;
    };
    std::vector<std::thread> askers;
    std::atomic<int> answered{0};
    for (int i = 0; i < 8; ++i) {
      askers.emplace_back([&, i] {
        ++started;
        auto got = cache.Text("k", make);
        if (got.ok() && *got == text) ++answered;
        if (i == 0 && fails) {
          EXPECT_FALSE(got.ok());
        }
      });
      if (i == 0) {
        while (made == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the first is making it
      }
    }
    while (started < 8) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the others are waiting by now
    EXPECT_EQ(made, 1);
    release = true;
    for (auto& t : askers) t.join();
    EXPECT_EQ(made, fails ? 8 : 1);
    EXPECT_EQ(answered, fails ? 7 : 8);
    EXPECT_EQ(cache.FindText("k"), text);
  }
}

}  // namespace
}  // namespace korvane::app
