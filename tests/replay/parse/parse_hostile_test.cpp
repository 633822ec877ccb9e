// Hostile demos: forged recordings that claim absurd values or never-ending
// rounds. Each must end with the parser-failure message or a clean result,
// with memory bounded; under the sanitizer build (KORVANE_SANITIZE) every
// undefined conversion or overflow on the way aborts the test.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "parse_test_util.h"

namespace korvane::replay {
namespace {

using nlohmann::json;

// What a parse of a hostile demo may use at most (the parse job runs two at once).
constexpr long kMemoryCapKiB = 1536L * 1024;

// Two players standing apart in one round from tick 10 to `end`.
json Base(int end) {
  return {{"tickrate", 64},
          {"end_tick", end + 20},
          {"players",
           {{{"name", "a"}, {"steamid", "76561198000000001"}, {"team", 2}},
            {{"name", "b"}, {"steamid", "76561198000000002"}, {"team", 3}}}},
          {"rounds", {{{"start", 10}, {"freeze_end", 20}, {"end", end}, {"winner", 3}, {"official_end", end + 10}}}},
          {"moves",
           {{{"player", 0}, {"tick", 0}, {"x", 0}, {"y", 0}, {"z", 0}},
            {{"player", 1}, {"tick", 0}, {"x", 300}, {"y", 0}, {"z", 0}}}},
          {"actions", json::array()}};
}

json Action(int tick, const char* type, json extra) {
  extra["tick"] = tick;
  extra["type"] = type;
  return extra;
}

struct Outcome {
  bool ok = false;
  std::string message;  // the error's message when not ok
  testing::Parsed parsed;
};

struct Case {
  const char* name;
  std::function<json()> script;
  // "" for a clean result; else a text the parser-failure message must hold.
  const char* failure;
  std::function<void(const Outcome&)> check = nullptr;
};

json WithTickInterval(json interval) {
  json s = Base(400);
  s["tick_interval"] = std::move(interval);
  s["actions"].push_back(Action(100, "kill", {{"player", 0}, {"victim", 1}, {"weapon", "ak47"}}));
  return s;
}

// Hits, a kill and the round's end whose event keys claim `value` as a float
// where the game writes integers.
json WithFloatKeys(json value) {
  json s = Base(600);
  json keys = {{"dmg_health", value}, {"hitgroup", value}};
  s["rounds"][0]["float_keys"] = {{"winner", value}};
  s["actions"].push_back(Action(40, "give", {{"player", 0}, {"weapon", "ak47"}}));
  for (int i = 0; i < 3; ++i) {
    s["actions"].push_back(Action(50 + i, "hurt",
                                  {{"player", 0}, {"victim", 1}, {"damage", 20}, {"weapon", "ak47"}, {"float_keys", keys}}));
  }
  s["actions"].push_back(
      Action(60, "kill", {{"player", 0}, {"victim", 1}, {"weapon", "ak47"}, {"float_keys", {{"hitgroup", value}}}}));
  return s;
}

// Damage read from float keys stays within a hit's possible range.
void ExpectSaneDamage(const Outcome& o) {
  ASSERT_EQ(o.parsed.rounds.size(), 1u);
  int hits = 0;
  for (const Event& e : o.parsed.rounds[0].events) {
    if (e.kind != "damage") continue;
    ++hits;
    EXPECT_GE(e.damage, 0);
    EXPECT_LE(e.damage, 100) << "a hit takes at most the health before it";
  }
  EXPECT_GT(hits, 0);
}

const Case kCases[] = {
    {"tick interval not a number", [] { return WithTickInterval("nan"); }, ""},
    {"tick interval infinite", [] { return WithTickInterval("inf"); }, ""},
    {"tick interval negative", [] { return WithTickInterval(-0.015625); }, ""},
    {"tick interval huge", [] { return WithTickInterval(1e30); }, ""},
    {"tick interval tiny", [] { return WithTickInterval(1e-30); }, ""},
    {"tick interval two seconds", [] { return WithTickInterval(2.0); }, ""},
    {"float-typed event keys not a number", [] { return WithFloatKeys("nan"); }, "", ExpectSaneDamage},
    {"float-typed event keys infinite", [] { return WithFloatKeys("inf"); }, "", ExpectSaneDamage},
    {"float-typed event keys minus infinity", [] { return WithFloatKeys("-inf"); }, "", ExpectSaneDamage},
    {"float-typed event keys of 1e30", [] { return WithFloatKeys(1e30); }, "", ExpectSaneDamage},
    {"float-typed event keys just below 2^31", [] { return WithFloatKeys(2147483520.0); }, "", ExpectSaneDamage},
    {"float-typed event keys negative", [] { return WithFloatKeys(-2147483648.0); }, "", ExpectSaneDamage},
    {"damage of 2^31-1 per hit",
     [] {
       json s = Base(600);
       s["actions"].push_back(Action(40, "give", {{"player", 0}, {"weapon", "ak47"}}));
       for (int i = 0; i < 40; ++i) {
         s["actions"].push_back(Action(50 + i, "hurt",
                                       {{"player", 0}, {"victim", 1}, {"damage", 2147483647}, {"weapon", "ak47"}}));
       }
       return s;
     },
     "",
     [](const Outcome& o) {
       ASSERT_EQ(o.parsed.rounds.size(), 1u);
       for (const Event& e : o.parsed.rounds[0].events) {
         if (e.kind == "damage") {
           EXPECT_LE(e.damage, 100) << "a hit takes at most the health before it";
         }
       }
     }},
    {"flash of 1e30 seconds",
     [] {
       json s = Base(400);
       s["actions"].push_back(Action(50, "flash", {{"player", 0}, {"victim", 1}, {"duration", 1e30}}));
       return s;
     },
     "",
     [](const Outcome& o) {
       ASSERT_EQ(o.parsed.rounds.size(), 1u);
       int flashes = 0;
       for (const Event& e : o.parsed.rounds[0].events) {
         if (e.kind != "flash") continue;
         ++flashes;
         EXPECT_EQ(e.flash_ms, 0) << "an impossible duration counts as absent";
       }
       EXPECT_EQ(flashes, 1);
     }},
    {"a million shots in a round",
     [] {
       json s = Base(2000);
       s["actions"].push_back(Action(30, "give", {{"player", 0}, {"weapon", "ak47"}}));
       for (int i = 0; i < 110000; ++i) {
         s["actions"].push_back(Action(40 + i / 64, "shot", {{"player", 0}, {"weapon", "ak47"}}));
       }
       return s;
     },
     "events"},
    // 64-tick frames fall every 6 ticks (93.75 ms): some 41600 frames in 65 minutes.
    {"a round that never ends", [] { return Base(64 * 3900); }, "frames"},
    {"thousands of grenades in a round",
     [] {
       json s = Base(3000);
       for (int i = 0; i < 2100; ++i) {
         int t = 40 + i;
         s["actions"].push_back(Action(t, "grenade",
                                       {{"player", 0},
                                        {"grenade", "decoy"},
                                        {"path", {{t, 0, 0, 64}, {t + 1, 10, 0, 0}}},
                                        {"detonate", t + 1},
                                        {"expire", t + 2}}));
       }
       return s;
     },
     "grenade trails"},
    // 250 grenades that never land, each sampled in every 90 ms frame: some
    // 425,000 trail points before the round's end, with frames and trails
    // well under their own bounds.
    {"grenades that fly all round",
     [] {
       json s = Base(10400);
       for (int i = 0; i < 250; ++i) {
         int t = 40 + i;
         s["actions"].push_back(Action(t, "grenade",
                                       {{"player", 0}, {"grenade", "decoy"}, {"path", {{t, 0, 0, 64}, {t + 1, i, 0, 0}}}}));
       }
       return s;
     },
     "trail points"},
};

// Forges and parses in a child process, so that its peak memory can be read.
Outcome RunCase(const Case& c, long* max_rss_kib) {
  testing::TempFile demo("hostile");
  Result<forge::Script> script = forge::ParseScript(c.script());
  EXPECT_TRUE(script.ok()) << script.status().ToString();
  if (!script.ok()) return {};
  testing::Forge(*script, demo);
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    testing::Parsed p = testing::ParseFile(demo.path());
    std::string report = p.status.ok() ? "ok" : "error:" + p.status.message();
    (void)!::write(fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  struct rusage usage {};
  EXPECT_EQ(::wait4(pid, &status, 0, &usage), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << ": the parse crashed (" << status << ")";
  *max_rss_kib = usage.ru_maxrss;
  Outcome o;
  o.ok = report == "ok";
  if (!o.ok && report.rfind("error:", 0) == 0) o.message = report.substr(6);
  // The details are checked on a parse in this process.
  if (o.ok && c.check) o.parsed = testing::ParseFile(demo.path());
  return o;
}

TEST(ParseHostile, EveryHostileDemoEndsCleanlyOrAsUnreadableWithinTheMemoryCap) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    long rss = 0;
    Outcome o = RunCase(c, &rss);
    if (*c.failure == '\0') {
      EXPECT_TRUE(o.ok || o.message == kNoRoundsError) << o.message;
    } else {
      EXPECT_EQ(o.message.rfind(kParserFailurePrefix, 0), 0u) << o.message;
      EXPECT_NE(o.message.find(c.failure), std::string::npos) << o.message;
    }
    EXPECT_LT(rss, kMemoryCapKiB);
    if (o.ok && c.check) c.check(o);
  }
}

}  // namespace
}  // namespace korvane::replay
