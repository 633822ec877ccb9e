#include <gtest/gtest.h>

#include "app/http/security.h"
#include "app/http/request_limiter.h"
#include "app/http/trusted_proxies.h"

namespace korvane::app {
namespace {

using std::chrono::seconds;

// A change of the wall clock must neither lift nor stretch a budget.
static_assert(RequestLimiter::Clock::is_steady, "the limiter counts on a monotonic clock");

TEST(RequestLimiter, CountsAWindowAndRefusesWithRemainingSeconds) {
  RequestLimiter limiter;
  auto t0 = RequestLimiter::Clock::time_point{} + std::chrono::hours(1000);
  for (int i = 0; i < 15; ++i) EXPECT_TRUE(limiter.Allow("k", 15, std::chrono::minutes(10), t0 + seconds(i)).allowed);
  auto refused = limiter.Allow("k", 15, std::chrono::minutes(10), t0 + seconds(100) + std::chrono::milliseconds(300));
  EXPECT_FALSE(refused.allowed);
  EXPECT_EQ(refused.retry_after_seconds, 499 + 1);  // 499.7 s left, truncated, plus one
  // A refusal is not a hit, and the next window starts exactly when the old one ends.
  EXPECT_FALSE(limiter.Allow("k", 15, std::chrono::minutes(10), t0 + seconds(599)).allowed);
  EXPECT_TRUE(limiter.Allow("k", 15, std::chrono::minutes(10), t0 + seconds(600)).allowed);
  EXPECT_TRUE(limiter.Allow("other", 15, std::chrono::minutes(10), t0).allowed);
}

TEST(RequestLimiter, FullTableRefusesNewKeysUntilTheSweep) {
  RequestLimiter limiter;
  auto t0 = RequestLimiter::Clock::time_point{} + std::chrono::hours(1000);
  for (size_t i = 0; i < RequestLimiter::kMaxKeys; ++i) {
    ASSERT_TRUE(limiter.Allow(std::to_string(i), 5, seconds(30), t0).allowed);
  }
  auto full = limiter.Allow("new", 5, seconds(30), t0 + seconds(1));
  EXPECT_FALSE(full.allowed);
  EXPECT_EQ(full.retry_after_seconds, 60);
  EXPECT_TRUE(limiter.Allow("7", 5, seconds(30), t0 + seconds(1)).allowed);  // existing keys keep working
  // The sweep after a minute drops the expired windows and frees room.
  EXPECT_TRUE(limiter.Allow("new", 5, seconds(30), t0 + seconds(61)).allowed);
  EXPECT_EQ(limiter.SizeForTest(), 1u);
}

TEST(TrustedProxies, ParsesPrefixesAndRefusesUnboundedOnes) {
  EXPECT_TRUE(ParseTrustedProxies(false, "garbage")->empty());
  auto ok = ParseTrustedProxies(true, " 10.0.0.0/8 , 2001:db8::/32");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->size(), 2u);
  for (const char* bad : {"", "0.0.0.0/0", "10.0.0.1", "10.0.0.0/8,", "10.0.0.0/33", "::/0", "x/8"}) {
    auto r = ParseTrustedProxies(true, bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.status().message(), kBadProxySettings);
  }
}

TEST(ClientIP, WalksForwardedHopsFromTrustedProxiesOnly) {
  auto trusted = *ParseTrustedProxies(true, "10.0.0.0/8");
  struct Case {
    const char* peer;
    std::vector<std::string> xff;
    const char* want;
  } cases[] = {
      {"10.1.2.3:5000", {"198.51.100.9, 10.0.0.5"}, "198.51.100.9"},
      {"10.1.2.3:5000", {"198.51.100.9", "10.0.0.5"}, "198.51.100.9"},  // several header lines
      {"203.0.113.4:5000", {"198.51.100.9, 10.0.0.5"}, "203.0.113.4"},  // untrusted peer: header ignored
      {"10.1.2.3:5000", {"198.51.100.9, junk, 10.0.0.5"}, "10.0.0.5"},  // junk stops the walk
      {"10.1.2.3:5000", {}, "10.1.2.3"},
      {"10.1.2.3:5000", {"10.0.0.7"}, "10.0.0.7"},  // all trusted: the last address taken
      {"[::ffff:10.1.2.3]:5000", {"::ffff:198.51.100.9"}, "198.51.100.9"},
      {"not-an-ip:1", {}, "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClientIP(c.peer, c.xff, trusted), c.want) << c.peer;
  // Only the last 16 items are looked at.
  std::string many = "198.51.100.9";
  for (int i = 0; i < 16; ++i) many += ", 10.0.0." + std::to_string(i + 1);
  EXPECT_EQ(ClientIP("10.1.2.3:1", {many}, trusted), "10.0.0.1");
}

TEST(ContentSecurityPolicy, AddsTheStoreOriginWhenKnown) {
  std::string with = ContentSecurityPolicy("http://127.0.0.1:7480");
  EXPECT_NE(with.find("connect-src 'self' http://127.0.0.1:7480; media-src 'self' blob: http://127.0.0.1:7480;"),
            std::string::npos);
  std::string without = ContentSecurityPolicy("");
  EXPECT_NE(without.find("connect-src 'self'; media-src 'self' blob:; frame-src "), std::string::npos);
}

}  // namespace
}  // namespace korvane::app
